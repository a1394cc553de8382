// The usage log: strict entry decoding, newest-first listing and the grouped
// totals with their window and tie order.
#include "store/usage.h"

#include "store_fixture.h"

namespace korvane::test {
namespace {

// Logs usage entries through the JSON command rows and checks how they are decoded, listed and
// summed. Each fixture test starts with an empty migrated store, so row ids begin at 1 and can be
// predicted. Entries are written first, then listings are compared by id and summaries by their
// full reply text. The last test calls the functions on a state that has no connection.
class UsageTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
  }
  // Takes the entry as raw JSON, so malformed entries can be sent as well; a stored entry answers
  // "null".
  std::string log(const std::string& entry) { return out(call("db_log_usage", R"({"entry":)" + entry + "}")); }
  // The character counts are fixed at 10 and 3, so a group's totals follow from its number of
  // rows: two rows give 20 and 6.
  void log_at(int64_t ts, const std::string& lane = "local", const std::string& purpose = "chat") {
    ASSERT_EQ(log(R"({"ts":)" + std::to_string(ts) + R"(,"lane":")" + lane + R"(","purpose":")" + purpose +
                  R"(","prompt_chars":10,"completion_chars":3})"),
              "null");
  }
};

TEST_F(UsageTest, EntryDecoding) {
  // Holds the required fields that the cases don't vary, so each entry differs only in ts,
  // prompt_chars or an added key.
  const std::string base = R"("lane":"local","purpose":"chat","completion_chars":0)";
  struct Case {
    const char* name;
    std::string entry;
    std::string reply;
  };
  const std::string bad = "err invalid args `entry` for command `db_log_usage`: ";
  // Integers are judged by how they are written: 12.0 is refused although it is whole, and 1e3 is
  // refused and reported as 1000.0. An optional field may be null, but a value of the wrong type
  // is still an error.
  const Case cases[] = {
      {"negative count stored", R"({"ts":1,"prompt_chars":-1,)" + base + "}", "null"},
      {"unknown key ignored", R"({"ts":1,"prompt_chars":1,"voice":true,)" + base + "}", "null"},
      {"optional null", R"({"ts":1,"prompt_chars":1,"took_ms":null,"provider":null,)" + base + "}", "null"},
      {"no ts", R"({"prompt_chars":1,)" + base + "}", bad + "missing field `ts`"},
      {"fraction", R"({"ts":1,"prompt_chars":12.5,)" + base + "}", bad + "invalid type: floating point `12.5`, expected i64"},
      {"whole float", R"({"ts":1,"prompt_chars":12.0,)" + base + "}", bad + "invalid type: floating point `12.0`, expected i64"},
      {"exponent", R"({"ts":1e3,"prompt_chars":1,)" + base + "}", bad + "invalid type: floating point `1000.0`, expected i64"},
      {"text for an integer", R"({"ts":"1","prompt_chars":1,)" + base + "}", bad + "invalid type: string \"1\", expected i64"},
      {"optional of wrong type", R"({"ts":1,"prompt_chars":1,"took_ms":"5",)" + base + "}",
       bad + "invalid type: string \"5\", expected i64"},
      {"not an object", R"([1])", bad + "invalid type: sequence, expected struct UsageEntry"},
  };
  for (const auto& c : cases) EXPECT_EQ(log(c.entry), c.reply) << c.name;
  // Only the first three cases are accepted, so three rows prove that the refused entries wrote
  // nothing.
  EXPECT_EQ(count("SELECT count(*) FROM usage_log"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM usage_log WHERE prompt_chars = -1"), 1);
}

TEST_F(UsageTest, UnknownLaneFailsInTheStoreAndWritesNothing) {
  std::string r = log(R"({"ts":1,"lane":"voice","purpose":"p","prompt_chars":1,"completion_chars":1})");
  // The lane "voice" passes decoding as a plain string and is refused only by the database, hence
  // the sqlite prefix. Only the start of the text is checked.
  EXPECT_EQ(r.rfind("err db: sqlite: ", 0), 0u) << r;
  EXPECT_EQ(count("SELECT count(*) FROM usage_log"), 0);
}

TEST_F(UsageTest, ListedRowsCarryEveryKeyWithNullsForAbsentValues) {
  log_at(7);
  // Optional values that were never sent are listed as null instead of being left out, so a reader
  // can count on every key.
  EXPECT_EQ(out(call("db_list_usage", R"({"sinceMs":0,"limit":10})")),
            R"([{"id":1,"ts":7,"lane":"local","purpose":"chat","provider":null,"model_id":null,"prompt_chars":10,)"
            R"("completion_chars":3,"prompt_tokens":null,"completion_tokens":null,"took_ms":null}])");
}

TEST_F(UsageTest, ListOrderAndLimits) {
  // The four calls get ids 1 to 4 with times 5, 9, 9 and 1. Newest first gives 3 and 2, where the
  // later insert wins the tie, then 1 and 4.
  log_at(5);
  log_at(9);
  log_at(9);
  log_at(1);
  struct Case {
    const char* name;
    int64_t since;
    int64_t limit;
    std::vector<int64_t> ids;
  };
  // SQLite itself reads a negative LIMIT as no limit, so the empty answer for -5 depends on the
  // value being handled before it gets there.
  const Case cases[] = {
      {"newest first, later insert first on equal ts", 0, 1000000, {3, 2, 1, 4}},
      {"since is inclusive", 5, 1000000, {3, 2, 1}},
      {"limit", 0, 2, {3, 2}},
      {"limit 0", 0, 0, {}},
      {"negative limit", 0, -5, {}},
  };
  for (const auto& c : cases) {
    auto j = json_parse(call("db_list_usage", R"({"sinceMs":)" + std::to_string(c.since) + R"(,"limit":)" +
                                                  std::to_string(c.limit) + "}")
                            .json);
    ASSERT_TRUE(j && j->is_array()) << c.name;
    std::vector<int64_t> ids;
    for (const auto& r : *j) ids.push_back(r["id"].get<int64_t>());
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST_F(UsageTest, SummaryWindowAndOrder) {
  // "chat" and "Chat" differ only in case and must stay separate groups.
  log_at(100, "local", "chat");
  log_at(150, "cloud", "cloud ask");
  log_at(160, "local", "Chat");
  log_at(170, "local", "chat");
  log_at(200, "local", "chat");
  struct Case {
    const char* name;
    std::string args;
    std::string reply;
  };
  // The window from 100 to 200 takes in 100 but not 200, so local chat counts the rows at 100 and
  // 170. The other two groups have one request each and follow it, cloud before local. With the
  // end null, the row at 200 counts as well.
  const Case cases[] = {
      {"start counted, end not", R"({"sinceMs":100,"untilMs":200})",
       R"([{"lane":"local","purpose":"chat","requests":2,"prompt_chars":20,"completion_chars":6},)"
       R"({"lane":"cloud","purpose":"cloud ask","requests":1,"prompt_chars":10,"completion_chars":3},)"
       R"({"lane":"local","purpose":"Chat","requests":1,"prompt_chars":10,"completion_chars":3}])"},
      {"no end counts every later row", R"({"sinceMs":170,"untilMs":null})",
       R"([{"lane":"local","purpose":"chat","requests":2,"prompt_chars":20,"completion_chars":6}])"},
      {"end absent", R"({"sinceMs":201})", "[]"},
      {"equal counts: lane, then capital purpose first", R"({"sinceMs":150,"untilMs":170})",
       R"([{"lane":"cloud","purpose":"cloud ask","requests":1,"prompt_chars":10,"completion_chars":3},)"
       R"({"lane":"local","purpose":"Chat","requests":1,"prompt_chars":10,"completion_chars":3}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(out(call("db_usage_summary", c.args)), c.reply) << c.name;
}

TEST(UsageClosedStore, EveryCommandSaysNotInitialized) {
  DbState s;
  // The empty entry is never looked at for its content here; the missing connection decides the
  // answer.
  EXPECT_EQ(app_error_text(db_log_usage(s, {}).error()), "db: db not initialized");
  EXPECT_EQ(app_error_text(db_list_usage(s, 0, 1).error()), "db: db not initialized");
  EXPECT_EQ(app_error_text(db_usage_summary(s, 0, std::nullopt).error()), "db: db not initialized");
}

}  // namespace
}  // namespace korvane::test
