// A store on a fresh in-memory database with the full schema, and small
// readers of what the card kernel wrote, for the card tests.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kernel/app_error.h"
#include "store/db_state.h"
#include "store/schema.h"

namespace korvane::test {

class CardStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    state.conn = Sqlite::open(":memory:", &err);
    ASSERT_TRUE(state.conn) << err;
    auto m = db_migrate(*state.conn);
    ASSERT_TRUE(m) << m.error().message;
  }
  Sqlite& db() { return *state.conn; }

  void exec(const std::string& sql) {
    auto r = db().exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  int64_t count(const std::string& sql) {
    auto v = db().query_i64(sql);
    EXPECT_TRUE(v) << sql;
    return v && *v ? **v : -1;
  }
  // The first column of the first row as text; nothing for no row or NULL.
  std::optional<std::string> text(const std::string& sql) {
    auto st = db().prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return std::nullopt;
    auto row = st->step();
    EXPECT_TRUE(row) << sql;
    if (!row || !*row) return std::nullopt;
    return st->opt_text(0);
  }
  std::optional<std::string> status_of(const std::string& id) {
    return text("SELECT status FROM cards WHERE id = '" + id + "'");
  }

  // A card row written straight into the table, as the generic write path would.
  void put_card(const std::string& id, const std::string& status, const std::string& hash = "h-1",
                const std::string& source_kind = "web", const std::string& source_ref = "w-9", int64_t ts = 1000,
                const std::string& archetype_sql = "NULL", const std::string& payload_sql = "NULL") {
    exec("INSERT INTO cards (id, kind, title, source_kind, source_ref, status, hash, ts, archetype, payload_json) "
         "VALUES ('" +
         id + "', 'reply', 'Pay invoice', '" + source_kind + "', '" + source_ref + "', '" + status + "', '" + hash +
         "', " + std::to_string(ts) + ", " + archetype_sql + ", " + payload_sql + ")");
  }

  DbState state;
};

inline std::string text_of(const AppError& e) { return app_error_text(e); }

}  // namespace korvane::test
