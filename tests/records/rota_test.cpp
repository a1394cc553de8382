/*
 * Checks the staff and shift commands of the rota through their command rows, with the rows built
 * as JSON by small helpers. Saving under a known id replaces the row except for its first
 * created_ms, and a person can have only one shift per date. The tests also fix the list orders,
 * the half-open date ranges shared by listing and publishing, and which field types the decoder
 * refuses.
 */
#include <gtest/gtest.h>

#include "records_fixture.h"

using namespace korvane;
using korvane::test::RecordsTest;

namespace {

Json staff(const std::string& id, const std::string& name, const Json& active_to = nullptr) {
  return Json{{"id", id}, {"display_name", name}, {"standing_availability", "0111110"}, {"weekly_hours_target", 40},
              {"note", "n"}, {"active_from", nullptr}, {"active_to", active_to}, {"created_ms", 100}};
}
// Leaves out break_min, note and published_at, so that tests can see what their absence does.
Json shift(const std::string& id, const std::string& who, const std::string& date, int64_t start = 540) {
  return Json{{"id", id}, {"staff_id", who}, {"date", date}, {"start_min", start}, {"dur", 480}, {"created_ms", 100}};
}
std::string save_staff(const Json& s) { return json_dump(Json{{"staff", s}}); }
std::string save_shift(const Json& s) { return json_dump(Json{{"shift", s}}); }

TEST_F(RecordsTest, StaffSaveKeepsTheFirstCreatedMsAndClearsAbsentColumns) {
  ok("db_save_staff", save_staff(staff("s1", "Ann")));
  // Carries only three keys. The nullable columns filled by the first save become null instead of
  // keeping their old values, while created_ms stays 100 and the 999 is ignored.
  Json later = {{"id", "s1"}, {"display_name", "Anne"}, {"created_ms", 999}};
  ok("db_save_staff", save_staff(later));
  Json list = ok("db_list_staff");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(json_dump(list[0]),
            R"({"id":"s1","display_name":"Anne","standing_availability":null,"weekly_hours_target":null,"note":null,)"
            R"("active_from":null,"active_to":null,"created_ms":100})");
}

// Weekly hours must be a JSON integer: 40 passes, while 7.5 and the text "40" are refused, with an
// error that names both the argument and the field.
TEST_F(RecordsTest, StaffRecordReader) {
  struct Case {
    const char* name;
    Json target;
    bool accepted;
  } cases[] = {
      {"whole hours", 40, true},
      {"fractional hours", 7.5, false},
      {"hours as text", "40", false},
  };
  for (const auto& c : cases) {
    Json s = staff("s", "A");
    s["weekly_hours_target"] = c.target;
    Reply r = call("db_save_staff", save_staff(s));
    EXPECT_EQ(r.ok, c.accepted) << c.name << ": " << r.json;
    if (!c.accepted) {
      EXPECT_NE(r.text().find("weekly_hours_target"), std::string::npos) << r.text();
      EXPECT_EQ(r.text().rfind("invalid args `staff` for command `db_save_staff`: ", 0), 0u) << r.text();
    }
  }
  // All the cases use the id "s", so 40 here shows that the refused saves left the accepted row
  // alone.
  EXPECT_EQ(ok("db_list_staff")[0]["weekly_hours_target"], 40);
  Json no_name = staff("s2", "B");
  // A null name is refused, although weekly_hours_target and the other nullable fields may be
  // null.
  no_name["display_name"] = nullptr;
  EXPECT_FALSE(call("db_save_staff", save_staff(no_name)).ok);
}

// Adam has an active_to date and so comes last. The rest sort by byte, where "Z" (0x5A) precedes
// "a" (0x61), putting Zoe before adam; ignoring case would reverse them. Two people may share a
// name.
TEST_F(RecordsTest, StaffListsCurrentPeopleFirstThenByteOrder) {
  EXPECT_EQ(ok("db_list_staff").size(), 0u);
  ok("db_save_staff", save_staff(staff("1", "Adam", "2024-01-01")));
  ok("db_save_staff", save_staff(staff("2", "adam")));
  ok("db_save_staff", save_staff(staff("3", "Zoe")));
  ok("db_save_staff", save_staff(staff("4", "Zoe")));
  std::vector<std::string> names;
  for (auto& s : ok("db_list_staff")) names.push_back(s["display_name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Zoe", "Zoe", "adam", "Adam"}));
}

TEST_F(RecordsTest, OneShiftPerPersonAndDay) {
  ok("db_save_shift", save_shift(shift("sh1", "ann", "2025-03-03")));
  ok("db_save_shift", save_shift(shift("sh2", "ben", "2025-03-03")));  // another person, same day
  ok("db_save_shift", save_shift(shift("sh3", "ann", "2025-03-04")));

  // A new id and another start time do not help: the unique key is the person and the date. The
  // error is SQLite's own, which names the two columns.
  std::string e = err("db_save_shift", save_shift(shift("sh9", "ann", "2025-03-03", 600)));
  EXPECT_EQ(e.rfind("db: sqlite: ", 0), 0u) << e;
  EXPECT_NE(e.find("shifts.staff_id, shifts.date"), std::string::npos) << e;
  // Moving a shift onto a day the person already works fails too.
  EXPECT_FALSE(call("db_save_shift", save_shift(shift("sh3", "ann", "2025-03-03"))).ok);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shifts"), 3);
  // The refused move left sh3 on its old day with its old start.
  EXPECT_EQ(count("SELECT COUNT(*) FROM shifts WHERE id = 'sh3' AND date = '2025-03-04' AND start_min = 540"), 1);
}

TEST_F(RecordsTest, ShiftSaveUnderItsIdReplacesAllButCreatedMs) {
  Json s = shift("sh1", "ann", "2025-03-03");
  // Set only on the first save, so that the second one, which omits both fields, shows them being
  // reset.
  s["published_at"] = 5;
  s["break_min"] = 30;
  ok("db_save_shift", save_shift(s));
  Json edit = shift("sh1", "ann", "2025-03-03", 600);
  edit["created_ms"] = 777;
  ok("db_save_shift", save_shift(edit));  // no break_min, published_at absent
  Json row = ok("db_list_shifts", R"({"fromDate":"2025-03-03","toDate":"2025-03-04"})")[0];
  // The omitted break_min became 0 and published_at became null, so editing a published shift this
  // way makes it unpublished again. created_ms is still 100, not 777.
  EXPECT_EQ(json_dump(row), R"({"id":"sh1","staff_id":"ann","date":"2025-03-03","start_min":600,"dur":480,)"
                            R"("break_min":0,"note":null,"published_at":null,"created_ms":100})");
  // Absent and null differ for break_min: leaving it out means 0, but an explicit null is refused.
  Json null_break = shift("sh2", "ben", "2025-03-03");
  null_break["break_min"] = nullptr;
  EXPECT_FALSE(call("db_save_shift", save_shift(null_break)).ok);
  // No staff row has the id "nobody"; the shift is saved all the same.
  Json odd = shift("sh3", "nobody", "2025-03-03");
  odd["break_min"] = 900;  // more than the shift: stored as sent
  ok("db_save_shift", save_shift(odd));
}

TEST_F(RecordsTest, ShiftRangesPublishingAndDeletion) {
  ok("db_save_shift", save_shift(shift("mon", "ann", "2025-03-03", 600)));
  ok("db_save_shift", save_shift(shift("mon2", "ben", "2025-03-03", 480)));
  ok("db_save_shift", save_shift(shift("next", "ann", "2025-03-10")));
  // fromDate is included and toDate is not, so the shift on the 10th is left out. Within a day the
  // earlier start comes first: mon2 at 480 before mon at 600.
  Json week = ok("db_list_shifts", R"({"fromDate":"2025-03-03","toDate":"2025-03-10"})");
  ASSERT_EQ(week.size(), 2u);
  EXPECT_EQ(week[0]["id"], "mon2");
  // Equal dates make an empty range, not a single day.
  EXPECT_EQ(ok("db_list_shifts", R"({"fromDate":"2025-03-03","toDate":"2025-03-03"})").size(), 0u);

  ok("db_mark_shifts_published", R"({"fromDate":"2025-03-03","toDate":"2025-03-10","atMs":1000})");
  // Publishing again overwrites the earlier time, so both shifts end at 2000, not 1000.
  ok("db_mark_shifts_published", R"({"fromDate":"2025-03-03","toDate":"2025-03-10","atMs":2000})");
  // A reversed range matches no shift and is not an error, so 3000 is never stored.
  ok("db_mark_shifts_published", R"({"fromDate":"2025-03-10","toDate":"2025-03-03","atMs":3000})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM shifts WHERE published_at = 2000"), 2);
  // The shift on the 10th, outside the published range, remains unpublished.
  EXPECT_EQ(count("SELECT COUNT(*) FROM shifts WHERE published_at IS NULL"), 1);
  // atMs must be an integer: text and a fraction are both refused.
  EXPECT_FALSE(call("db_mark_shifts_published", R"({"fromDate":"a","toDate":"b","atMs":"1"})").ok);
  EXPECT_FALSE(call("db_mark_shifts_published", R"({"fromDate":"a","toDate":"b","atMs":1.5})").ok);

  ok("db_delete_shift", R"({"id":"mon"})");
  // Deleting an unknown id succeeds with null, and the count below falls only from 3 to 2.
  EXPECT_TRUE(ok("db_delete_shift", R"({"id":"never"})").is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM shifts"), 2);
}

}  // namespace
