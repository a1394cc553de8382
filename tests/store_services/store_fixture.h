// A fresh store in a temporary data folder (XDG_DATA_HOME points there), and
// calls through the real command rows of the store services.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/subsystem_commands.h"
#include "kernel/app_states.h"
#include "kernel/command.h"
#include "store/db_state.h"
#include "store/schema.h"
#include "store/sqlite.h"
#include "support/invoke.h"

namespace korvane::test {

inline void touch(const std::filesystem::path& p, const std::string& content = "x") { std::ofstream(p) << content; }

// The names of the entries of dir, sorted; none when it cannot be read.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    std::filesystem::create_directories(data_dir());
    states.manage(state, "DbState");
  }

  std::filesystem::path data_dir() const { return home.data_dir(); }
  std::filesystem::path backups() const { return data_dir() / "backups"; }
  std::filesystem::path store_path() const { return data_dir() / "dirurar.db"; }

  // Opens the store as start-up does: WAL, the pragmas, every schema step.
  void open_store() {
    std::string err;
    auto db = Sqlite::open(store_path().string(), &err);
    ASSERT_TRUE(db) << err;
    ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;"));
    auto m = db_migrate(*db);
    ASSERT_TRUE(m) << app_error_text(m.error());
    state->conn = std::move(db);
  }

  // Runs SQL on the open connection; fails the test on an error.
  void sql(const std::string& text) {
    auto r = state->conn->exec(text);
    ASSERT_TRUE(r) << app_error_text(r.error());
  }
  // Stores a setting's JSON text directly, as a saved setting.
  void set_setting(const std::string& key, const std::string& value) {
    auto r = state->conn->prepare("INSERT OR REPLACE INTO settings (key, value_json, updated_at_ms) VALUES (?1, ?2, 0)");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->bind_all(key, value).run());
  }
  int64_t count(const std::string& query) {
    auto r = state->conn->query_i64(query);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : -1;
  }

  // One call of a store-services command row, as the router would run it.
  Reply call(const std::string& name, const std::string& args = "{}") {
    static const std::vector<CommandEntry> rows = store_services_commands();
    for (const auto& r : rows) {
      if (r.name == name) {
        auto j = json_parse(args);
        EXPECT_TRUE(j) << args;
        CallContext ctx{name, &states, nullptr};
        return r.run(*j, ctx);
      }
    }
    ADD_FAILURE() << "no row " << name;
    return {};
  }
  // The reply's JSON value (a success) or its rejection text.
  static std::string out(const Reply& r) { return r.ok ? r.json : "err " + r.text(); }

  TempDataHome home;
  std::shared_ptr<DbState> state = std::make_shared<DbState>();
  AppStates states;
};

}  // namespace korvane::test
