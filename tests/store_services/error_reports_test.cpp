// Error reports: the 500-character cut, the clamp of the list, the count that
// leaves out practice runs, the prune boundary and the start-up report.
#include "store/error_reports.h"

#include "common/utf8.h"
#include "store_fixture.h"

namespace korvane::test {
namespace {

// Runs the error-report store both through direct calls on the shared state and through the JSON
// command rows, where the exact reply text is compared. Each fixture test starts from a fresh,
// migrated store that SetUp opens. Rows go in with a time chosen by the test, and the newest is
// read back, so the order of the times decides which row is seen. The last test leaves the fixture
// out and uses a state that never got a connection.
class ErrorReportsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
  }
  void report(const std::string& source, int64_t ts, const std::string& message = "m") {
    ASSERT_TRUE(db_report_error(*state, source, "db", message, 0, ts));
  }
  // Gives the message of the row with the highest ts. A failed read and an empty table both give
  // an empty string, so either shows up as a mismatch in the caller.
  std::string stored_message() {
    auto rows = db_recent_error_reports(*state, 1);
    return rows && !rows->empty() ? rows->front().message : "";
  }
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(ErrorReportsTest, MessageIsCutTo500CharactersNeverMidCharacter) {
  struct Case {
    const char* name;
    std::string message;
    std::string stored;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
  // The limit counts characters, not bytes: 500 emoji are 2000 bytes and stay whole. In the
  // astride case the first emoji is character 500 and is kept with all four bytes, while the
  // second is character 501 and goes.
  const Case cases[] = {
      {"600 ASCII", repeat("a", 600), repeat("a", 500)},
      {"500 emoji kept whole", repeat(emoji, 500), repeat(emoji, 500)},
      {"501 emoji", repeat(emoji, 501), repeat(emoji, 500)},
      {"emoji astride the cut", repeat("a", 499) + emoji + emoji, repeat("a", 499) + emoji},
      {"short", "short", "short"},
  };
  // The time rises with each case because stored_message reads only the newest row; equal times
  // would leave it open which case is compared.
  int64_t ts = 1;
  for (const auto& c : cases) {
    report("ui", ts++, c.message);
    EXPECT_EQ(stored_message(), c.stored) << c.name;
    EXPECT_TRUE(utf8_valid(stored_message())) << c.name;
  }
}

TEST_F(ErrorReportsTest, ValuesAreStoredUnchanged) {
  // An unknown kind, a negative drop count and a time of 0 all pass through as given. Arguments
  // use droppedSinceLast, while listed rows use dropped_since_last.
  EXPECT_EQ(out(call("db_report_error",
                     R"({"source":"Src","kind":"weird","message":"x","droppedSinceLast":-4,"ts":0})")),
            "null");
  EXPECT_EQ(out(call("db_recent_error_reports", R"({"limit":5})")),
            R"([{"source":"Src","kind":"weird","message":"x","dropped_since_last":-4,"ts":0}])");
}

TEST_F(ErrorReportsTest, ArgumentsAreStrict) {
  const std::string bad = "err invalid args `ts` for command `db_report_error`: ";
  EXPECT_EQ(out(call("db_report_error", R"({"source":"s","kind":"k","message":"m","droppedSinceLast":0,"ts":1.5})")),
            bad + "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(out(call("db_report_error", R"({"source":"s","kind":"k","message":"m","droppedSinceLast":0})")),
            bad + "command db_report_error missing required key ts");
  EXPECT_EQ(count("SELECT count(*) FROM error_reports"), 0);
}

TEST_F(ErrorReportsTest, RecentListLimitIsClampedTo1Through500) {
  // Times 0 to 500 make 501 rows, one more than the cap, so a limit of 10000 must return 500 rows
  // and leave one out.
  for (int i = 0; i < 501; ++i) report("ui", i);
  struct Case {
    int64_t limit;
    size_t rows;
  };
  for (const Case& c : {Case{0, 1}, Case{-3, 1}, Case{7, 7}, Case{10000, 500}}) {
    auto j = json_parse(call("db_recent_error_reports", R"({"limit":)" + std::to_string(c.limit) + "}").json);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->size(), c.rows) << c.limit;
    // Holds for the one-row answers too: the clamp trims the old end of the list, so the row with
    // ts 500 stays first.
    EXPECT_EQ((*j)[0]["ts"], 500) << "newest first";
  }
}

TEST_F(ErrorReportsTest, CountLeavesOutPracticeOnly) {
  report("practice", 10);
  report("Practice", 10);
  report("ui", 9);
  report("ui", 11);
  // From 10 on, "Practice" at 10 and ui at 11 count, giving 2. The match on practice is
  // case-sensitive, and the start is inclusive. From 0 the ui row at 9 joins them, giving 3.
  EXPECT_EQ(out(call("db_count_error_reports", R"({"sinceMs":10})")), "2");
  EXPECT_EQ(out(call("db_count_error_reports", R"({"sinceMs":0})")), "3");
  EXPECT_EQ(count("SELECT count(*) FROM error_reports WHERE source = 'practice'"), 1) << "listed, just not counted";
}

TEST_F(ErrorReportsTest, PruneKeepsTheBoundary) {
  report("ui", 5);
  report("ui", 10);
  // Only rows with ts below 10 go, so the row at 5 is deleted and the one at 10 stays. The
  // repeated call then finds nothing and answers 0.
  EXPECT_EQ(out(call("db_prune_error_reports", R"({"beforeTs":10})")), "1");
  EXPECT_EQ(out(call("db_prune_error_reports", R"({"beforeTs":10})")), "0");
  EXPECT_EQ(count("SELECT count(*) FROM error_reports WHERE ts = 10"), 1);
}

TEST_F(ErrorReportsTest, BootReportNamesTheComposeHoldFailure) {
  error_report_boot_compose_hold(*state, AppError::web("chats: no such table"));
  auto rows = db_recent_error_reports(*state, 1);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->front().source, "boot");
  // The kind is taken from the error itself, and the message is a fixed prefix followed by the
  // error's full text, which is why "web" appears in both.
  EXPECT_EQ(rows->front().kind, "web");
  EXPECT_EQ(rows->front().message, "compose-hold rehydrate failed: web: chats: no such table");
  EXPECT_EQ(rows->front().dropped_since_last, 0);
  EXPECT_GT(rows->front().ts, 0);
}

TEST(ErrorReportsClosedStore, EveryCommandSaysNotInitialized) {
  DbState s;
  EXPECT_EQ(app_error_text(db_report_error(s, "s", "k", "m", 0, 0).error()), "db: db not initialized");
  EXPECT_EQ(app_error_text(db_recent_error_reports(s, 1).error()), "db: db not initialized");
  EXPECT_EQ(app_error_text(db_count_error_reports(s, 0).error()), "db: db not initialized");
  EXPECT_EQ(app_error_text(db_prune_error_reports(s, 0).error()), "db: db not initialized");
  error_report_boot_compose_hold(s, AppError::web("x"));  // lost without a trace, no crash
}

}  // namespace
}  // namespace korvane::test
