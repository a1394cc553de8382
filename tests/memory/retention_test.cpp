/*
 * Fills long_term_facts with rows of chosen tier and age, runs db_run_memory_retention over them,
 * and checks what was deleted, logged and announced. A run deletes long-superseded rows first and
 * long-unused ones second, and both passes draw on one limit of 200 rows. Rows go in through plain
 * SQL with times counted back from the fixture's now, so a test can place them exactly on a limit.
 */
#include <gtest/gtest.h>

#include "memory_fixture.h"

using namespace korvane;
using namespace korvane::test;

namespace {

constexpr int64_t kDay = 86'400'000;

class RetentionTest : public MemoryTest {
 protected:
  // A missing created time becomes now, which makes the row too young for the unused pass. A
  // failing ASSERT leaves just this helper, so the calling test goes on.
  void add(const std::string& id, int64_t tier, std::optional<int64_t> created, std::optional<int64_t> superseded,
           std::optional<int64_t> used = std::nullopt) {
    auto st = state->conn->prepare(
        "INSERT INTO long_term_facts (id, content, kind, source, created_ms, tier, superseded_ms, last_used_ms, "
        "importance) VALUES (?1, 'c', 'fact', 's', ?2, ?3, ?4, ?5, 10)");
    ASSERT_TRUE(st);
    st->bind_all(id, created.value_or(now), tier, superseded, used);
    ASSERT_TRUE(st->run());
  }
  Json run() { return ok("db_run_memory_retention"); }
  bool exists(const std::string& id) { return count("SELECT COUNT(*) FROM long_term_facts WHERE id = '" + id + "'") == 1; }
};

TEST_F(RetentionTest, EmptyTable) {
  EXPECT_EQ(json_dump(run()), R"({"superseded_deleted":0,"aged_deleted":0,"capped":false})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_log"), 0);
  EXPECT_EQ(sink.events().size(), 0u);
}

TEST_F(RetentionTest, Boundaries) {
  // A row exactly at a limit stays: 90 days since it was superseded, or 180 days since its last
  // use, with creation counting when it was never used. A superseded row is not judged by its
  // creation time, so the last case stays despite its 300 days.
  struct Case {
    const char* name;
    int64_t tier;
    std::optional<int64_t> created, superseded, used;
    bool kept;
  } cases[] = {
      {"superseded exactly 90 days ago", 1, now - 400 * kDay, now - 90 * kDay, std::nullopt, true},
      {"superseded a millisecond earlier", 1, now, now - 90 * kDay - 1, std::nullopt, false},
      {"tier 2 superseded years ago", 2, now - 2000 * kDay, now - 1000 * kDay, std::nullopt, true},
      {"tier 3 never used", 3, now - 2000 * kDay, std::nullopt, std::nullopt, true},
      {"created 200 days ago, used 10 days ago", 1, now - 200 * kDay, std::nullopt, now - 10 * kDay, true},
      {"created 200 days ago, never used", 1, now - 200 * kDay, std::nullopt, std::nullopt, false},
      {"created exactly 180 days ago", 1, now - 180 * kDay, std::nullopt, std::nullopt, true},
      {"used exactly 180 days ago", 1, now - 300 * kDay, std::nullopt, now - 180 * kDay, true},
      {"used 181 days ago", 1, now - 300 * kDay, std::nullopt, now - 181 * kDay, false},
      {"superseded recently, created long ago", 1, now - 300 * kDay, now - 10 * kDay, std::nullopt, true},
  };
  int i = 0;
  // The rows share one run; three are due to go, far below the limit, so the cap cannot decide a
  // case.
  for (const auto& c : cases) add("r" + std::to_string(i++), c.tier, c.created, c.superseded, c.used);
  run();
  i = 0;
  for (const auto& c : cases) EXPECT_EQ(exists("r" + std::to_string(i++)), c.kept) << c.name;
}

TEST_F(RetentionTest, CapAcrossPassesAndLogRows) {
  // s1000 was superseded exactly 100 days ago and s1249 249 ms earlier. Deleting 200 of the 250,
  // longest-superseded first, takes s1249 down to s1050 and leaves s1000 to s1049.
  for (int i = 0; i < 250; ++i) add("s" + std::to_string(1000 + i), 1, now - 400 * kDay, now - 100 * kDay - i);
  for (int i = 0; i < 5; ++i) add("u" + std::to_string(i), 1, now - 300 * kDay, std::nullopt);
  EXPECT_EQ(json_dump(run()), R"({"superseded_deleted":200,"aged_deleted":0,"capped":true})");
  // The longest-superseded went first.
  EXPECT_TRUE(exists("s1000"));
  EXPECT_FALSE(exists("s1249"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_log WHERE watcher_id = 'system:retention' AND classification = "
                  "'memory_retired_superseded' AND took_ms = 0 AND card_id IS NULL AND repeat_count = 1 AND ts = " +
                  std::to_string(now)),
            200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_log WHERE action_text = 's1249'"), 1);
  size_t events = 0;
  for (auto& [name, payload] : sink.events()) events += name == "ledger-appended";
  EXPECT_EQ(events, 200u);
  // The second run finishes the backlog: 50 + 5 = 55 rows, under 200, so capped turns false.
  EXPECT_EQ(json_dump(run()), R"({"superseded_deleted":50,"aged_deleted":5,"capped":false})");
}

TEST_F(RetentionTest, MixedPassesReachTheCap) {
  for (int i = 0; i < 150; ++i) add("s" + std::to_string(i), 1, now - 400 * kDay, now - 100 * kDay);
  // The first pass uses 150 of the 200, leaving 50 for these. A larger i means a later creation,
  // so u1000 to u1049 go.
  for (int i = 0; i < 100; ++i) add("u" + std::to_string(1000 + i), 1, now - 300 * kDay + i, std::nullopt);
  EXPECT_EQ(json_dump(run()), R"({"superseded_deleted":150,"aged_deleted":50,"capped":true})");
  EXPECT_FALSE(exists("u1000"));  // the oldest first
  EXPECT_TRUE(exists("u1099"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_log WHERE classification = 'memory_retired_unused'"), 50);
}

TEST_F(RetentionTest, FailureRollsBackEverything) {
  add("old", 1, now - 300 * kDay, std::nullopt);
  // The trigger makes the log insert fail, so the fact must come back with the rollback and no
  // event may be sent.
  exec("CREATE TRIGGER no_log BEFORE INSERT ON action_log BEGIN SELECT RAISE(ABORT, 'log refused'); END");
  EXPECT_EQ(err("db_run_memory_retention"), "db: sqlite: log refused");
  EXPECT_TRUE(exists("old"));
  EXPECT_EQ(sink.events().size(), 0u);
  state->conn.reset();
  EXPECT_EQ(err("db_run_memory_retention"), "db: db not initialized");
}

}  // namespace
