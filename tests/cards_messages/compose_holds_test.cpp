/*
 * Checks two small per-key tables against a real store: compose holds, keyed by app and contact,
 * and draft origins, keyed by conversation. Tests on the fixture write through the command
 * functions and read back through the list or get function, with one direct query for a column the
 * getter doesn't return. The closed-store tests use a bare DbState instead and expect the same
 * error from each function.
 */
#include "cards/compose_holds.h"

#include <gtest/gtest.h>

#include "cards/draft_origins.h"
#include "cards_messages/store_fixture.h"

using namespace korvane;
using korvane::test::StoreTest;
using korvane::test::text_of;

namespace {

using ComposeHolds = StoreTest;
using DraftOrigins = StoreTest;

// Flattens the holds to tuples and sorts them, so the tests don't depend on the order the list
// function returns. A failed read is reported and yields an empty list.
std::vector<std::tuple<std::string, std::string, int64_t>> holds(DbState& db) {
  auto r = db_list_compose_holds(db);
  EXPECT_TRUE(r);
  std::vector<std::tuple<std::string, std::string, int64_t>> out;
  if (r)
    for (const auto& h : *r) out.emplace_back(h.app, h.contact_key, h.set_ms);
  std::sort(out.begin(), out.end());
  return out;
}

// The second set for the same pair moves the time from 100 to 200 and adds no row; the same
// contact in another app is a separate hold.
TEST_F(ComposeHolds, SetReplacesPerAppAndContact) {
  EXPECT_TRUE(holds(db).empty());
  ASSERT_TRUE(db_set_compose_hold(db, "whatsapp", "ana", 100));
  ASSERT_TRUE(db_set_compose_hold(db, "whatsapp", "ana", 200));
  ASSERT_TRUE(db_set_compose_hold(db, "telegram", "ana", 150));
  using H = std::tuple<std::string, std::string, int64_t>;
  EXPECT_EQ(holds(db), (std::vector<H>{{"telegram", "ana", 150}, {"whatsapp", "ana", 200}}));
}

TEST_F(ComposeHolds, DeletesPlainAndCompared) {
  using H = std::tuple<std::string, std::string, int64_t>;
  ASSERT_TRUE(db_set_compose_hold(db, "whatsapp", "ana", 200));
  ASSERT_TRUE(db_set_compose_hold(db, "whatsapp", "bo", 300));
  // A hold set again since it was read survives the compare-and-delete.
  EXPECT_TRUE(db_delete_compose_hold_at(db, "whatsapp", "ana", 100));
  EXPECT_EQ(holds(db).size(), 2u);
  EXPECT_TRUE(db_delete_compose_hold_at(db, "whatsapp", "ana", 200));
  EXPECT_EQ(holds(db), (std::vector<H>{{"whatsapp", "bo", 300}}));
  EXPECT_TRUE(db_delete_compose_hold(db, "whatsapp", "bo"));
  // Deleting a hold that doesn't exist succeeds.
  EXPECT_TRUE(db_delete_compose_hold(db, "whatsapp", "nobody"));
  EXPECT_TRUE(holds(db).empty());
}

TEST(ComposeHoldsClosedStore, FailsNotInitialized) {
  // Never opened, so it has no connection.
  DbState closed;
  EXPECT_EQ(text_of(db_set_compose_hold(closed, "a", "b", 1).error()), "db: db not initialized");
  EXPECT_EQ(text_of(db_list_compose_holds(closed).error()), "db: db not initialized");
  EXPECT_EQ(text_of(db_delete_compose_hold(closed, "a", "b").error()), "db: db not initialized");
  EXPECT_EQ(text_of(db_delete_compose_hold_at(closed, "a", "b", 1).error()), "db: db not initialized");
}

TEST_F(DraftOrigins, StampRules) {
  // Tells a failed read, which is reported, from a conversation without a stamp, which is a
  // successful empty result.
  auto get = [&](const std::string& id) {
    auto r = db_get_draft_origin(db, id);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  };
  EXPECT_EQ(get("c1"), std::nullopt);  // never stamped
  ASSERT_TRUE(db_stamp_draft_origin(db, "c1", "  Hello there \n", 10));
  EXPECT_EQ(get("c1"), "  Hello there \n");  // white space kept as given

  struct Case {
    const char* name;
    std::string text;
    std::string after;
  };
  // The cases build on each other: the first three must leave the text stamped above, and the last
  // replaces it.
  const Case cases[] = {
      {"blanks, tabs and line breaks write nothing", " \t\r\n ", "  Hello there \n"},
      {"empty writes nothing", "", "  Hello there \n"},
      {"Unicode white space writes nothing", "\u00a0\u2003\u3000", "  Hello there \n"},
      {"a new text replaces the stamp", "Second draft", "Second draft"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_stamp_draft_origin(db, "c1", c.text, 20));
    EXPECT_EQ(get("c1"), c.after);
  }
  // The time moves with the text, from 10 to 20.
  EXPECT_EQ(count("SELECT stamped_ms FROM send_draft_origins WHERE conversation_id = 'c1'"), 20);
}

TEST(DraftOriginsClosedStore, FailsNotInitialized) {
  DbState closed;
  EXPECT_EQ(text_of(db_stamp_draft_origin(closed, "c", "t", 1).error()), "db: db not initialized");
  EXPECT_EQ(text_of(db_get_draft_origin(closed, "c").error()), "db: db not initialized");
}

}  // namespace
