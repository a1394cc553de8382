// A store on a fresh in-memory database with the full schema, for the
// held-send, conversation and quote tests.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "kernel/app_error.h"
#include "store/db_state.h"
#include "store/schema.h"

namespace korvane::test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    db.conn = Sqlite::open(":memory:", &err);
    ASSERT_TRUE(db.conn) << err;
    auto m = db_migrate(*db.conn);
    ASSERT_TRUE(m) << m.error().message;
  }
  // The single integer an SQL query yields.
  int64_t count(const std::string& sql) {
    auto v = db.conn->query_i64(sql);
    EXPECT_TRUE(v) << sql;
    return v && *v ? **v : -1;
  }
  DbState db;
};

// The full text an error reaches the interface with ("db: …").
inline std::string text_of(const AppError& e) { return app_error_text(e); }

}  // namespace korvane::test
