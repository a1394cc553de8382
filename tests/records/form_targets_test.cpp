/*
 * Exercises the commands that save, list and delete form targets, and the migration that moves an
 * older settings row named form_targets into their table. The command tests pass JSON text through
 * the fixture's ok and err, so argument decoding is tested along with the checks behind it. The
 * migration tests plant the settings row by SQL, run the move and its report, and then compare
 * stderr, the action log, the settings row and the table. Every test starts on its own fresh
 * in-memory database, so ids can repeat between tests.
 */
#include <gtest/gtest.h>

#include "records/form_targets.h"
#include "records/form_targets_migration.h"
#include "records_fixture.h"

using namespace korvane;
using korvane::test::RecordsTest;

namespace {

// A record that passes every check, so a test can break one field and know what caused the
// refusal. fields_json is a string that itself holds JSON text, not a nested array.
Json target(const std::string& id, int64_t created = 100) {
  return Json{{"id", id}, {"name", "Invoice form"}, {"app_name", "ledger"}, {"window_title", "New invoice"},
              {"fields_json", R"(["Customer","Amount"])"}, {"created_ms", created}, {"auto_fire", true},
              {"fit_threshold", 3}};
}
std::string save(const Json& t) { return json_dump(Json{{"row", t}}); }

// Several cases break more than one rule, and the reason expected shows which check runs first.
// With a blank title and a threshold of -1 the title is reported; with created_ms 0 and unreadable
// fields_json the missing time is reported. The ideographic space U+3000 counts as blank too.
TEST_F(RecordsTest, FormTargetChecksInOrder) {
  struct Case {
    const char* name;
    // Keys laid over the valid target; whatever is not named here keeps its valid value.
    Json edit;
    // Only the middle of the message: the loop adds the fixed prefix and the "(nothing was saved)"
    // ending.
    std::string reason;
  } cases[] = {
      {"blank id, empty name", Json{{"id", " "}, {"name", ""}, {"app_name", ""}}, "empty id or name"},
      {"title of blanks", Json{{"window_title", " \u3000 "}, {"fit_threshold", -1}},
       "a target needs BOTH window-identity halves (app name + title)"},
      {"threshold before time", Json{{"fit_threshold", -1}, {"created_ms", 0}}, "negative fit threshold"},
      {"no time", Json{{"created_ms", 0}, {"fields_json", "x"}}, "missing created_ms"},
      {"numbers", Json{{"fields_json", "[1,2]"}}, "fields_json is not a JSON string array"},
      {"bare word", Json{{"fields_json", "Customer"}}, "fields_json is not a JSON string array"},
      {"trailing text", Json{{"fields_json", R"(["a"] x)"}}, "fields_json is not a JSON string array"},
      {"object", Json{{"fields_json", R"({"a":"b"})"}}, "fields_json is not a JSON string array"},
      {"empty array", Json{{"fields_json", "[]"}}, "a target needs at least one non-empty writable label"},
      {"one blank label", Json{{"fields_json", R"(["Customer"," "])"}},
       "a target needs at least one non-empty writable label"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one case's edits cannot leak into the next.
    Json t = target("t");
    for (auto& [k, v] : c.edit.items()) t[k] = v;
    EXPECT_EQ(err("db_save_form_target", save(t)), "db: form-target save refused: " + c.reason + " (nothing was saved)")
        << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM form_targets"), 0);
  // Whitespace around the array is accepted, while other text after it was refused above.
  Json spaced = target("t");
  spaced["fields_json"] = " [\"A\"] \n";
  ok("db_save_form_target", save(spaced));
}

// The record has no defaults for absent keys: leaving out auto_fire is a decoding error, raised
// with a different prefix from the refusals of the save itself.
TEST_F(RecordsTest, FormTargetRecordNeedsEveryKey) {
  Json t = target("t");
  t.erase("auto_fire");
  std::string e = err("db_save_form_target", save(t));
  EXPECT_EQ(e.rfind("invalid args `row` for command `db_save_form_target`: ", 0), 0u) << e;
  EXPECT_NE(e.find("struct FormTargetRow"), std::string::npos) << e;
  EXPECT_NE(err("db_save_form_target", R"({"row":5})").find("struct FormTargetRow"), std::string::npos);
  // A Json object holds one value per key, so the second id has to be spliced into the finished
  // text, just before "name".
  std::string dup = save(target("t"));
  dup.insert(dup.find("\"name\""), R"("id":"u",)");
  EXPECT_NE(err("db_save_form_target", dup).find("duplicate field `id`"), std::string::npos);
}

// The list runs by created_ms and then by id: a and b share 50, so a comes first although b was
// saved first. Saving c again replaces its row, and its time going from 10 to 90 moves it from the
// front to the end.
TEST_F(RecordsTest, FormTargetsSaveReplaceListAndDelete) {
  ok("db_save_form_target", save(target("b", 50)));
  ok("db_save_form_target", save(target("a", 50)));
  ok("db_save_form_target", save(target("c", 10)));
  Json moved = target("c", 90);
  moved["auto_fire"] = false;
  ok("db_save_form_target", save(moved));
  Json list = ok("db_list_form_targets");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "a");
  EXPECT_EQ(list[1]["id"], "b");
  // Comparing whole dumps proves that auto_fire and created_ms were both replaced, and that key
  // order survives the round trip.
  EXPECT_EQ(json_dump(list[2]), json_dump(moved));
  ok("db_delete_form_target", R"({"id":"a"})");
  // Deleting an id that is already gone succeeds and returns null.
  EXPECT_TRUE(ok("db_delete_form_target", R"({"id":"a"})").is_null());
  EXPECT_EQ(ok("db_list_form_targets").size(), 2u);
}

class MigrationTest : public RecordsTest {
 protected:
  void legacy(const std::string& value_json) {
    auto st = state->conn->prepare("INSERT INTO settings (key, value_json, updated_at_ms) VALUES ('form_targets', ?1, 1)");
    // Bound as a parameter, so quotes inside the JSON need no SQL escaping.
    st->bind_all(value_json);
    ASSERT_TRUE(st->run());
  }
  // Runs the move and its report as the store's opening does; the report's stderr.
  std::string migrate() {
    ::testing::internal::CaptureStderr();
    form_targets_migration_report(*state->conn, form_targets_migrate_settings_row(*state->conn));
    return ::testing::internal::GetCapturedStderr();
  }
  // Counts only rows whose text matches exactly and whose took_ms and card_id are both NULL, so a
  // result of 1 also proves that those columns were left empty.
  int64_t log_rows(const std::string& classification, const std::string& text) {
    auto st = state->conn->prepare(
        "SELECT COUNT(*) FROM action_log WHERE watcher_id = 'system:migration' AND classification = ?1 AND "
        "action_text = ?2 AND took_ms IS NULL AND card_id IS NULL");
    st->bind_all(classification, text);
    EXPECT_TRUE(*st->step());
    return st->i64(0);
  }
  // The older shape: camelCase keys and labels as a real array. The table uses other names and
  // keeps the labels as JSON text in fields_json.
  static constexpr const char* kValid =
      R"({"id":"t1","name":"Invoice","appName":"ledger","title":"New invoice","labels":["Customer","Amount"],)"
      R"("createdMs":1700000000000,"fitThreshold":2,"autoFire":true})";
};

TEST_F(MigrationTest, NothingToDoWithoutTheRow) {
  EXPECT_EQ(migrate(), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_log"), 0);
}

// The number 5 is no object and {"id":"only"} lacks the other keys, so both are dropped. Drops do
// not hold back the move: the settings row is still deleted, and the log keeps just the counts.
TEST_F(MigrationTest, OneValidAndTwoMalformedTargets) {
  legacy(std::string("[") + kValid + R"(, 5, {"id":"only"}])");
  EXPECT_EQ(migrate(), "[korvane-harness] form_targets settings row migrated to the M4 table: 1 imported, 2 dropped\n");
  EXPECT_EQ(log_rows("form_targets_migration_dropped", "1 form targets migrated, 2 dropped as malformed"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'form_targets'"), 0);
  Json list = ok("db_list_form_targets");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(json_dump(list[0]), R"({"id":"t1","name":"Invoice","app_name":"ledger","window_title":"New invoice",)"
                                R"("fields_json":"[\"Customer\",\"Amount\"]","created_ms":1700000000000,)"
                                R"("auto_fire":true,"fit_threshold":2})");
  EXPECT_EQ(migrate(), "");  // the row is gone: nothing to do the next time
}

// A bad required value drops the whole element: f has a createdMs written as a float, i has a
// label that is a number. A bad optional value only falls back: g's text "7" and "yes" become 0
// and false, and h's threshold, 2^64 - 1, does not fit a signed 64-bit integer and becomes 0.
TEST_F(MigrationTest, ElementsAreReadLeniently) {
  legacy(R"([{"id":"f","name":"n","appName":"a","title":"t","labels":["x"],"createdMs":1.0e3},)"
         R"({"id":"g","name":"n","appName":"a","title":"t","labels":["x"],"createdMs":5,"fitThreshold":"7",)"
         R"("autoFire":"yes"},)"
         R"({"id":"h","name":"n","appName":"a","title":"t","labels":["x"],"createdMs":5,)"
         R"("fitThreshold":18446744073709551615},)"
         R"({"id":"i","name":"n","appName":"a","title":"t","labels":["x",3],"createdMs":5}])");
  EXPECT_EQ(migrate(), "[korvane-harness] form_targets settings row migrated to the M4 table: 2 imported, 2 dropped\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM form_targets WHERE id IN ('g', 'h') AND fit_threshold = 0 AND auto_fire = 0"),
            2);
}

// The table wins over the settings row: t1 keeps created_ms 5 instead of taking 1700000000000, yet
// the element is counted as imported, not dropped.
TEST_F(MigrationTest, AnExistingIdStaysAndStillCountsAsImported) {
  ok("db_save_form_target", save(target("t1", 5)));
  legacy(std::string("[") + kValid + "]");
  EXPECT_EQ(migrate(), "[korvane-harness] form_targets settings row migrated to the M4 table: 1 imported, 0 dropped\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM form_targets WHERE id = 't1' AND created_ms = 5"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_log"), 0);  // nothing dropped: no log row
}

// Valid JSON of the wrong shape is a failure, not a drop. The log row holds the bare message,
// while stderr puts its own prefix before it.
TEST_F(MigrationTest, ARowThatIsNoArrayStaysForInspection) {
  legacy(R"({"id":"t1"})");
  const std::string text =
      "db: form_targets settings row is not a JSON array. Row KEPT for inspection, nothing migrated";
  EXPECT_EQ(migrate(), "[korvane-harness] form_targets settings-row migration FAILED (row kept): " + text + "\n");
  EXPECT_EQ(log_rows("form_targets_migration_failed", text), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'form_targets'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM form_targets"), 0);
}

TEST_F(MigrationTest, AFailingInsertStopsAndKeepsTheRow) {
  legacy(std::string("[") + kValid + R"(, {"id":"t2","name":"n","appName":"a","title":"t","labels":["x"],"createdMs":5}])");
  // Lets t1 in and aborts on t2, so the failure comes midway through the array.
  exec("CREATE TEMP TRIGGER refuse_t2 BEFORE INSERT ON form_targets WHEN NEW.id = 't2' BEGIN SELECT RAISE(ABORT, "
       "'full'); END");
  std::string out = migrate();
  EXPECT_EQ(out, "[korvane-harness] form_targets settings-row migration FAILED (row kept): db: form_targets "
                 "migration insert: full\n");
  // t1 stays in the table after the failure. That is harmless to a retry, because an existing id
  // is left alone and counted, which is why the second run reports 2 imported.
  EXPECT_EQ(count("SELECT COUNT(*) FROM form_targets"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'form_targets'"), 1);
  exec("DROP TRIGGER refuse_t2");
  EXPECT_EQ(migrate(), "[korvane-harness] form_targets settings row migrated to the M4 table: 2 imported, 0 dropped\n");
}

}  // namespace
