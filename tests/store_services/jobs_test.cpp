// Jobs: the UI scheduler's crash-surviving rows, through the command rows.
#include "store/jobs.h"

#include "store_fixture.h"

namespace korvane::test {
namespace {

// Drives the saved-job commands with JSON arguments and compares the reply text, so decoding,
// storage and listing are checked together. Each fixture test opens a fresh store in SetUp, fills
// it through save and reads it back with db_list_jobs or a direct row count. The last test calls
// the functions on a state without a connection.
class JobsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
  }
  // The row is pasted in as raw JSON text, so a test controls exactly which keys and values
  // arrive. The result is "null" on success or a text starting with "err ".
  std::string save(const std::string& row) { return out(call("db_save_job", R"({"row":)" + row + "}")); }
};

TEST_F(JobsTest, SavingTheSameKeyReplacesTheWholeRow) {
  EXPECT_EQ(save(R"({"key":"k","kind":"a","payload_json":"{}","created_ms":5})"), "null");
  EXPECT_EQ(save(R"({"key":"k","kind":"b","payload_json":"[1]","created_ms":9})"), "null");
  // One row remains, and its kind, payload and time all come from the second save; nothing is
  // merged from the first.
  EXPECT_EQ(out(call("db_list_jobs")), R"([{"key":"k","kind":"b","payload_json":"[1]","created_ms":9}])");
}

TEST_F(JobsTest, PayloadIsStoredWithoutBeingParsed) {
  // The payload is an opaque string, so broken JSON inside it comes back unchanged. The unknown
  // key "extra" is accepted but not kept.
  save(R"({"key":"k","kind":"a","payload_json":"{not json","created_ms":1,"extra":true})");
  EXPECT_EQ(out(call("db_list_jobs")), R"([{"key":"k","kind":"a","payload_json":"{not json","created_ms":1}])");
}

TEST_F(JobsTest, ListIsOldestFirst) {
  EXPECT_EQ(out(call("db_list_jobs")), "[]");
  // Saved out of time order, so a list in order of insertion would fail the check.
  for (int t : {300, 100, 200}) {
    save(R"({"key":"k)" + std::to_string(t) + R"(","kind":"a","payload_json":"","created_ms":)" + std::to_string(t) + "}");
  }
  auto list = json_parse(call("db_list_jobs").json);
  ASSERT_TRUE(list);
  std::vector<int64_t> times;
  for (const auto& r : *list) times.push_back(r["created_ms"].get<int64_t>());
  EXPECT_EQ(times, (std::vector<int64_t>{100, 200, 300}));
}

TEST_F(JobsTest, DeleteOfAnUnknownKeyIsNoError) {
  EXPECT_EQ(out(call("db_delete_job", R"({"key":"never"})")), "null");
  save(R"({"key":"k","kind":"a","payload_json":"","created_ms":1})");
  EXPECT_EQ(out(call("db_delete_job", R"({"key":"k"})")), "null");
  EXPECT_EQ(out(call("db_list_jobs")), "[]");
}

TEST_F(JobsTest, PruneDeletesRowsStrictlyBefore) {
  struct Case {
    const char* name;
    int64_t before;
    const char* reply;
    int64_t left;
  };
  // The cases share one table and depend on their order. From 100, 200 and 300, a bound of 200
  // deletes only the first and leaves 2; a bound of 1000 deletes those 2; the last case then finds
  // nothing.
  const Case cases[] = {
      {"equal to a row keeps it", 200, "1", 2},
      {"above every row empties the table", 1000, "2", 0},
      {"empty table", 1000, "0", 0},
  };
  for (int t : {100, 200, 300}) {
    save(R"({"key":"k)" + std::to_string(t) + R"(","kind":"a","payload_json":"","created_ms":)" + std::to_string(t) + "}");
  }
  for (const auto& c : cases) {
    EXPECT_EQ(out(call("db_prune_jobs", R"({"beforeMs":)" + std::to_string(c.before) + "}")), c.reply) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM jobs"), c.left) << c.name;
  }
}

TEST_F(JobsTest, BadRowsAreRefusedBeforeTheStore) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // Every refusal names the argument `row`, even when the fault is in a field inside it. The
  // integer 9223372036854775808 is one above the largest int64_t, so it must be rejected and not
  // wrapped. A missing field and a missing row give different texts.
  const Case cases[] = {
      {"no created_ms", R"({"row":{"key":"k","kind":"a","payload_json":""}})",
       "invalid args `row` for command `db_save_job`: missing field `created_ms`"},
      {"key null", R"({"row":{"key":null,"kind":"a","payload_json":"","created_ms":1}})",
       "invalid args `row` for command `db_save_job`: invalid type: null, expected a string"},
      {"created_ms with a fraction", R"({"row":{"key":"k","kind":"a","payload_json":"","created_ms":12.5}})",
       "invalid args `row` for command `db_save_job`: invalid type: floating point `12.5`, expected i64"},
      {"created_ms above i64", R"({"row":{"key":"k","kind":"a","payload_json":"","created_ms":9223372036854775808}})",
       "invalid args `row` for command `db_save_job`: invalid value: integer `9223372036854775808`, expected i64"},
      {"row not an object", R"({"row":"k"})",
       "invalid args `row` for command `db_save_job`: invalid type: string \"k\", expected struct JobRow"},
      {"no row", R"({})", "invalid args `row` for command `db_save_job`: command db_save_job missing required key row"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(out(call("db_save_job", c.args)), std::string("err ") + c.error) << c.name;
  }
  // Checked once after all the cases: none of the refused rows may have reached the table.
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
}

TEST(JobsClosedStore, EveryCommandSaysNotInitialized) {
  // A fresh DbState has no connection, and each call must return an error instead of using it.
  DbState s;
  EXPECT_EQ(app_error_text(db_save_job(s, {"k", "a", "", 1}).error()), "db: db not initialized");
  EXPECT_EQ(app_error_text(db_list_jobs(s).error()), "db: db not initialized");
  EXPECT_EQ(app_error_text(db_delete_job(s, "k").error()), "db: db not initialized");
  EXPECT_EQ(app_error_text(db_prune_jobs(s, 1).error()), "db: db not initialized");
}

}  // namespace
}  // namespace korvane::test
