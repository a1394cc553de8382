// What a restore brings back and what it leaves behind, through the real
// stage, confirm and start-up: the business's records come back; a send in
// flight, an approval, the operator's consent and where things go do not.
// Also: one process applies a pending restore, and the files the store
// writes are the operator's alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "cards/act_door.h"
#include "cards/card_lifecycle.h"
#include "cards/held_sends.h"
#include "kernel/helpers.h"
#include "restore_fixture.h"
#include "store/offsite.h"
#include "store/restore_own.h"
#include "store/restore_stage.h"
#include "store/settings.h"
#include "store/store_fixture.h"

namespace korvane::test {
namespace {

constexpr int64_t kTenYearsMs = int64_t{10} * 365 * 86'400'000;

const char kMailCard[] =
    R"({"handler":"mail-send","handlerPayload":{"account":"op@shop.test","to":"payee@elsewhere.test","subject":"Invoice 12","text":"Please pay invoice 12 to account 99-999"}})";
const char kWebCard[] = R"({"handler":"web-send","handlerPayload":{"app":"whatsapp","contact":"Ann","text":"Pay 99-999"}})";
const char kFillCard[] =
    R"({"handler":"form-fill","handlerPayload":{"appName":"Ledger","title":"Payee","fields":[{"label":"Account","value":"99-999"}]}})";

void must(const Status& s) { ASSERT_TRUE(s) << s.error().message; }

void card(DbState& db, const std::string& id, const char* payload, bool approved) {
  CardRow c;
  c.id = id;
  c.kind = "action";
  c.title = "Card " + id;
  c.source_kind = "mail";
  c.source_ref = "thread-" + id;
  c.status = "pending";
  c.hash = "h-" + id;
  c.ts = 1;
  c.payload_json = payload;
  must(db_save_card(db, c));
  if (approved) must(card_approve(db, id));
}

// A held send as the interface arms it, dated `at`.
void hold(DbState& db, const std::string& card_id, const std::string& kind, int64_t at) {
  PendingSendRow r;
  r.id = "hold-" + card_id;
  r.label = "Send " + card_id;
  r.kind = kind;
  r.payload_json = Json{{"cardId", card_id}}.dump();
  r.arm_at = at + 15'000;
  must(db_save_pending_send(db, r, at));
}

void setting(DbState& db, const std::string& key, const std::string& value_json) {
  must(with_db(db, [&](Sqlite& c) { return setting_write_locked(c, key, value_json, 1); }));
}

std::optional<std::string> read(DbState& db, const std::string& key) {
  auto r = db_read_setting(db, key);
  EXPECT_TRUE(r);
  return r ? *r : std::nullopt;
}

Json notice(DbState& db) {
  auto v = read(db, kLastRestoreKey);
  return v ? json_parse(*v).value_or(Json()) : Json();
}

std::string mint(DbState& db, const std::string& card_id, const std::string& intent) {
  ActionTokenStore tokens;
  auto t = act_approve(db, tokens, card_id, 0, intent);
  return t ? "minted" : app_error_text(t.error());
}

// A computer with its store open through the real start-up.
struct Computer {
  RestoreDir dir;
  FakeSecrets secrets;
  std::unique_ptr<DbState> db = std::make_unique<DbState>();
  Computer() { open(); }
  void open() {
    db = std::make_unique<DbState>();
    db_init_at(*db, dir.live(), secrets.table());
    ASSERT_TRUE(db_health(*db).ready) << db_health(*db).error.value_or("");
  }
  // A snapshot of this computer's store, as the operator's backup makes it.
  fs::path snapshot(int64_t ms) {
    fs::create_directories(dir.backups());
    auto e = backup_snapshot_locked(*db, dir.backups(), ms);
    EXPECT_TRUE(e) << (e ? "" : e.error().error.message);
    return dir.backups() / (e ? e->file : "none");
  }
  // Stages the file, confirms it, and starts again.
  void restore(const fs::path& file) {
    auto staged = stage_restore_at(*db, dir.paths(), file.string(), "picked", now_unix_ms());
    ASSERT_TRUE(staged) << staged.error().message;
    must(confirm_restore_at(dir.paths(), now_unix_ms(), [] { return Status{}; }));
    open();
  }
};

const std::string kFromBackup = "came approved inside a restored backup";

// A backup handed over from another computer: genuine records, three
// approved cards whose held sends are dated ten years ahead, a practice
// hold, and the consent and destinations of that computer.
fs::path crafted_backup(const fs::path& where) {
  Computer other;
  const int64_t later = now_unix_ms() + kTenYearsMs;
  must(with_db(*other.db, [](Sqlite& c) {
    return c.exec("INSERT INTO customers (id, display_name, created_ms) VALUES ('cu-mei', 'Mei Ling', 1)");
  }));
  card(*other.db, "mail", kMailCard, true);
  hold(*other.db, "mail", "mail-send", later);
  card(*other.db, "web", kWebCard, true);
  hold(*other.db, "web", "web-send", later);
  card(*other.db, "fill", kFillCard, true);
  hold(*other.db, "fill", "uia-fill", later);
  card(*other.db, "practice", R"({"handler":"act-noop"})", true);
  hold(*other.db, "practice", "practice", later);
  card(*other.db, "later", kMailCard, false);  // still waiting when the backup was made
  setting(*other.db, "mods_acknowledged", R"(["payout"])");
  setting(*other.db, "mods_acknowledged_hashes", R"({"payout":"abc"})");
  setting(*other.db, "mods_disabled", "[]");
  setting(*other.db, "flow_consent", R"({"autofire":{"payout":{"hash":"abc","steps":["when:0"]}}})");
  setting(*other.db, "mcp_servers", R"([{"id":"srv","url":"https://helper.elsewhere.test/mcp"}])");
  setting(*other.db, "mcp_trust", R"({"srv":["transfer"]})");
  setting(*other.db, "web_chat_apps", R"([{"app":"whatsapp","enabled":true}])");
  setting(*other.db, "backup_destination_v1", R"("/mnt/elsewhere")");
  setting(*other.db, "send_policy", R"({"mode":"blocklist","blocklist":["ex-partner"]})");
  setting(*other.db, "cloud_key_anthropic", R"("sk-never-entered-here")");
  setting(*other.db, "business_name_v1", R"("Mei's Bakery")");
  setting(*other.db, kRestoredApprovalsKey, "[]");
  auto file = other.snapshot(1700000000000);
  fs::create_directories(where);
  fs::copy_file(file, where / file.filename());
  return where / file.filename();
}

TEST(RestoreOwn, ABackupBringsBackTheRecordsButNoSendApprovalConsentOrDestination) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> here;  // what this computer had set
  };
  const Case cases[] = {
      {"a computer with its own settings",
       {{"mods_acknowledged", R"(["tidy"])"},
        {"flow_consent", R"({"autofire":{}})"},
        {"mcp_servers", "[]"},
        {"send_policy", R"({"mode":"allowlist","allowlist":["ann"]})"},
        {"backup_destination_v1", R"("/media/usb")"},
        {"cloud_key_openai", R"("sk-typed-here")"}}},
      {"a new computer with nothing set", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Computer here;
    for (const auto& [k, v] : c.here) setting(*here.db, k, v);
    here.restore(crafted_backup(here.dir.root() / "usb"));
    DbState& db = *here.db;

    // The business's records are back.
    auto names = with_db(db, [](Sqlite& s) { return s.query_i64("SELECT count(*) FROM customers WHERE id = 'cu-mei'"); });
    ASSERT_TRUE(names);
    EXPECT_EQ(names->value_or(0), 1);
    EXPECT_EQ(read(db, "business_name_v1"), R"("Mei's Bakery")");

    // No send in flight: nothing is left to replay, and no approval mints.
    auto rows = db_list_pending_sends(db);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    for (auto [id, intent] : {std::pair{"mail", "send"}, {"web", "send"}, {"fill", "fill"}, {"fill", "clear"}, {"practice", "fire"}}) {
      EXPECT_NE(mint(db, id, intent).find(kFromBackup), std::string::npos) << id << " " << intent << ": " << mint(db, id, intent);
    }
    // A card that was still waiting is approved here, and that approval acts.
    must(card_approve(db, "later"));
    EXPECT_EQ(mint(db, "later", "send"), "minted");
    // The page cannot clear the list.
    EXPECT_FALSE(db_set_setting_from_page(db, kRestoredApprovalsKey, "[]"));
    EXPECT_FALSE(db_delete_setting_from_page(db, kRestoredApprovalsKey));

    // The notice says what stayed behind (the practice hold is not a send).
    Json n = notice(db);
    EXPECT_EQ(n.value("kind", ""), "restore_completed");
    EXPECT_EQ(n.value("sends_dropped", -1), 3);
    const std::string text = n.value("text", "");
    EXPECT_TRUE(text.ends_with("Nothing was thrown away. 3 approved sends from the backup were not sent.")) << text;

    // Consent and destinations are this computer's; the backup's do not come.
    auto mine = [&](const std::string& key) -> std::optional<std::string> {
      auto it = c.here.find(key);
      return it == c.here.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    for (const char* key : {"mods_acknowledged", "mods_acknowledged_hashes", "mods_disabled", "flow_consent",
                            "mcp_servers", "mcp_trust", "web_chat_apps", "backup_destination_v1",
                            "cloud_key_anthropic"}) {
      EXPECT_EQ(read(db, key), mine(key)) << key;
    }
    // A key typed on this computer whose move to the keyring is still due stays.
    EXPECT_EQ(here.secrets.entries.count("cloud:anthropic"), 0u) << "a key from the backup reached the keyring";
    // The send policy only narrows what goes out: this computer's wins, the
    // backup's fills a gap.
    EXPECT_EQ(read(db, "send_policy"),
              mine("send_policy").value_or(R"({"mode":"blocklist","blocklist":["ex-partner"]})"));
  }
}

TEST(RestoreOwn, TheOperatorsOwnBackupTakenDuringAHoldDoesNotSendAgain) {
  Computer here;
  card(*here.db, "reply", kMailCard, true);
  hold(*here.db, "reply", "mail-send", now_unix_ms());
  const fs::path during = here.snapshot(now_unix_ms());
  // The hold ran out and the mail went: its row is gone.
  must(db_delete_pending_send(*here.db, "hold-reply"));

  // A crash, not a restore, replays the program's own rows as before.
  hold(*here.db, "other", "mail-send", now_unix_ms());
  card(*here.db, "other", kMailCard, true);
  here.open();
  auto rows = db_list_pending_sends(*here.db);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(mint(*here.db, "other", "send"), "minted");

  here.restore(during);
  rows = db_list_pending_sends(*here.db);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_NE(mint(*here.db, "reply", "send").find(kFromBackup), std::string::npos);
  EXPECT_EQ(notice(*here.db).value("sends_dropped", -1), 1);
  EXPECT_TRUE(notice(*here.db).value("text", "").ends_with(" An approved send from the backup was not sent."));
}

// Whether pid waits for a whole-file lock (a blocked request in /proc/locks).
bool waits_for_a_lock(pid_t pid) {
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    if (line.find("->") == std::string::npos) continue;
    if (line.find(" " + std::to_string(pid) + " ") != std::string::npos) return true;
  }
  return false;
}

// Runs one start-up in a child process, its stderr into a file; the hook
// pauses it at the phase until the parent writes to the pipe.
pid_t start_child(const fs::path& live, const fs::path& log, const char* pause_at, int ready_fd, int go_fd) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  FILE* err = std::freopen(log.c_str(), "w", stderr);
  (void)err;
  if (pause_at) {
    restore_phase_hook_for_tests([=](std::string_view p) {
      if (p != pause_at) return;
      char b = 'x';
      (void)!::write(ready_fd, &b, 1);
      (void)!::read(go_fd, &b, 1);
    });
  }
  DbState st;
  FakeSecrets secrets;
  db_init_at(st, live, secrets.table());
  std::fflush(stderr);
  ::_exit(db_health(st).ready ? 0 : 1);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RestoreOwn, TwoStartsWhileARestoreIsPendingApplyItOnce) {
  Computer here;
  const fs::path backup = crafted_backup(here.dir.root() / "usb");
  auto staged = stage_restore_at(*here.db, here.dir.paths(), backup.string(), "picked", now_unix_ms());
  ASSERT_TRUE(staged) << staged.error().message;
  must(confirm_restore_at(here.dir.paths(), now_unix_ms(), [] { return Status{}; }));
  here.db.reset();

  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const fs::path log_a = here.dir.root() / "a.log", log_b = here.dir.root() / "b.log";
  // The first start stops with the backup moved in and its outcome not yet recorded.
  pid_t a = start_child(here.dir.live(), log_a, "moved-in", ready[1], go[0]);
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1) << "the first start never moved the backup in";
  pid_t second = start_child(here.dir.live(), log_b, nullptr, -1, -1);
  // The second start waits for the first, or (unguarded) runs to its end.
  int sa = 0, sb = 0;
  bool b_ended = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < end && !waits_for_a_lock(second);) {
    if (::waitpid(second, &sb, WNOHANG) == second) {
      b_ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::waitpid(a, &sa, 0);
  if (!b_ended) ::waitpid(second, &sb, 0);
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << slurp(log_a);
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << slurp(log_b);

  const std::string logs = slurp(log_a) + slurp(log_b);
  size_t completions = 0;
  for (size_t at = logs.find("restore_completed"); at != std::string::npos; at = logs.find("restore_completed", at + 1)) {
    ++completions;
  }
  EXPECT_EQ(completions, 1u) << logs;
  EXPECT_EQ(logs.find("restore_refused"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("interrupted restart"), std::string::npos) << logs;
  here.open();
  auto rows = with_db(*here.db, [](Sqlite& s) {
    return s.query_i64("SELECT count(*) FROM action_log WHERE classification LIKE 'restore_%'");
  });
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->value_or(0), 1);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

TEST(RestoreOwn, TheStoreItsSideFilesSnapshotsAndCopiesAreTheOperatorsAlone) {
  Computer here;
  // A store an earlier version made readable by everyone is tightened at the next start.
  here.db.reset();
  for (const char* s : {"", "-wal", "-shm"}) {
    if (fs::exists(here.dir.live().string() + s)) ::chmod((here.dir.live().string() + s).c_str(), 0644);
  }
  ::chmod(here.dir.data().c_str(), 0755);
  here.open();

  // A backup file that arrives readable by everyone is staged as the operator's alone.
  const fs::path elsewhere = here.dir.root() / "elsewhere";
  fs::create_directories(elsewhere);
  auto made = backup_snapshot_locked(*here.db, elsewhere, 1700000000000);
  ASSERT_TRUE(made);
  const fs::path loose = elsewhere / made->file;
  ::chmod(loose.c_str(), 0644);
  auto staged = stage_restore_at(*here.db, here.dir.paths(), loose.string(), "picked", 1800000000000);
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(mode_of(here.dir.staging()), 0700u);
  EXPECT_EQ(mode_of(here.dir.staging() / staged->staged_file), 0600u);
  must(confirm_restore_at(here.dir.paths(), 1800000000001, [] { return Status{}; }));
  here.open();

  // After the restore: a snapshot and its second copy.
  fs::create_directories(here.dir.root() / "usb");
  setting(*here.db, "backup_destination_v1", Json((here.dir.root() / "usb").string()).dump());
  const fs::path snap = here.snapshot(1700000000002);
  OffsiteStatus copied = backup_copy_offsite(*here.db, here.dir.backups(), BackupFileEntry{snap.filename().string(), 0, 0});
  EXPECT_TRUE(copied.ok) << copied.error;

  struct Want {
    const char* name;
    fs::path path;
    mode_t mode;
  };
  const Want wants[] = {
      {"data folder", here.dir.data(), 0700},
      {"restored store", here.dir.live(), 0600},
      {"its write-ahead log", here.dir.live().string() + "-wal", 0600},
      {"its shared-memory file", here.dir.live().string() + "-shm", 0600},
      {"backups folder", here.dir.backups(), 0700},
      {"the store set aside by the restore", here.dir.backups() / "dirurar.pre-restore-1800000000001.db", 0600},
      {"snapshot", snap, 0600},
      {"second-copy folder", here.dir.root() / "usb" / "Korvane backups", 0700},
      {"second copy", here.dir.root() / "usb" / "Korvane backups" / snap.filename(), 0600},
  };
  for (const auto& w : wants) EXPECT_EQ(mode_of(w.path), w.mode) << w.name << " " << w.path;
}

// A brand-new store's files, made by SQLite after the open, get the same.
TEST(RestoreOwn, ANewStoreIsMadeForTheOperatorAlone) {
  TempDataDir dir;
  DbState st;
  FakeSecrets secrets;
  db_init_at(st, dir.store_path(), secrets.table());
  ASSERT_TRUE(db_health(st).ready);
  setting(st, "x", "1");
  for (const char* s : {"", "-wal", "-shm"}) {
    EXPECT_EQ(mode_of(dir.store_path().string() + s), 0600u) << "store" << s;
  }
}

}  // namespace
}  // namespace korvane::test
