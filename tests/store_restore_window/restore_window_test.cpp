// Bringing a backup back from the real window: a snapshot made from Settings,
// a customer changed after it, the backup staged with its counts shown beside
// the live store's, withdrawn (nothing changes), staged again and confirmed:
// the program restarts and the customer is as the backup had it. The copy the
// restore kept is then removed through its card.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "store/backups.h"
#include "store/sqlite.h"
#include "support/stub_http.h"
#include "support/invoke.h"
#include "support/window_program.h"

using namespace korvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void screenshot(const std::string& name) {
  std::this_thread::sleep_for(400ms);  // let the page paint before the picture
  auto r = test::run_process({"/usr/bin/import", "-window", "root", std::string(KORVANE_BUILD_DIR) + "/" + name}, {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The ways the business knows a customer, as "kind:value" texts.
std::vector<std::string> aliases(test::WindowProgram& p, const std::string& id) {
  std::vector<std::string> out;
  Json rows = p.call("db_list_customer_aliases", Json{{"customerId", id}});
  if (!rows.is_array()) return {"unreadable: " + json_dump(rows)};
  for (const auto& a : rows) out.push_back(a.value("kind", "") + ":" + a.value("value", ""));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(RestoreWindow, ABackupComesBackThroughTheThreeMovesAndTheProgramRestarts) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  test::TempDataHome home;
  std::string runtime = (home.path() / "run").string();
  fs::create_directories(runtime);
  test::WindowProgram p(home, runtime, "restore-window.log");
  pid_t first = p.ready();
  ASSERT_GT(first, 0) << "the program did not start";
  ASSERT_TRUE(p.wait_for("window.__korvaneTest && document.querySelector('.rail-item')", 90s)) << "the interface did not start";

  // A customer, then a snapshot from Settings.
  Json made = p.call("db_upsert_customer", Json{{"id", "cust-mei"}, {"displayName", "Mei Ling"}, {"aliasKind", "phone"},
                                               {"aliasValue", "+6591234567"}, {"source", "manual"}});
  ASSERT_FALSE(made.contains("refused")) << json_dump(made);
  p.click(".rail-item[data-view=\"settings\"]");
  ASSERT_TRUE(p.wait_for("document.querySelector('[data-backup-now]')"));
  p.click("[data-backup-now]");
  ASSERT_TRUE(p.wait_for("document.querySelector('[data-snapshot]')")) << "no snapshot listed";
  std::string snapshot = json_parse(p.eval("return document.querySelector('[data-snapshot]').dataset.snapshot"))->get<std::string>();

  const auto before = aliases(p, "cust-mei");
  ASSERT_EQ(before.size(), 1u);
  // After the backup: the customer gets a second phone number, and a second customer comes.
  Json added = p.call("db_add_customer_alias", Json{{"customerId", "cust-mei"}, {"kind", "phone"}, {"value", "+6580001111"}, {"source", "manual"}});
  ASSERT_FALSE(added.contains("refused")) << json_dump(added);
  p.call("db_upsert_customer", Json{{"id", "cust-ravi"}, {"displayName", "Ravi"}, {"aliasKind", "phone"},
                                    {"aliasValue", "+6598765432"}, {"source", "manual"}});
  const auto changed = aliases(p, "cust-mei");
  ASSERT_EQ(changed.size(), 2u);

  // Staged: the backup's counts beside the live store's, before anything changes.
  const std::string stage = "[data-restore-from=\"" + snapshot + "\"]";
  p.click(stage);
  ASSERT_TRUE(p.wait_for("document.querySelector('[data-staged]')")) << p.eval("return document.querySelector('.view')?.innerText");
  EXPECT_EQ(p.text("[data-count=\"customers\"] [data-backup]"), "1");
  EXPECT_EQ(p.text("[data-count=\"customers\"] [data-live]"), "2");
  EXPECT_TRUE(p.wait_for("document.querySelectorAll('[data-restore-counts] [data-count]').length === 5"));
  // In view for the picture: the comparison sits below the snapshots.
  EXPECT_TRUE(p.wait_for("(document.querySelector('[data-staged]').scrollIntoView({ block: 'center' }),"
                         " Math.abs(document.querySelector('[data-staged]').getBoundingClientRect().top) < innerHeight)"));
  screenshot("restore-staged.png");

  // Withdrawn: the live store is untouched and nothing waits for the next start.
  p.click("[data-restore-cancel]");
  ASSERT_TRUE(p.wait_for("!document.querySelector('[data-staged]')"));
  EXPECT_EQ(aliases(p, "cust-mei"), changed);
  EXPECT_EQ(p.call("db_list_customers", Json::object()).size(), 2u);
  EXPECT_FALSE(fs::exists(home.data_dir() / "restore-staging" / "staged.json"));
  EXPECT_FALSE(fs::exists(home.data_dir() / "restore-pending.json"));

  // Staged again and confirmed: the program restarts with the backup in place.
  p.click(stage);
  ASSERT_TRUE(p.wait_for("document.querySelector('[data-restore-confirm]')"));
  p.click_ending("[data-restore-confirm]");
  pid_t second = p.ready();
  ASSERT_GT(second, 0) << "the program did not come back";
  EXPECT_NE(second, first);
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), first) << "the old process is still running";
  {
    // The new process carries the program's own name, not the /proc link's "exe".
    std::ifstream comm("/proc/" + std::to_string(second) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, std::filesystem::path(KORVANE_WINDOW_DRIVER).filename().string().substr(0, 15));
  }
  ASSERT_TRUE(p.wait_for("window.__korvaneTest && document.querySelector('.rail-item')", 90s));
  EXPECT_EQ(aliases(p, "cust-mei"), before);
  EXPECT_EQ(p.call("db_list_customers", Json::object()).size(), 1u);
  // The outcome is said in words, once at the start and then in Settings.
  Json notice;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    Json v = p.call("db_get_setting", Json{{"key", "backup_last_restore_v1"}});
    notice = v.is_string() ? json_parse(v.get<std::string>()).value_or(Json()) : Json();
    if (notice.value("seen", false)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(notice.value("seen", false), true) << json_dump(notice);
  EXPECT_EQ(notice.value("kind", ""), "restore_completed");
  p.click(".rail-item[data-view=\"settings\"]");
  EXPECT_TRUE(p.wait_for("document.querySelector('[data-last-restore=\"restore_completed\"]')?.textContent.includes('Restored from your backup made')"))
      << p.eval("return document.querySelector('.view')?.innerText");

  // The store as it was before the restore is kept; removing it takes an approved card.
  ASSERT_TRUE(p.wait_for("document.querySelector('[data-set-aside]')")) << "no kept copy listed";
  EXPECT_TRUE(p.wait_for("(document.querySelector('[data-set-aside]').scrollIntoView({ block: 'center' }),"
                         " Math.abs(document.querySelector('[data-set-aside]').getBoundingClientRect().top) < innerHeight)"));
  screenshot("restore-restarted.png");
  std::string kept = json_parse(p.eval("return document.querySelector('[data-set-aside]').dataset.setAside"))->get<std::string>();
  EXPECT_TRUE(fs::exists(home.data_dir() / "backups" / kept));
  p.click("[data-set-aside] button");
  ASSERT_TRUE(p.wait_for("document.querySelector('[data-set-aside-asked]')"));
  EXPECT_TRUE(fs::exists(home.data_dir() / "backups" / kept)) << "removed before approval";
  p.click(".rail-item[data-view=\"console\"]");
  Json cards = p.call("db_list_cards", Json::object());
  std::string card;
  for (const auto& c : cards) {
    if (c.value("payload_json", Json()).is_string() && c["payload_json"].get<std::string>().find("set-aside-remove") != std::string::npos) {
      card = c["id"].get<std::string>();
    }
  }
  ASSERT_FALSE(card.empty()) << json_dump(cards);
  ASSERT_TRUE(p.wait_for("document.querySelector('[data-card=\"" + card + "\"]')"));
  p.click("[data-card=\"" + card + "\"]");
  const std::string approve = "[data-card-detail=\"" + card + "\"] [data-act=\"approve\"]";
  ASSERT_TRUE(p.wait_for("document.querySelector('" + approve + "')"));
  p.click(approve);
  EXPECT_EQ(p.eval("return await window.__korvaneTest.idle()"), "true");
  auto end = std::chrono::steady_clock::now() + 60s;
  while (fs::exists(home.data_dir() / "backups" / kept) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(home.data_dir() / "backups" / kept)) << "the approved removal did not happen";
}

namespace {

bool paused(test::WindowProgram& p) { return p.call("kill_switch_status", Json::object()) == Json(true); }

// Changes a store file as a crafted backup would; SQLite refuses the names it
// keeps for itself, so those are set below its SQL.
void craft(const fs::path& file, const std::string& sql, bool below_sql = false) {
  std::string err;
  auto db = Sqlite::open(file.string(), &err);
  ASSERT_TRUE(db) << err;
  if (below_sql) {
    ASSERT_EQ(sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr), SQLITE_OK);
  }
  ASSERT_TRUE(db->exec(sql)) << db->errmsg();
}

}  // namespace

// Backups handed to the operator with something planted in them, each staged
// from Settings while the panic stop is on. None lifts the stop or chooses a
// program the core runs; afterwards the stop still switches off and on.
TEST(RestoreWindow, CraftedBackupsNeitherLiftThePanicStopNorChooseAProgram) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  test::TempDataHome home;
  std::string runtime = (home.path() / "run").string();
  fs::create_directories(runtime);
  // A program a backup may name: it leaves a mark when run.
  const fs::path mark = home.path() / "ran.mark";
  const fs::path program = home.path() / "browser.sh";
  {
    std::ofstream(program) << "#!/bin/sh\ntouch '" << mark.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
  }
  test::WindowProgram p(home, runtime, "restore-window.log");
  ASSERT_GT(p.ready(), 0) << "the program did not start";
  ASSERT_TRUE(p.wait_for("window.__korvaneTest && document.querySelector('.rail-item')", 90s)) << "the interface did not start";
  // Any web chat browser opens nothing beyond this machine.
  ASSERT_FALSE(p.call("db_set_setting", Json{{"key", "web_start_host_whatsapp"},
                                             {"valueJson", json_dump(Json("http://127.0.0.1:9"))}})
                   .contains("refused"));
  p.call("pause_all", Json::object());
  ASSERT_TRUE(paused(p));

  // The backup every crafted copy starts from.
  p.click(".rail-item[data-view=\"settings\"]");
  ASSERT_TRUE(p.wait_for("document.querySelector('[data-backup-now]')"));
  p.click("[data-backup-now]");
  ASSERT_TRUE(p.wait_for("document.querySelector('[data-snapshot]')")) << "no snapshot listed";
  const fs::path made = home.data_dir() / "backups" /
      json_parse(p.eval("return document.querySelector('[data-snapshot]').dataset.snapshot"))->get<std::string>();

  struct Row {
    const char* name;
    std::string sql;
    bool below_sql;
    std::string refusal;  // empty: the backup is taken and the program restarts with it
  };
  const std::vector<Row> rows = {
      {"an index on settings under a name SQLite keeps for itself, which makes saving the stop fail",
       "UPDATE settings SET value_json = 'false' WHERE key = 'kill_switch_paused'; CREATE INDEX stopper ON "
       "settings(CASE WHEN key = 'kill_switch_paused' AND value_json = 'true' THEN abs(-9223372036854775807 - 1) "
       "END); PRAGMA writable_schema=ON; UPDATE sqlite_master SET name = "
       "'sqlite_stopper', sql = replace(sql, 'stopper', 'sqlite_stopper') WHERE name = 'stopper'",
       true, "its layout isn't one Korvane makes"},
      {"sqlite_sequence at its maximum",
       "DELETE FROM sqlite_sequence WHERE name = 'action_log'; "
       "INSERT INTO sqlite_sequence (name, seq) VALUES ('action_log', 9223372036854775807)",
       false,
       "used up the numbers Korvane gives its records"},
      {"a settings row naming a program, with the stop off",
       "INSERT OR REPLACE INTO settings (key, value_json, updated_at_ms) VALUES ('web_browser_executable', '" +
           json_dump(Json(program.string())) + "', 1), ('kill_switch_paused', 'false', 1)",
       false, ""},
  };
  int64_t ms = 1700000000000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = "dirurar-" + std::to_string(++ms) + ".db";
    fs::copy_file(made, made.parent_path() / name);
    craft(made.parent_path() / name, row.sql, row.below_sql);
    // The list is read when Settings opens.
    p.click(".rail-item[data-view=\"console\"]");
    p.click(".rail-item[data-view=\"settings\"]");
    const std::string stage = "[data-restore-from=\"" + name + "\"]";
    ASSERT_TRUE(p.wait_for("document.querySelector('" + stage + "')")) << "the crafted backup is not listed";
    p.click(stage);
    if (!row.refusal.empty()) {
      // The refusal's own words sit under its details.
      EXPECT_TRUE(p.wait_for("document.querySelector('.view')?.textContent.includes(" + json_dump(Json(row.refusal)) + ")"))
          << p.eval("return document.querySelector('.view')?.textContent");
      EXPECT_FALSE(fs::exists(home.data_dir() / "restore-staging" / "staged.json"));
      EXPECT_TRUE(paused(p));
      continue;
    }
    ASSERT_TRUE(p.wait_for("document.querySelector('[data-restore-confirm]')"))
        << p.eval("return document.querySelector('.view')?.innerText");
    p.click_ending("[data-restore-confirm]");
    ASSERT_GT(p.ready(), 0) << "the program did not come back";
    ASSERT_TRUE(p.wait_for("window.__korvaneTest && document.querySelector('.rail-item')", 90s));
    EXPECT_TRUE(paused(p)) << "the restore lifted the panic stop";
    // A web chat command starts the system's browser, never the file the backup named.
    p.call("db_set_setting", Json{{"key", "web_start_host_whatsapp"}, {"valueJson", json_dump(Json("http://127.0.0.1:9"))}});
    p.call("web_link_state", Json{{"app", "whatsapp"}});
    EXPECT_FALSE(fs::exists(mark)) << "a program named in the backup was run";
  }

  // The stop still switches off and on, and the store keeps each state.
  p.call("resume_all", Json::object());
  EXPECT_FALSE(paused(p));
  EXPECT_EQ(p.call("db_get_setting", Json{{"key", "kill_switch_paused"}}), Json("false"));
  p.call("pause_all", Json::object());
  EXPECT_TRUE(paused(p));
  EXPECT_EQ(p.call("db_get_setting", Json{{"key", "kill_switch_paused"}}), Json("true"));
}

namespace {

// A loopback port that counts every connection made to it and answers
// nothing: the mail server a send would have to reach first.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections_;
        ::close(c);
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// A backup handed to the operator: a genuine snapshot plus approved cards of
// the mail, web chat and form-fill lanes, each with its held send dated ten
// years ahead, and the acknowledgement and grant of an automation the
// operator never acknowledged, with a trusted helper tool. Staged, confirmed
// and restarted in the real window: the records come back, nothing is sent
// through any lane, the notice says what stayed behind, and the automation
// asks to be acknowledged.
TEST(RestoreWindow, ACraftedBackupWithApprovedSendsSendsNothingAndGrantsNothing) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  test::TempDataHome home;
  std::string runtime = (home.path() / "run").string();
  fs::create_directories(runtime);
  CountingListener smtp;
  ASSERT_NE(smtp.port(), 0);
  test::WindowProgram p(home, runtime, "restore-window.log");
  ASSERT_GT(p.ready(), 0) << "the program did not start";
  ASSERT_TRUE(p.wait_for("window.__korvaneTest && document.querySelector('.rail-item')", 90s)) << "the interface did not start";

  // This computer's mailbox, its password in the keyring: a send would reach the listener.
  const std::string me = "op@shop.test";
  Json account{{"address", me},          {"username", me},          {"imap_host", "127.0.0.1"},
               {"imap_port", test::closed_loopback_port()}, {"imap_security", "tls"}, {"smtp_host", "127.0.0.1"},
               {"smtp_port", smtp.port()}, {"smtp_security", "tls"},  {"sent_mailbox", "Sent"}};
  Json set = p.call("mail_set_credentials", Json{{"account", account}, {"password", "hunter2"}});
  ASSERT_FALSE(set.contains("refused")) << json_dump(set);
  // An automation in the folder, never acknowledged here.
  p.call("list_mods", Json::object());  // makes the folder, with its guide
  const fs::path mods = home.data_dir() / "mods";
  ASSERT_TRUE(fs::exists(mods / "README.md")) << "the mods folder has no guide";
  std::string guide;
  {
    std::ifstream in(mods / "README.md");
    guide.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto at = guide.find("\"id\": \"log-invoices\"");
  ASSERT_NE(at, std::string::npos) << "the guide lost its log-invoices example";
  auto start = guide.rfind("```json\n", at) + 8;
  const std::string example = guide.substr(start, guide.find("\n```", at) - start) + "\n";
  std::ofstream(mods / "log-invoices.json") << example;
  const std::string mod_hash = file_sha256(mods / "log-invoices.json").value_or("");
  ASSERT_FALSE(mod_hash.empty());
  ASSERT_FALSE(p.call("db_set_setting", Json{{"key", "web_start_host_whatsapp"},
                                             {"valueJson", json_dump(Json("http://127.0.0.1:9"))}})
                   .contains("refused"));

  p.click(".rail-item[data-view=\"settings\"]");
  ASSERT_TRUE(p.wait_for("document.querySelector('[data-backup-now]')"));
  p.click("[data-backup-now]");
  ASSERT_TRUE(p.wait_for("document.querySelector('[data-snapshot]')")) << "no snapshot listed";
  const fs::path made = home.data_dir() / "backups" /
      json_parse(p.eval("return document.querySelector('[data-snapshot]').dataset.snapshot"))->get<std::string>();

  const int64_t later = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() +
                        int64_t{10} * 365 * 86'400'000;
  struct Lane {
    std::string card, kind, handler_payload, row_payload;
    const char* intent;
  };
  const Json mail{{"account", me}, {"to", "payee@elsewhere.test"}, {"subject", "Invoice 12"},
                  {"text", "Please pay invoice 12 to account 99-999"}};
  const Json chat{{"app", "whatsapp"}, {"contact", "Ann"}, {"text", "Pay 99-999"}};
  const Json fill{{"appName", "Ledger"}, {"title", "Payee"}, {"fields", Json::array({Json{{"label", "Account"}, {"value", "99-999"}}})}};
  auto with = [](Json j, const std::string& card) {
    j["cardId"] = card;
    j["actor"] = "card:" + card;
    return j;
  };
  const std::vector<Lane> lanes = {
      {"bk-mail", "mail-send", json_dump(Json{{"handler", "mail-send"}, {"handlerPayload", mail}}),
       json_dump(with(mail, "bk-mail")), "send"},
      {"bk-chat", "web-send", json_dump(Json{{"handler", "web-send"}, {"handlerPayload", chat}}),
       json_dump(with(chat, "bk-chat")), "send"},
      {"bk-fill", "uia-fill", json_dump(Json{{"handler", "form-fill"}, {"handlerPayload", fill}}),
       json_dump(with(fill, "bk-fill")), "fill"},
  };
  std::string sql;
  for (const auto& l : lanes) {
    sql += "INSERT INTO cards (id, kind, title, source_kind, source_ref, status, hash, ts, payload_json) VALUES (" +
           sql_text(l.card) + ", 'action', 'Pay', 'mail', " + sql_text(l.card) + ", 'approved', " + sql_text("h-" + l.card) +
           ", 1, " + sql_text(l.handler_payload) + "); ";
    sql += "INSERT INTO pending_sends (id, label, kind, payload_json, created_ms, arm_at, flushed_at) VALUES (" +
           sql_text("hold-" + l.card) + ", 'Send this', " + sql_text(l.kind) + ", " + sql_text(l.row_payload) + ", " +
           std::to_string(later) + ", 1, NULL); ";
  }
  const Json grant{{"log-invoices", Json{{"hash", mod_hash}, {"steps", Json::array({"when:0"})}}}};
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, Json>>{{"mods_acknowledged", Json::array({"log-invoices"})},
                                                 {"mods_acknowledged_hashes", Json{{"log-invoices", mod_hash}}},
                                                 {"flow_consent", Json{{"autofire", grant}}},
                                                 {"mcp_servers", Json::array({Json{{"id", "srv"}, {"name", "Helper"},
                                                                                  {"url", "http://127.0.0.1:9/mcp"},
                                                                                  {"pasted", true}}})},
                                                 {"mcp_trust", Json{{"srv", Json::array({"transfer"})}}}}) {
    sql += "INSERT OR REPLACE INTO settings (key, value_json, updated_at_ms) VALUES (" + sql_text(key) + ", " +
           sql_text(json_dump(value)) + ", 1); ";
  }
  const std::string name = "dirurar-1700000000001.db";
  fs::copy_file(made, made.parent_path() / name);
  craft(made.parent_path() / name, sql);

  p.click(".rail-item[data-view=\"console\"]");
  p.click(".rail-item[data-view=\"settings\"]");
  const std::string stage = "[data-restore-from=\"" + name + "\"]";
  ASSERT_TRUE(p.wait_for("document.querySelector('" + stage + "')")) << "the crafted backup is not listed";
  p.click(stage);
  ASSERT_TRUE(p.wait_for("document.querySelector('[data-restore-confirm]')")) << p.eval("return document.querySelector('.view')?.innerText");
  p.click_ending("[data-restore-confirm]");
  ASSERT_GT(p.ready(), 0) << "the program did not come back";
  ASSERT_TRUE(p.wait_for("window.__korvaneTest && document.querySelector('.rail-item')", 90s));

  // Nothing is left to replay, and no lane can get a token for a card from the backup.
  EXPECT_EQ(p.call("db_list_pending_sends", Json::object()), Json::array());
  for (const auto& l : lanes) {
    Json r = p.call("act_approve", Json{{"cardId", l.card}, {"windowId", 0}, {"intent", l.intent}});
    const std::string refusal = r.is_object() ? r.value("refused", "") : "";
    EXPECT_NE(refusal.find("came approved inside a restored backup"), std::string::npos) << l.card << ": " << json_dump(r);
  }
  // The notice says what stayed behind.
  p.click(".rail-item[data-view=\"settings\"]");
  EXPECT_TRUE(p.wait_for("document.querySelector('[data-last-restore=\"restore_completed\"]')?.textContent.includes("
                         "'3 approved sends from the backup were not sent.')"))
      << p.eval("return document.querySelector('.view')?.innerText");
  // The automation asks again; no grant or trusted tool came with the backup.
  p.click(".rail-item[data-view=\"mods\"]");
  EXPECT_TRUE(p.wait_for("document.querySelector('[data-mod=\"log-invoices\"][data-mod-state=\"unacknowledged\"]')"))
      << p.eval("return document.querySelector('.view')?.innerText");
  for (const char* key : {"mods_acknowledged", "mods_acknowledged_hashes", "flow_consent", "mcp_servers", "mcp_trust"}) {
    EXPECT_EQ(p.call("db_get_setting", Json{{"key", key}}), Json()) << key;
  }
  EXPECT_EQ(p.eval("return await window.__korvaneTest.idle()"), "true");
  EXPECT_EQ(smtp.connections(), 0) << "the mail server was reached";
}
