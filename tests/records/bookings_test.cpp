/*
 * Checks how bookings are saved, amended and listed by sending commands as JSON text and reading
 * the rows back. A record is built by booking(), wrapped by save() and sent with ok() where its
 * result is needed, or with call() where a refusal is expected. Saving and amending own different
 * columns: a save must leave the reminder, no-show, notes and customer columns alone, and the meta
 * command writes the first three. The customer column is set here by direct SQL. Ids repeat
 * between tests and the counts cover the whole table, so each test needs to start without
 * bookings.
 */
#include <gtest/gtest.h>

#include "records_fixture.h"

using namespace korvane;
using korvane::test::RecordsTest;

namespace {

// The smallest record the tests rely on being accepted. Keys such as reminded, no_show and
// customer_id are left out, so a test that adds one is testing just that key.
Json booking(const std::string& id, const std::string& date, int64_t start) {
  return Json{{"id", id},        {"kind", "booking"}, {"customer", "Ann"}, {"service", "cut"},
              {"date", date},    {"start_min", start}, {"dur", 30},        {"source", nullptr},
              {"status", "pending"}, {"created_ms", 100}};
}
std::string save(const Json& b) { return json_dump(Json{{"booking", b}}); }

TEST_F(RecordsTest, BookingSaveWritesBaseColumnsOnly) {
  Json b = booking("b1", "2025-03-01", 600);
  b["reminded"] = true;
  b["no_show"] = true;
  b["custom_notes"] = "ignored";
  b["customer_id"] = "c9";
  ok("db_save_booking", save(b));
  // The four extra values were accepted but not stored: the new row has the defaults.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bookings WHERE reminded = 0 AND no_show = 0 AND custom_notes IS NULL AND "
                  "customer_id IS NULL"),
            1);
  ok("db_update_booking_meta", R"({"id":"b1","reminded":true,"noShow":true,"customNotes":"VIP"})");
  // All four columns now differ from their defaults, so the second save would show if it reset
  // them.
  exec("UPDATE bookings SET customer_id = 'c1'");
  Json again = booking("b1", "2025-03-02", 540);
  again["created_ms"] = 200;
  again["status"] = "confirmed";
  ok("db_save_booking", save(again));
  // The whole row is compared, so a missing or extra key fails too. Date, start, status and even
  // created_ms come from the second save, the last four values from before it, and the flags
  // return as booleans, not as 0 and 1.
  Json row = ok("db_list_bookings", R"({"fromDate":"2025-03-01","toDate":"2025-04-01"})")[0];
  EXPECT_EQ(json_dump(row), json_dump(Json{{"id", "b1"},
                                           {"kind", "booking"},
                                           {"customer", "Ann"},
                                           {"service", "cut"},
                                           {"date", "2025-03-02"},
                                           {"start_min", 540},
                                           {"dur", 30},
                                           {"source", nullptr},
                                           {"note", nullptr},
                                           {"status", "confirmed"},
                                           {"conversation_id", nullptr},
                                           {"created_ms", 200},
                                           {"reminded", true},
                                           {"no_show", true},
                                           {"custom_notes", "VIP"},
                                           {"customer_id", "c1"}}));
}

TEST_F(RecordsTest, BookingRecordReader) {
  struct Case {
    const char* name;
    Json edit;  // merged over a valid record; null drops the key
    bool accepted;
  } cases[] = {
      {"without reminded and no_show", Json::object(), true},
      {"extra keys ignored", Json{{"colour", 3}}, true},
      {"without kind", Json{{"kind", nullptr}}, false},
      {"without status", Json{{"status", nullptr}}, false},
      {"fractional start", Json{{"start_min", 1.5}}, false},
      {"start out of range", Json{{"start_min", 18446744073709551615ull}}, false},
      {"reminded as 1", Json{{"reminded", 1}}, false},
      {"customer_id as a number", Json{{"customer_id", 5}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for every case (k0, k1 and so on) keeps an accepted record from clashing with a
    // later one.
    Json b = booking("k" + std::to_string(n++), "2025-01-01", 0);
    for (auto& [k, v] : c.edit.items()) {
      if (v.is_null()) b.erase(k);
      else b[k] = v;
    }
    Reply r = call("db_save_booking", save(b));
    EXPECT_EQ(r.ok, c.accepted) << c.name << ": " << r.json;
    if (!c.accepted) {
      // rfind from position 0 is a starts-with test. Only the prefix is fixed; the detail after it
      // differs by case.
      EXPECT_EQ(r.text().rfind("invalid args `booking` for command `db_save_booking`: ", 0), 0u) << r.text();
    }
  }
  // A repeated key is refused.
  EXPECT_FALSE(call("db_save_booking", R"({"booking":{"id":"d","id":"e","kind":"booking","service":"s","date":"d",
      "start_min":0,"dur":1,"status":"pending","created_ms":1}})").ok);
}

TEST_F(RecordsTest, BookingListsAreHalfOpenByTextAndOrdered) {
  ok("db_save_booking", save(booking("late", "2025-03-01", 900)));
  ok("db_save_booking", save(booking("early", "2025-03-01", 480)));
  ok("db_save_booking", save(booking("end", "2025-03-08", 480)));
  ok("db_save_booking", save(booking("odd", "March 3", 0)));  // stored as sent; compares as text
  ok("db_save_booking", save(booking("overlap", "2025-03-01", 480)));
  // late, early and overlap fall inside. "end" lies on toDate, which is excluded, and "odd" sorts
  // after any text that starts with a digit.
  Json week = ok("db_list_bookings", R"({"fromDate":"2025-03-01","toDate":"2025-03-08"})");
  ASSERT_EQ(week.size(), 3u);
  // Start 900 comes after the two at 480. Those two tie, so their order is not checked.
  EXPECT_EQ(week[2]["id"], "late");
  EXPECT_EQ(ok("db_list_bookings", R"({"fromDate":"2025-03-01","toDate":"2025-03-01"})").size(), 0u);
  // "March 3" is not below "M" and is below "N", so plain text bounds find it.
  EXPECT_EQ(ok("db_list_bookings", R"({"fromDate":"M","toDate":"N"})")[0]["id"], "odd");

  exec("UPDATE bookings SET customer_id = 'c1' WHERE id IN ('late', 'early', 'end')");
  // This list runs the other way, latest first: March 8, then March 1 at 900, then at 480. The two
  // bookings without a customer stay out.
  Json mine = ok("db_list_bookings_by_customer", R"({"customerId":"c1"})");
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0]["id"], "end");
  EXPECT_EQ(mine[1]["id"], "late");
  EXPECT_EQ(mine[2]["id"], "early");
  EXPECT_EQ(ok("db_list_bookings_by_customer", R"({"customerId":"nobody"})").size(), 0u);
}

TEST_F(RecordsTest, BookingMetaAlwaysWritesAllThree) {
  ok("db_save_booking", save(booking("b1", "2025-03-01", 600)));
  ok("db_update_booking_meta", R"({"id":"b1","reminded":true,"noShow":false,"customNotes":"note"})");
  // customNotes is left out here, and that clears the earlier "note". A caller has to send the
  // notes again to keep them.
  ok("db_update_booking_meta", R"({"id":"b1","reminded":false,"noShow":true})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM bookings WHERE reminded = 0 AND no_show = 1 AND custom_notes IS NULL"), 1);
  // An unknown id is no error: the command succeeds with null.
  EXPECT_TRUE(ok("db_update_booking_meta", R"({"id":"none","reminded":true,"noShow":true,"customNotes":null})").is_null());
  EXPECT_FALSE(call("db_update_booking_meta", R"({"id":"b1","reminded":1,"noShow":true})").ok);
}

}  // namespace
