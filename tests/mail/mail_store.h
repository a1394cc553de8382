// An in-memory store with the full schema and a credential store kept in a
// map, for the mail tests.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "app/app_error.h"
#include "platform/secret_store.h"
#include "store/db_state.h"
#include "store/schema.h"

namespace korvane::test {

struct MapSecrets {
  std::map<std::string, std::string> entries;
  bool broken = false;
  SecretStore store() {
    return SecretStore{
        [this](const std::string& k) -> KeychainGet {
          if (broken) return std::unexpected("keychain read: broken");
          auto it = entries.find(k);
          return it == entries.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
        },
        [this](const std::string& k, const std::string& v) -> KeychainStatus {
          if (broken) return std::unexpected("keychain write: broken");
          entries[k] = v;
          return {};
        },
        [this](const std::string& k) -> KeychainStatus {
          if (broken) return std::unexpected("keychain delete: broken");
          entries.erase(k);
          return {};
        }};
  }
};

class MailStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    db.conn = Sqlite::open(":memory:", &err);
    ASSERT_TRUE(db.conn) << err;
    auto m = db_migrate(*db.conn);
    ASSERT_TRUE(m) << m.error().message;
  }
  int64_t count(const std::string& sql) {
    auto v = db.conn->query_i64(sql);
    return v && *v ? **v : -1;
  }
  DbState db;
  MapSecrets secrets;
};

inline std::string text_of(const AppError& e) { return app_error_text(e); }

}  // namespace korvane::test
