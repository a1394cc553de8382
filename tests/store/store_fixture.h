// Shared pieces of the store tests: a temporary data folder, an open store
// through the real open path, a stand-in credential store and an event sink.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kernel/app_handle.h"
#include "platform/secret_store.h"
#include "store/db.h"

namespace korvane::test {

// A temporary folder with a "data" folder inside it, removed afterwards.
class TempDataDir {
 public:
  TempDataDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-store-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "data");
  }
  ~TempDataDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path store_path() const { return root_ / "data" / kStoreFileName; }

 private:
  std::filesystem::path root_;
};

// A credential store held in memory: the stand-in for the Secret Service
// where a test is about the caller, not the keyring.
struct FakeSecrets {
  std::map<std::string, std::string> entries;
  std::string get_error, set_error;  // non-empty: that operation fails with it
  SecretStore table() {
    return SecretStore{
        [this](const std::string& a) -> KeychainGet {
          if (!get_error.empty()) return std::unexpected(get_error);
          auto it = entries.find(a);
          if (it == entries.end()) return std::optional<std::string>{};
          return std::optional<std::string>{it->second};
        },
        [this](const std::string& a, const std::string& v) -> KeychainStatus {
          if (!set_error.empty()) return std::unexpected(set_error);
          entries[a] = v;
          return {};
        },
        [this](const std::string& a) -> KeychainStatus {
          entries.erase(a);
          return {};
        },
    };
  }
};

// Records every event emitted through the application handle.
class EventSink : public AppHandle {
 public:
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard lk(mu_);
    events_.emplace_back(event, payload);
  }
  void channel_send(uint64_t, const Json&) override {}
  void post_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

// An open store in a temporary data folder, through db_init_at.
class OpenStore : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_global_app_handle_for_tests();
    db_init_at(state, dir.store_path(), secrets.table());
    ASSERT_TRUE(db_health(state).ready) << db_health(state).error.value_or("");
  }
  void TearDown() override { reset_global_app_handle_for_tests(); }
  // Runs SQL on the open connection (test set-up and inspection).
  void exec(const std::string& sql) {
    std::lock_guard lk(state.mu);
    auto r = state.conn->exec(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
  int64_t count(const std::string& sql) {
    std::lock_guard lk(state.mu);
    auto r = state.conn->query_i64(sql);
    return r && *r ? **r : -1;
  }

  TempDataDir dir;
  FakeSecrets secrets;
  DbState state;
};

}  // namespace korvane::test
