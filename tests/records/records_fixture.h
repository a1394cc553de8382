// A store on a fresh in-memory database with the full schema, the business
// record commands called through their real rows (argument decoding
// included), and a sink for the events they emit.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/subsystem_commands.h"
#include "kernel/app_handle.h"
#include "kernel/app_states.h"
#include "store/db_state.h"
#include "store/schema.h"
#include "store/store_fixture.h"

namespace korvane::test {

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    state->conn = Sqlite::open(":memory:", &err);
    ASSERT_TRUE(state->conn) << err;
    auto m = db_migrate(*state->conn);
    ASSERT_TRUE(m) << m.error().message;
    states.manage(state, "DbState");
    reset_global_app_handle_for_tests();
    set_global_app_handle(&sink);
  }
  void TearDown() override { reset_global_app_handle_for_tests(); }

  // One call through the command's row, with args as the page sends them.
  Reply call(const std::string& name, const std::string& args = "{}") {
    for (auto& e : records_commands()) {
      if (e.name != name) continue;
      auto j = json_parse(args);
      EXPECT_TRUE(j) << args;
      CallContext ctx{name, &states, &sink};
      return e.run(j ? *j : Json::object(), ctx);
    }
    ADD_FAILURE() << "no command row " << name;
    return Reply::reject("no row");
  }
  // The reply value of a call that must succeed.
  Json ok(const std::string& name, const std::string& args = "{}") {
    Reply r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args << " -> " << r.text();
    auto j = json_parse(r.json);
    return j ? *j : Json();
  }
  // The rejection text of a call that must fail.
  std::string err(const std::string& name, const std::string& args = "{}") {
    Reply r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args << " -> " << r.json;
    return r.text();
  }
  void exec(const std::string& sql) {
    auto r = state->conn->exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  int64_t count(const std::string& sql) {
    auto v = state->conn->query_i64(sql);
    EXPECT_TRUE(v) << sql;
    return v && *v ? **v : -1;
  }
  // A booking, file chunk, hard fact and long-term fact whose ids end in
  // suffix, linked to customer (to none when empty).
  void add_linked(const std::string& suffix, const std::string& customer) {
    std::string c = customer.empty() ? "NULL" : "'" + customer + "'";
    exec("INSERT INTO bookings (id, service, date, start_min, dur, created_ms, customer_id) VALUES ('bk" + suffix +
         "', 'cut', '2025-01-01', 60, 30, 1, " + c + ")");
    exec("INSERT INTO file_chunks (id, file_path, file_name, chunk_index, content, scraped_ms, customer_id) VALUES "
         "('fc" + suffix + "', '/f', 'f', 0, 'text', 1, " + c + ")");
    exec("INSERT INTO hard_facts (key, value, source, updated_ms, subject_customer_id) VALUES ('hf" + suffix +
         "', 'v', 's', 1, " + c + ")");
    exec("INSERT INTO long_term_facts (id, content, kind, source, created_ms, subject_customer_id) VALUES ('lt" +
         suffix + "', 'c', 'fact', 's', 1, " + c + ")");
  }
  size_t events_named(const std::string& name) {
    size_t n = 0;
    for (auto& [e, _] : sink.events()) n += e == name;
    return n;
  }

  std::shared_ptr<DbState> state = std::make_shared<DbState>();
  AppStates states;
  EventSink sink;
};

}  // namespace korvane::test
