// Opening the store: the start-up path end to end, the folder guard, open
// failures that leave the store closed, and the legacy cloud-key move.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "store/action_log.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store_fixture.h"
#include "support/invoke.h"

using namespace korvane;
using korvane::test::FakeSecrets;
using korvane::test::TempDataDir;

namespace {

// Opens a connection of its own to read the version. The result of the open is used unchecked, so
// the path must be one SQLite can open. The first value() unwraps the query's result, the second
// the optional number inside it.
int64_t version_of(const std::filesystem::path& p) {
  std::string err;
  auto db = Sqlite::open(p.native(), &err);
  return db->query_i64("PRAGMA user_version").value().value();
}

}  // namespace

// The reply goes to standard output as one JSON line and the log to standard error, so each stream
// is checked by itself. The log is searched and not compared whole, since other lines may stand
// beside the one wanted.
TEST(DbOpen, StartUpCreatesTheStore) {
  korvane::test::TempDataHome home;
  auto r = korvane::test::invoke(home.path(), "db_health", "{}");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ready\":true,\"error\":null}\n");
  EXPECT_NE(r.err.find("[korvane-harness] db: initialized\n"), std::string::npos) << r.err;
  auto store = home.data_dir() / "dirurar.db";
  ASSERT_TRUE(std::filesystem::exists(store));
  EXPECT_EQ(version_of(store), 26);

  // A second start finds version 26 and runs no step.
  auto again = korvane::test::invoke(home.path(), "db_health", "{}");
  EXPECT_EQ(again.out, "{\"ready\":true,\"error\":null}\n");
}

TEST(DbOpen, FailedOpenLeavesEveryCommandRefused) {
  korvane::test::TempDataHome home;
  // A folder where the store file should be: SQLite cannot open it.
  std::filesystem::create_directories(home.data_dir() / "dirurar.db");
  // The batch gives one reply line for each command, in the order given, marked "ok" or "err". The
  // health query still answers "ok" with ready false, while the commands that need the store are
  // refused.
  auto r = korvane::test::invoke_batch(home.path(), {
                                                        "db_health {}",
                                                        R"(db_get_setting {"key":"a"})",
                                                        R"(db_set_setting {"key":"cloud_key_custom","valueJson":"\"k\""})",
                                                        R"(db_log_action {"entry":{"ts":1}})",
                                                        "db_list_action_log {}",
                                                    });
  EXPECT_NE(r.err.find("[korvane-harness] db init FAILED: db: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("db: initialized"), std::string::npos);
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Must stop the test on a mismatch, because the lines below are read by index.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  // Only the start is compared, as the rest of the text is SQLite's own reason for the failed
  // open.
  EXPECT_TRUE(lines[0].starts_with("ok {\"ready\":false,\"error\":\"db: ")) << lines[0];
  EXPECT_EQ(lines[1], "err db: db not initialized");
  // The cloud-key refusal comes before the store is looked at.
  EXPECT_EQ(lines[2],
            "err db: settings write refused for cloud_key_custom. Cloud keys live in the OS keychain "
            "(cloud_save_key), never the settings table");
  EXPECT_EQ(lines[3], "err db: db not initialized");
  EXPECT_EQ(lines[4], "err db: db not initialized");
}

TEST(DbOpen, GuardRefusesAFolderNotNamedData) {
  TempDataDir d;
  FakeSecrets secrets;
  // The three names differ from `data` in case, by an extra character and by a missing one, so the
  // guard has to compare the whole name exactly.
  for (const char* folder : {"Data", "data2", "dat"}) {
    DbState s;
    auto path = d.root() / folder / "dirurar.db";
    // The folder is made first, so that a missing parent cannot be the reason the open fails or
    // the reason no file appears.
    std::filesystem::create_directories(path.parent_path());
    testing::internal::CaptureStderr();
    db_init_at(s, path, secrets.table());
    std::string err = testing::internal::GetCapturedStderr();
    // The same text must reach both the health reply and the log, where it only gains the "db init
    // FAILED: " prefix.
    const std::string want = "db: refusing to open the store at \"" + path.string() +
                             "\": a release build opens only its own `data` folder";
    auto h = db_health(s);
    EXPECT_FALSE(h.ready);
    EXPECT_EQ(h.error.value_or(""), want);
    EXPECT_EQ(err, "[korvane-harness] db init FAILED: " + want + "\n");
    // The refusal must come before anything is written: no store file may be left in the wrong
    // folder.
    EXPECT_FALSE(std::filesystem::exists(path)) << folder;
    EXPECT_EQ(app_error_text(db_read_setting(s, "k").error()), "db: db not initialized");
  }
}

TEST(DbOpen, FailedSchemaStepKeepsTheStoreClosed) {
  TempDataDir d;
  {
    // The block ends this connection before db_init_at opens the same file.
    std::string err;
    auto db = Sqlite::open(d.store_path().native(), &err);
    // Index 0 is step 1, so two rounds bring the store to what version 2 means. The hand-made
    // pending_sends table then stands in the way of step 3, which creates a table of that name.
    for (int i = 0; i < 2; ++i)
      for (auto sql : schema_steps()[i]) ASSERT_TRUE(db->exec(sql));
    ASSERT_TRUE(db->exec("PRAGMA user_version = 2; CREATE TABLE pending_sends (id TEXT)"));
  }
  FakeSecrets secrets;
  DbState s;
  testing::internal::CaptureStderr();
  db_init_at(s, d.store_path(), secrets.table());
  std::string err = testing::internal::GetCapturedStderr();
  auto h = db_health(s);
  EXPECT_FALSE(h.ready);
  // Only the start is compared, because the message goes on with the text of the failing
  // statement.
  EXPECT_TRUE(h.error.value_or("").starts_with("db: migration 3 failed: table pending_sends already exists")) << *h.error;
  EXPECT_EQ(err, "[korvane-harness] db init FAILED: " + *h.error + "\n");
  // The version still names the last step that succeeded, so a later start tries step 3 again.
  EXPECT_EQ(version_of(d.store_path()), 2);
}

// The legacy cloud-key rows: what is moved, cleared or kept, and what the
// open prints and logs for it.
class CloudKeyMove : public ::testing::Test {
 protected:
  // A store at version 25 holding the given legacy rows.
  void seed(const std::vector<std::pair<std::string, std::string>>& rows) {
    // The schema has to be in place before the rows, since the settings table comes from its
    // steps. This connection ends with the method, before open() starts on the same file.
    std::string err;
    auto db = Sqlite::open(dir.store_path().native(), &err);
    ASSERT_TRUE(db_migrate(*db));
    for (const auto& [k, v] : rows) {
      // Values are the stored JSON text, so a string carries its own double quotes, as in
      // "\"dark\"". Binding them keeps quotes and backslashes as they are, with no SQL escaping.
      auto st = db->prepare("INSERT INTO settings (key, value_json, updated_at_ms) VALUES (?1, ?2, 1)");
      st->bind_all(k, v);
      ASSERT_TRUE(st->run());
    }
  }
  // Runs the real start-up on the fixture's state and returns what it printed. The state stays
  // open afterwards, which rows_left() and log() rely on, so call seed() first, then open(), then
  // those two.
  std::string open() {
    testing::internal::CaptureStderr();
    db_init_at(state, dir.store_path(), secrets.table());
    return testing::internal::GetCapturedStderr();
  }
  // Lists every key in the settings table, not just the cloud keys, in key order so that the
  // result can be compared directly.
  std::vector<std::string> rows_left() {
    std::vector<std::string> out;
    with_db(state, [&](Sqlite& db) -> Status {
      auto st = db.prepare("SELECT key FROM settings ORDER BY key");
      while (*st->step()) out.push_back(st->text(0));
      return {};
    });
    return out;
  }
  std::vector<ActionLogRow> log() { return db_list_action_log(state, -1).value(); }

  // Members are destroyed in reverse order, so the state goes before the secrets and the folder it
  // was opened with. Keep dir first. Each TEST_F gets a new fixture, so no rows or entries carry
  // over.
  TempDataDir dir;
  FakeSecrets secrets;
  DbState state;
};

TEST_F(CloudKeyMove, NoLegacyRowsNothingPrintedOrLogged) {
  seed({{"theme", "\"dark\""}});
  std::string err = open();
  EXPECT_EQ(err, "[korvane-harness] db: initialized\n");
  EXPECT_TRUE(log().empty());
  EXPECT_TRUE(secrets.entries.empty());
}

TEST_F(CloudKeyMove, MovedClearedAndKeptInOneOpen) {
  // One row for each outcome. The anthropic value decodes to a key with spaces and a no-break
  // space around it, and is stored trimmed as "sk-ant". The openai value decodes to space, tab,
  // space, which trims to nothing, so the row is cleared and no secret is stored. The custom value
  // 42 is valid JSON but not a string, so its row stays.
  seed({{"cloud_key_anthropic", "\"  sk-ant \\u00a0\""},
        {"cloud_key_openai", " \" \\t \" "},
        {"cloud_key_custom", "42"}});
  std::string err = open();
  // Compared whole, which fixes the order of the lines too: cleared, moved, kept, and
  // "initialized" last, since a kept row does not stop the store from opening.
  EXPECT_EQ(err,
            "[korvane-harness] cleared cloud-key row(s) tidied away: openai\n"
            "[korvane-harness] cloud key(s) moved to the OS keychain: anthropic (the plaintext settings rows are gone)\n"
            "[korvane-harness] cloud-key keychain migration KEPT plaintext row(s): custom: row unreadable (not a JSON "
            "string). Re-enter the key on the settings surface\n"
            "[korvane-harness] db: initialized\n");
  EXPECT_EQ(secrets.entries, (std::map<std::string, std::string>{{"cloud:anthropic", "sk-ant"}}));
  EXPECT_EQ(rows_left(), std::vector<std::string>{"cloud_key_custom"});
  auto rows = log();
  // Two rows for three keys: the moved key and the kept key are logged, while the cleared blank
  // one is only printed.
  ASSERT_EQ(rows.size(), 2u);
  // Sorting by id puts the rows in the order they were written, whatever order the list call
  // returns.
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.id < b.id; });
  EXPECT_EQ(rows[0].watcher_id, "system:migration");
  EXPECT_EQ(rows[0].classification, "cloud_key_moved_to_keychain");
  EXPECT_EQ(rows[0].action_text,
            "the anthropic cloud key now lives in the OS keychain; the plaintext settings row was removed");
  EXPECT_EQ(rows[0].took_ms, std::nullopt);
  EXPECT_EQ(rows[0].card_id, std::nullopt);
  EXPECT_EQ(rows[1].classification, "cloud_key_keychain_migration_failed");
  EXPECT_EQ(rows[1].action_text,
            "custom: row unreadable (not a JSON string). Re-enter the key on the settings surface");
}

TEST_F(CloudKeyMove, SeveralMovedShareOneLineAndOneRow) {
  seed({{"cloud_key_openai", "\"sk-o\""}, {"cloud_key_anthropic", "\"sk-a\""}});
  // A key already in the credential store stays as it is; the row still goes.
  secrets.entries["cloud:openai"] = "newer";
  std::string err = open();
  // The names come out as anthropic, openai although the rows were inserted the other way round,
  // so the order does not follow insertion.
  EXPECT_NE(err.find("moved to the OS keychain: anthropic, openai (the plaintext"), std::string::npos) << err;
  EXPECT_EQ(secrets.entries["cloud:anthropic"], "sk-a");
  EXPECT_EQ(secrets.entries["cloud:openai"], "newer");
  EXPECT_TRUE(rows_left().empty());
  auto rows = log();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action_text,
            "the anthropic, openai cloud key now lives in the OS keychain; the plaintext settings row was removed");
}

TEST_F(CloudKeyMove, CredentialStoreFailuresKeepTheRows) {
  struct Case {
    const char* name;
    std::string get_error, set_error;
    std::string want_reason;
  };
  // The two cases fail at different points, reading the credential store and writing to it, and
  // each has its own wording around the inner error. An error left empty means that call works.
  const Case cases[] = {
      {"get fails", "keychain open: no bus", "",
       "OS keychain unavailable (keychain open: no bus). The row is kept and the key keeps working; retries next "
       "launch"},
      {"set fails", "", "keychain write: locked",
       "OS keychain write refused (keychain write: locked). The row is kept and the key keeps working; retries next "
       "launch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, secrets and state. With the fixture's, the second case would
    // meet the row and log entry left by the first.
    TempDataDir d;
    {
      std::string e;
      auto db = Sqlite::open(d.store_path().native(), &e);
      ASSERT_TRUE(db_migrate(*db));
      // The single quotes belong to SQL and the double quotes to the JSON text, so the stored
      // value is "k" with its quotes.
      ASSERT_TRUE(db->exec("INSERT INTO settings VALUES ('cloud_key_custom', '\"k\"', 1)"));
    }
    FakeSecrets fake;
    fake.get_error = c.get_error;
    fake.set_error = c.set_error;
    DbState s;
    testing::internal::CaptureStderr();
    db_init_at(s, d.store_path(), fake.table());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("KEPT plaintext row(s): custom: " + c.want_reason + "\n"), std::string::npos) << err;
    // A credential store that fails must not keep the user out of the store itself.
    EXPECT_TRUE(db_health(s).ready);
    // Still there for the next start, and still masked for the interface.
    EXPECT_EQ(db_read_setting(s, "cloud_key_custom").value(), "\"k\"");
    EXPECT_EQ(db_get_setting(s, "cloud_key_custom").value(), kCloudKeyMasked);
    auto rows = db_list_action_log(s, -1).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action_text, "custom: " + c.want_reason);
  }
}

TEST_F(CloudKeyMove, AMovedKeyLeavesNoCopyInTheStoreFiles) {
  const std::string secret = "sk-LEGACY-4411-plaintext";
  seed({{"cloud_key_openai", "\"" + secret + "\""}, {"theme", "\"dark\""}});
  // Joins the bytes of every file in the store's folder, so files SQLite keeps beside the store
  // are searched too. Each file needs a new stringstream: inserting from an empty file sets the
  // stream's fail bit, and later inserts into it would be dropped.
  auto bytes_on_disk = [&] {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir.store_path().parent_path())) {
      std::ifstream f(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      all += ss.str();
    }
    return all;
  };
  // Shows that the search can find the key at all. Without this, the check after the move could
  // pass because the search sees nothing. The key has no characters that JSON escapes, so its
  // bytes appear unchanged.
  ASSERT_NE(bytes_on_disk().find(secret), std::string::npos) << "the seeded row is on disk";
  open();
  EXPECT_EQ(secrets.entries["cloud:openai"], secret);
  // Checked while the store is still open: neither the file's free space nor
  // the write-ahead log keeps the key.
  EXPECT_EQ(bytes_on_disk().find(secret), std::string::npos);
  EXPECT_EQ(db_read_setting(state, "theme").value(), "\"dark\"");
}
