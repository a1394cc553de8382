// A store on a fresh database with the full schema, the memory commands
// called through their real rows, a fixed clock and a sink for events.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/subsystem_commands.h"
#include "kernel/app_handle.h"
#include "kernel/app_states.h"
#include "memory/cosine.h"
#include "memory/memory_clock.h"
#include "store/db_state.h"
#include "store/schema.h"
#include "store/store_fixture.h"

namespace korvane::test {

inline Blob blob_of(const std::vector<float>& v) {
  Blob b(v.size() * 4);
  // An empty vector gives an empty blob; data() may then be null, which memcpy must not be given.
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}
inline Json bytes_json(const Blob& b) {
  // Each byte becomes a number from 0 to 255, the form in which the commands take embeddings. On a
  // little-endian machine 1.0f turns into [0, 0, 128, 63].
  Json a = Json::array();
  for (uint8_t x : b) a.push_back(x);
  return a;
}
// A unit vector along axis i of dim, turned towards axis j by the given weight.
inline std::vector<float> towards(size_t dim, size_t i, size_t j, float w) {
  std::vector<float> v(dim, 0.0f);
  v[i] = 1.0f;
  // For i != j the cosine with axis i is 1/sqrt(1+w*w): a weight of 0.3 gives about 0.958 and 1.0
  // about 0.707. With i == j the weight is added to the same entry and the direction stays the
  // same.
  v[j] += w;
  return v;
}

class MemoryTest : public ::testing::Test {
 public:
  void SetUp() override {
    open(":memory:");
    reset_global_app_handle_for_tests();
    set_global_app_handle(&sink);
    // The clock reads "now" at each call, so a test could move time by assigning to it. The lambda
    // holds this fixture's address, which is why TearDown must remove it.
    set_memory_clock([this] { return now; });
  }
  void TearDown() override {
    set_memory_clock(nullptr);
    reset_global_app_handle_for_tests();
  }
  // Can be called again to switch to another store: state and states are both replaced, so
  // commands then reach the new connection. A failed ASSERT leaves this function but not the test
  // that called it.
  void open(const std::string& path) {
    state = std::make_shared<DbState>();
    std::string err;
    state->conn = Sqlite::open(path, &err);
    ASSERT_TRUE(state->conn) << err;
    auto m = db_migrate(*state->conn);
    ASSERT_TRUE(m) << m.error().message;
    states = std::make_unique<AppStates>();
    states->manage(state, "DbState");
  }

  // Looks the command up by name and runs its handler with the fixture's states and sink. An
  // unknown name is recorded as a test failure and also returns a rejected reply, so the caller
  // can go on.
  Reply call(const std::string& name, const Json& args = Json::object()) {
    for (auto& e : memory_commands()) {
      if (e.name != name) continue;
      CallContext ctx{name, states.get(), &sink};
      return e.run(args, ctx);
    }
    ADD_FAILURE() << "no command row " << name;
    return Reply::reject("no row");
  }
  Json ok(const std::string& name, const Json& args = Json::object()) {
    Reply r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << json_dump(args).substr(0, 300) << " -> " << r.text();
    auto j = json_parse(r.json);
    // A reply that cannot be parsed becomes a null value instead of stopping the test.
    return j ? *j : Json();
  }
  std::string err(const std::string& name, const Json& args = Json::object()) {
    Reply r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " -> " << r.json;
    return r.text();
  }
  void exec(const std::string& sql) {
    auto r = state->conn->exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  int64_t count(const std::string& sql) {
    auto v = state->conn->query_i64(sql);
    EXPECT_TRUE(v) << sql;
    // The outer check is for a failed query, the inner one for a missing value. Both give -1,
    // which no COUNT can return.
    return v && *v ? **v : -1;
  }
  // Leaves out the embedding and the tags altogether when they are not given, which differs from
  // passing an empty vector: that one becomes an empty array. The ts field is stored as
  // created_ms.
  Json fact(const std::string& id, const std::optional<std::vector<float>>& v, int64_t ts,
            const std::string& source = "chat", const std::string& kind = "fact",
            const std::optional<std::string>& tags = std::nullopt) {
    Json f{{"id", id}, {"content", "c-" + id}, {"kind", kind}, {"source", source}, {"ts", ts}};
    if (v) f["embedding"] = bytes_json(blob_of(*v));
    if (tags) f["topic_tags"] = *tags;
    return f;
  }
  void save(const Json& f) { ok("db_save_long_term_fact", Json{{"fact", f}}); }
  std::vector<std::string> ids(const Json& hits) {
    std::vector<std::string> out;
    for (auto& h : hits) out.push_back(h["id"].get<std::string>());
    return out;
  }

  int64_t now = 1'700'000'000'000;
  std::shared_ptr<DbState> state;
  std::unique_ptr<AppStates> states;
  EventSink sink;
};

}  // namespace korvane::test
