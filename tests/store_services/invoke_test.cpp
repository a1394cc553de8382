// The store services through the real start-up and router (korvane-invoke):
// the store opens, and the commands answer as the interface sees them.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.h"
#include "support/invoke.h"

namespace korvane::test {
namespace {

// Sends a batch of store commands through the router against one temporary data home, then reads
// the printed answers back line by line. Each command yields one line in order, starting with ok
// or err, and later commands see what earlier ones wrote. The second test checks a single call
// that needs a window.
TEST(StoreServicesInvoke, CommandsThroughTheRouter) {
  TempDataHome home;
  auto r = invoke_batch(home.path(), {
      R"(db_save_job {"row":{"key":"k","kind":"sync","payload_json":"{}","created_ms":5}})",
      R"(db_list_jobs {})",
      R"(db_report_error {"source":"ui","kind":"db","message":"m","droppedSinceLast":0,"ts":7})",
      R"(db_count_error_reports {"sinceMs":0})",
      R"(db_list_backups {})",
      R"(db_backup_now {})",
      R"(db_backup_sweep {})",
      R"(db_check_destination {"path":"  "})",
      R"(db_list_usage {"sinceMs":0,"limit":1.5})",
  });
  // The exit code stays 0 even though the last command is refused, since a refusal is an answer
  // and not a failed run.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 9u) << r.out << r.err;
  EXPECT_EQ(out[0], "ok null");
  EXPECT_EQ(out[1], R"(ok [{"key":"k","kind":"sync","payload_json":"{}","created_ms":5}])");
  EXPECT_EQ(out[2], "ok null");
  EXPECT_EQ(out[3], "ok 1");
  EXPECT_EQ(out[4], "ok []");
  // Skips the three characters of "ok " to leave the bare JSON.
  auto entry = json_parse(out[5].substr(3));
  ASSERT_TRUE(entry && entry->is_object()) << out[5];
  std::string file = (*entry)["file"].get<std::string>();
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "backups" / file)) << file;
  // Finding the text at position 0 makes this a prefix test, so the remaining fields of the
  // sweep's reply are left open.
  EXPECT_EQ(out[6].rfind(R"(ok {"outcome":"fresh","file":"",)", 0), 0u) << out[6];
  EXPECT_EQ(out[7], "ok false");
  EXPECT_EQ(out[8], "err invalid args `limit` for command `db_list_usage`: invalid type: floating point `1.5`, expected i64");
}

TEST(StoreServicesInvoke, ChooserWithoutAWindowAnswersNothing) {
  TempDataHome home;
  auto r = invoke(home.path(), "pick_backup_destination", R"({"title":"Where?"})");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A single call prints the bare JSON value, without the "ok " that batch lines carry.
  EXPECT_EQ(r.out, "null\n");
  EXPECT_NE(r.err.find("the chooser cannot be shown"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace korvane::test
