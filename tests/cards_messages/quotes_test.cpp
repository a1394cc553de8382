/*
 * Checks how quotes are recorded, moved between the states sent, accepted and paid, listed, and
 * pruned. Recording is also what triggers pruning: each upsert that goes through cuts the paid
 * quotes to the newest 2000, while setting a state leaves the number of rows alone. The tests
 * write through the store's own calls and read back through the list or a count, except where
 * thousands of paid rows are needed and are inserted directly.
 */
#include "cards/quotes.h"

#include <gtest/gtest.h>

#include "cards_messages/store_fixture.h"

using namespace korvane;
using korvane::test::StoreTest;
using korvane::test::text_of;

namespace {

QuoteRow quote(const std::string& card, const std::string& state, int64_t created,
               std::optional<std::string> amount = "120.00") {
  return QuoteRow{card, "sheet-1", "conv-1", "Ana", std::move(amount), state, created};
}

class Quotes : public StoreTest {
 protected:
  // n paid quotes created at 1000 … 1000+n-1, written directly.
  void seed_paid(int n) {
    // Inserting directly goes around the upsert and its pruning, which is how a test can start
    // with more than 2000 paid rows. One transaction around the loop spares a commit for each row.
    ASSERT_TRUE(db.conn->exec("BEGIN"));
    for (int i = 0; i < n; ++i) {
      auto st = db.conn->prepare(
          "INSERT INTO quotes (card_id, sheet_id, conversation_id, contact, state, created_ms) "
          "VALUES (?1, 's', 'c', 'x', 'paid', ?2)");
      ASSERT_TRUE(st);
      st->bind_all("p" + std::to_string(i), int64_t{1000 + i});
      ASSERT_TRUE(st->run());
    }
    ASSERT_TRUE(db.conn->exec("COMMIT"));
  }
  // Looks the card up in the full listing. The text (none) stands for a card without a row, so a
  // test can tell that apart from an actual state.
  std::string state_of(const std::string& card) {
    auto list = db_list_quotes(db);
    EXPECT_TRUE(list);
    if (list)
      for (const auto& q : *list)
        if (q.card_id == card) return q.state;
    return "(none)";
  }
};

TEST_F(Quotes, RecordingTwiceKeepsTheFirst) {
  ASSERT_TRUE(db_upsert_quote(db, quote("card-1", "sent", 10)));
  // The second save succeeds but changes nothing, not even the state or the amount. A new state
  // has to go through db_set_quote_state.
  ASSERT_TRUE(db_upsert_quote(db, quote("card-1", "paid", 20, "999.00")));
  auto list = db_list_quotes(db);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].state, "sent");
  EXPECT_EQ((*list)[0].amount_canon, "120.00");
  EXPECT_EQ((*list)[0].created_ms, 10);
}

TEST_F(Quotes, StateRefusals) {
  ASSERT_TRUE(db_upsert_quote(db, quote("card-1", "sent", 10)));
  // States must match exactly, with no trimming or change of case, and the refusal quotes the text
  // as it was given. Both ways of writing a state are tried, and neither leaves a trace.
  for (const std::string bad : {"Paid", " paid", "", "PAID", "paid "}) {
    SCOPED_TRACE(bad);
    const std::string want = "db: quote state '" + bad + "' refused. Must be one of sent/accepted/paid";
    auto set = db_set_quote_state(db, "card-1", bad);
    ASSERT_FALSE(set);
    EXPECT_EQ(text_of(set.error()), want);
    EXPECT_EQ(state_of("card-1"), "sent");
    auto up = db_upsert_quote(db, quote("card-2", bad, 10));
    ASSERT_FALSE(up);
    EXPECT_EQ(text_of(up.error()), want);
    EXPECT_EQ(state_of("card-2"), "(none)");
  }
}

TEST_F(Quotes, SetStateMovesFreelyAndNeedsARow) {
  ASSERT_TRUE(db_upsert_quote(db, quote("card-1", "sent", 10)));
  // Going back from paid to sent is allowed, and setting the state a quote already has counts as
  // success.
  for (const char* s : {"paid", "sent", "sent", "accepted"}) {
    ASSERT_TRUE(db_set_quote_state(db, "card-1", s)) << s;
    EXPECT_EQ(state_of("card-1"), s);
  }
  auto r = db_set_quote_state(db, "card-9", "paid");
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "db: no quote row for card 'card-9'. State not written");
}

TEST_F(Quotes, UpsertKeepsTheNewest2000Paid) {
  seed_paid(2001);
  // The seeded quotes run from p0, created at 1000, to p2000, created at 3000. This upsert stores
  // an unpaid quote, yet it still prunes the paid ones from 2001 to 2000.
  ASSERT_TRUE(db_upsert_quote(db, quote("open-1", "sent", 1)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM quotes WHERE state = 'paid'"), 2000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM quotes WHERE card_id = 'p0'"), 0);  // the oldest went
  EXPECT_EQ(count("SELECT COUNT(*) FROM quotes WHERE card_id = 'open-1'"), 1);

  // A paid quote older than 2000 others goes with its own upsert.
  ASSERT_TRUE(db_upsert_quote(db, quote("old-paid", "paid", 5)));
  // Created at 5, it is the oldest of 2001 paid quotes and is removed by the call that stored it,
  // which still reports success.
  EXPECT_EQ(count("SELECT COUNT(*) FROM quotes WHERE card_id = 'old-paid'"), 0);

  // Marking paid does not prune; the next upsert does, and quotes in other
  // states are never pruned however old.
  ASSERT_TRUE(db_set_quote_state(db, "open-1", "paid"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM quotes WHERE state = 'paid'"), 2001);
  ASSERT_TRUE(db_upsert_quote(db, quote("open-2", "accepted", 0)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM quotes WHERE state = 'paid'"), 2000);
  // Age is taken from created_ms and not from when the quote was paid. With a creation time of 1,
  // open-1 is now the oldest paid quote and goes first.
  EXPECT_EQ(count("SELECT COUNT(*) FROM quotes WHERE card_id = 'open-1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM quotes WHERE card_id = 'open-2'"), 1);
}

TEST_F(Quotes, ListOrderAndAbsentAmount) {
  ASSERT_TRUE(db_upsert_quote(db, quote("b", "sent", 10, std::nullopt)));
  ASSERT_TRUE(db_upsert_quote(db, quote("a", "sent", 10)));
  ASSERT_TRUE(db_upsert_quote(db, quote("c", "sent", 20)));
  auto list = db_list_quotes(db);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // The newest comes first, and equal times are ordered by card_id. Since b was stored before a,
  // insertion order would have put b ahead.
  EXPECT_EQ((*list)[0].card_id, "c");
  EXPECT_EQ((*list)[1].card_id, "a");
  EXPECT_EQ((*list)[2].card_id, "b");
  EXPECT_EQ((*list)[2].amount_canon, std::nullopt);
  Json j = (*list)[2];
  EXPECT_EQ(json_dump(j),
            R"({"card_id":"b","sheet_id":"sheet-1","conversation_id":"conv-1","contact":"Ana","amount_canon":null,)"
            R"("state":"sent","created_ms":10})");
}

TEST(QuoteRecord, ReadRules) {
  std::string err;
  QuoteRow q;
  // An amount that is left out reads as absent and is no error. One that is present must be a
  // string, so the number 5 is refused further down.
  ASSERT_TRUE(read_record(Json::parse(R"({"card_id":"c","sheet_id":"s","conversation_id":"v","contact":"n",
      "state":"sent","created_ms":1})"),
                          q, err))
      << err;
  EXPECT_EQ(q.amount_canon, std::nullopt);
  EXPECT_FALSE(read_record(Json::parse("7"), q, err));
  EXPECT_EQ(err, "invalid type: integer `7`, expected struct QuoteRow");
  EXPECT_FALSE(read_record(Json::parse(R"({"card_id":"c","sheet_id":"s","conversation_id":"v","contact":"n",
      "amount_canon":5,"state":"sent","created_ms":1})"),
                           q, err));
  EXPECT_EQ(err, "invalid type: integer `5`, expected a string");
}

TEST(QuotesClosedStore, FailsNotInitialized) {
  DbState closed;
  // The state Paid is invalid as well, so this error shows that the connection is checked before
  // the state.
  EXPECT_EQ(text_of(db_upsert_quote(closed, quote("a", "Paid", 1)).error()), "db: db not initialized");
  EXPECT_EQ(text_of(db_list_quotes(closed).error()), "db: db not initialized");
}

}  // namespace
