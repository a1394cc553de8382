/*
 * Checks that forgetting a customer deletes the rows that hang on them in one transaction and
 * answers with the number of rows deleted. Tests seed two customers and their records with plain
 * SQL, run the forget command, then compare its reply with row counts taken before and after. A
 * success also leaves one action log row, one ledger event and a bare mark for each of the
 * customer's conversations, none of which count as deleted rows. A refused or failed forget leaves
 * no log row and no event.
 */
#include <gtest/gtest.h>

#include "records_fixture.h"

using namespace korvane;
using korvane::test::RecordsTest;

namespace {

// Customers a and b are both present in each test: a is usually the one forgotten, and b shows
// what has to survive.
class ForgetTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    exec("INSERT INTO customers VALUES ('a', 'Ann', 1, NULL), ('b', 'Ben', 2, NULL)");
  }
  // A conversation linked to customer (or none) with one message, draft
  // origin, correction and quote, whose card is cardN.
  void add_conversation(const std::string& id, const std::string& customer) {
    // The value is spliced into the SQL as a quoted literal or as NULL, so ids passed here must
    // not contain a single quote.
    std::string c = customer.empty() ? "NULL" : "'" + customer + "'";
    exec("INSERT INTO conversations (id, source_label, contact_label, last_msg_ms, created_ms, customer_id) VALUES "
         "('" + id + "', 'wa', 'x', 1, 1, " + c + ")");
    exec("INSERT INTO messages (id, conversation_id, direction, text, ts) VALUES ('m" + id + "', '" + id +
         "', 'in', 'hi', 1)");
    exec("INSERT INTO send_draft_origins VALUES ('" + id + "', 'draft', 1)");
    exec("INSERT INTO corrections (lane, capability, conversation_id, draft_text, final_text, created_ms) VALUES "
         "('send', 'reply', '" + id + "', 'd', 'f', 1)");
    exec("INSERT INTO cards (id, kind, title, source_kind, source_ref, status, hash, ts) VALUES ('card" + id +
         "', 'quote', 't', 'chat', 'r', 'open', 'h', 1)");
    exec("INSERT INTO quotes (card_id, sheet_id, conversation_id, contact, created_ms) VALUES ('card" + id +
         "', 's', '" + id + "', 'x', 1)");
  }
  // Sums the twelve tables that the cascade may delete from, so the drop in this sum must equal
  // the number the command replies. Cards are left out because they outlive their quotes, and
  // action_log because a forget adds to it. A new table that joins the cascade has to be added
  // here too.
  int64_t all_rows() {
    return count(
        "SELECT (SELECT COUNT(*) FROM customers) + (SELECT COUNT(*) FROM customer_aliases) + (SELECT COUNT(*) FROM "
        "customer_merge_declines) + (SELECT COUNT(*) FROM conversations) + (SELECT COUNT(*) FROM messages) + (SELECT "
        "COUNT(*) FROM send_draft_origins) + (SELECT COUNT(*) FROM corrections) + (SELECT COUNT(*) FROM quotes) + "
        "(SELECT COUNT(*) FROM bookings) + (SELECT COUNT(*) FROM file_chunks) + (SELECT COUNT(*) FROM hard_facts) + "
        "(SELECT COUNT(*) FROM long_term_facts)");
  }
  int64_t log_rows() { return count("SELECT COUNT(*) FROM action_log"); }
};

TEST_F(ForgetTest, ACustomerWithOneAliasCountsTwoAndLeavesOneLogRowAndOneEvent) {
  exec("INSERT INTO customer_aliases VALUES ('al1', 'a', 'phone', '1', NULL, 's', 1)");
  // One customer row and one alias row make 2.
  EXPECT_EQ(ok("db_forget_customer", R"({"id":"a"})"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_log WHERE watcher_id = 'spine:forget' AND classification = "
                  "'customer_forget_cascade' AND action_text = '2 rows' AND took_ms = 0 AND card_id IS NULL AND "
                  "repeat_count = 1 AND ts > 0"),
            1);
  EXPECT_EQ(log_rows(), 1);
  // This has to be an assertion that stops the test, since the next lines index the first event
  // and would read past the end of an empty list.
  ASSERT_EQ(events_named("ledger-appended"), 1u);
  EXPECT_EQ(sink.events()[0].second["classification"], "customer_forget_cascade");
  EXPECT_TRUE(sink.events()[0].second["card_id"].is_null());
  // The plural also for one row.
  EXPECT_EQ(ok("db_forget_customer", R"({"id":"b"})"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_log WHERE action_text = '1 rows'"), 1);
}

TEST_F(ForgetTest, TheCascadeTakesEverythingOfTheCustomerAndNothingElse) {
  // Two tombstones point at a. They are deleted along with their winner, which gives the 3
  // customer rows in the total below.
  exec("INSERT INTO customers VALUES ('t1', 'Old', 3, 'a'), ('t2', 'Older', 4, 'a')");
  exec("INSERT INTO customer_aliases VALUES ('al1', 'a', 'phone', '1', NULL, 's', 1), ('al2', 'a', 'name', 'ann', "
       "NULL, 's', 1), ('al3', 'b', 'phone', '2', NULL, 's', 1)");
  // The first two pairs name a, once in each column, so both columns must be searched. The other
  // two name a tombstone or an unrelated id and remain.
  exec("INSERT INTO customer_merge_declines VALUES ('a', 'b', 1), ('0', 'a', 1), ('b', 't1', 1), ('b', 'z', 1)");
  add_conversation("c1", "a");
  add_conversation("c2", "b");
  // A conversation without a customer must survive, which guards against a delete that also
  // matches NULL links.
  add_conversation("c3", "");
  add_linked("1", "a");
  add_linked("2", "b");
  int64_t before = all_rows();
  // 3 customer rows, 2 aliases, 2 declines, 5 rows of one conversation, 4 linked records.
  EXPECT_EQ(ok("db_forget_customer", R"({"id":"a"})"), 16);
  // Comparing the real drop with the reply catches both a row deleted without being counted and a
  // row counted without being deleted.
  EXPECT_EQ(all_rows(), before - 16);
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE id IN ('c2', 'c3')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM quotes"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cards"), 3);  // the quotes' cards stay
  EXPECT_EQ(count("SELECT COUNT(*) FROM customer_merge_declines"), 2);  // those naming only a tombstone stay
  EXPECT_EQ(count("SELECT COUNT(*) FROM bookings WHERE customer_id = 'b'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_log WHERE action_text = '16 rows'"), 1);
}

// The chat app still lists a forgotten customer's chat and the mailbox still
// holds their mail: their conversations are remembered, by id and the chat id
// behind them and nothing else, so the watches do not meet them again as new.
TEST_F(ForgetTest, TheCustomersConversationsAreRememberedWithoutContent) {
  add_conversation("c1", "a");
  add_conversation("c2", "b");
  add_conversation("c3", "a");
  // Only c1 gets a chat id, so the list has to show it for c1 and null for c3.
  exec("UPDATE conversations SET chat_id = '6591112222@c.us' WHERE id = 'c1'");
  EXPECT_EQ(ok("db_list_forgotten_conversations", "{}"), Json::array());
  ok("db_forget_customer", R"({"id":"a"})");
  Json got = ok("db_list_forgotten_conversations", "{}");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["id"], "c1");
  EXPECT_EQ(got[0]["chat_id"], "6591112222@c.us");
  EXPECT_EQ(got[1]["id"], "c3");
  EXPECT_TRUE(got[1]["chat_id"].is_null());
  EXPECT_GT(got[0]["forgotten_ms"].get<int64_t>(), 0);
  // Exactly three keys: id, chat_id and forgotten_ms. Adding a field that carries a name or text
  // would break this on purpose.
  EXPECT_EQ(got[0].size(), 3u);
  // The marks are no deleted rows: a conversation with its four hanging rows and the customer.
  EXPECT_EQ(ok("db_forget_customer", R"({"id":"b"})"), 6);
  // The marks of both forgets add up: c1 and c3 from the first, c2 from the second.
  EXPECT_EQ(ok("db_list_forgotten_conversations", "{}").size(), 3u);
}

// A forget aimed at the tombstone t1 does not follow merged_into. It removes t1 and the one
// decline naming it, 2 rows, while the winner a keeps its alias and linked records.
TEST_F(ForgetTest, ForgettingATombstoneTakesOnlyItsRowAndItsDeclines) {
  exec("INSERT INTO customers VALUES ('t1', 'Old', 3, 'a')");
  exec("INSERT INTO customer_aliases VALUES ('al1', 'a', 'phone', '1', NULL, 's', 1)");
  exec("INSERT INTO customer_merge_declines VALUES ('b', 't1', 1)");
  add_linked("1", "a");
  EXPECT_EQ(ok("db_forget_customer", R"({"id":"t1"})"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bookings"), 1);
}

// The second forget of a is refused like an id that never existed. One log row and one event at
// the end belong to the single success in between.
TEST_F(ForgetTest, AnUnknownIdIsRefusedWithoutALogRow) {
  EXPECT_EQ(err("db_forget_customer", R"({"id":"zz"})"), "db: forget refused: no such customer");
  ok("db_forget_customer", R"({"id":"a"})");
  EXPECT_EQ(err("db_forget_customer", R"({"id":"a"})"), "db: forget refused: no such customer");
  EXPECT_EQ(log_rows(), 1);
  EXPECT_EQ(events_named("ledger-appended"), 1u);
}

TEST_F(ForgetTest, AFailingDeleteRollsBackTheWholeCascade) {
  exec("INSERT INTO customer_aliases VALUES ('al1', 'a', 'phone', '1', NULL, 's', 1)");
  add_conversation("c1", "a");
  add_linked("1", "a");
  // The last delete fails after every other one has run.
  exec("CREATE TEMP TRIGGER refuse_forget BEFORE DELETE ON customers BEGIN SELECT RAISE(ABORT, 'disk says no'); "
       "END");
  // Taken after the trigger is in place, so the comparison below covers just the failed command.
  int64_t before = all_rows();
  EXPECT_EQ(err("db_forget_customer", R"({"id":"a"})"), "db: sqlite: disk says no");
  EXPECT_EQ(all_rows(), before);
  // The log row and the event must not outlive the rollback, or the ledger would report a deletion
  // that did not happen.
  EXPECT_EQ(log_rows(), 0);
  EXPECT_EQ(events_named("ledger-appended"), 0u);
  exec("DROP TRIGGER refuse_forget");
  // With the trigger gone the same call removes 1 customer, 1 alias, 5 conversation rows and 4
  // linked records, 11 in all, so the failed attempt had left the whole set in place.
  EXPECT_EQ(ok("db_forget_customer", R"({"id":"a"})"), 11);
}

}  // namespace
