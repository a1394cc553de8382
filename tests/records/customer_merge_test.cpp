/*
 * Covers merging two customers, linking single records to a customer, and remembering pairs that
 * were declined for merging. A merge moves the loser's links and aliases to the winner and keeps
 * the loser as a tombstone whose merged_into names the winner. Linking obeys that state: a
 * tombstone takes no links, and a record that already has an owner changes hands only with replace
 * set. Tests seed rows by SQL, call the commands with JSON, and read the tables back to see both
 * what moved and what stayed.
 */
#include <gtest/gtest.h>

#include "records_fixture.h"

using namespace korvane;
using korvane::test::RecordsTest;

namespace {

// The three customers start unmerged, and three are needed so that a chain of two merges can be
// built.
class MergeTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    exec("INSERT INTO customers VALUES ('a', 'Ann', 1, NULL), ('b', 'Ben', 2, NULL), ('c', 'Cy', 3, NULL)");
  }
  // One record of each linkable kind, linked to customer (or to none when empty).
  void add_records(const std::string& suffix, const std::string& customer) {
    // An empty customer must become SQL NULL and not an empty string, because the merge test
    // counts unlinked conversations with IS NULL.
    std::string c = customer.empty() ? "NULL" : "'" + customer + "'";
    exec("INSERT INTO conversations (id, source_label, contact_label, last_msg_ms, created_ms, customer_id) VALUES "
         "('conv" + suffix + "', 'wa', 'x', 1, 1, " + c + ")");
    add_linked(suffix, customer);
  }
  // Adds up the links in all five linkable tables. Facts keep theirs in subject_customer_id and
  // the other three in customer_id. One add_records call for a customer therefore adds 5 to that
  // customer's sum.
  int64_t linked_to(const std::string& customer) {
    std::string w = " = '" + customer + "'";
    return count("SELECT (SELECT COUNT(*) FROM conversations WHERE customer_id" + w +
                 ") + (SELECT COUNT(*) FROM bookings WHERE customer_id" + w +
                 ") + (SELECT COUNT(*) FROM file_chunks WHERE customer_id" + w +
                 ") + (SELECT COUNT(*) FROM hard_facts WHERE subject_customer_id" + w +
                 ") + (SELECT COUNT(*) FROM long_term_facts WHERE subject_customer_id" + w + ")");
  }
  // Gives the winner's id for a tombstone and '-' for a live customer. The row has to exist, since
  // a step that finds none fails the expectation.
  std::string merged_into(const std::string& id) {
    auto st = state->conn->prepare("SELECT COALESCE(merged_into, '-') FROM customers WHERE id = ?1");
    st->bind_all(id);
    EXPECT_TRUE(*st->step());
    return st->text(0);
  }
  // The winner comes first. Swapping the arguments swaps which customer becomes the tombstone.
  static std::string merge(const std::string& w, const std::string& l) {
    return json_dump(Json{{"winner", w}, {"loser", l}});
  }
};

TEST_F(MergeTest, MergeMovesLinksAndAliasesAndLeavesATombstone) {
  add_records("1", "b");
  add_records("2", "a");
  add_records("3", "");
  exec("INSERT INTO customer_aliases VALUES ('al1', 'b', 'phone', '1', NULL, 's', 1), ('al2', 'a', 'phone', '2', "
       "NULL, 's', 1)");
  EXPECT_TRUE(ok("db_merge_customers", merge("a", "b")).is_null());
  // Five records that a already had plus five moved from b.
  EXPECT_EQ(linked_to("a"), 10);
  EXPECT_EQ(linked_to("b"), 0);
  // The unlinked conversation stays unlinked, so the merge touches only rows that named the loser.
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE customer_id IS NULL"), 1);
  EXPECT_EQ(ok("db_list_customer_aliases", R"({"customerId":"a"})").size(), 2u);
  EXPECT_EQ(merged_into("b"), "a");
  // Asking for the loser's id now answers with the winner's record, so ids held elsewhere keep
  // working after a merge.
  EXPECT_EQ(ok("db_get_customer", R"({"id":"b"})")["id"], "a");
  // The winner's own row is untouched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE id = 'a' AND display_name = 'Ann' AND created_ms = 1 AND "
                  "merged_into IS NULL"),
            1);
}

// First a goes into b, then b into c. The second merge must also repoint a from b to c. Otherwise
// a would name a tombstone, and a lookup that follows a single step would end at a merged
// customer.
TEST_F(MergeTest, AChainLeavesEveryTombstoneNamingTheLastWinner) {
  ok("db_merge_customers", merge("b", "a"));
  ok("db_merge_customers", merge("c", "b"));
  EXPECT_EQ(merged_into("a"), "c");
  EXPECT_EQ(merged_into("b"), "c");
  EXPECT_EQ(merged_into("c"), "-");
  // Both roles refuse a tombstone, which keeps merged_into from forming chains or loops.
  EXPECT_EQ(err("db_merge_customers", merge("c", "a")), "db: merge refused: loser is already merged (tombstone)");
  EXPECT_EQ(err("db_merge_customers", merge("b", "c")), "db: merge refused: winner is already merged (tombstone)");
}

// The rows pin the order of the checks. With zz given twice, the same-id refusal comes before the
// existence check, and with x and y both missing the winner is reported first.
TEST_F(MergeTest, MergeRefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::string args;
    std::string text;
  } cases[] = {
      {"itself", merge("a", "a"), "db: merge refused: a customer cannot merge into itself"},
      {"itself, missing", merge("zz", "zz"), "db: merge refused: a customer cannot merge into itself"},
      {"winner named first", merge("x", "y"), "db: merge refused: winner does not exist"},
      {"missing loser", merge("a", "y"), "db: merge refused: loser does not exist"},
  };
  for (const auto& c : cases) EXPECT_EQ(err("db_merge_customers", c.args), c.text) << c.name;
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE merged_into IS NOT NULL"), 0);
}

TEST_F(MergeTest, LinkSetsAndClearsOneRecord) {
  add_records("1", "");
  // A hard fact is found by its key column, although the command calls the argument id for each
  // kind.
  EXPECT_TRUE(ok("db_link_customer", R"({"entity":"hard_fact","id":"hf1","customerId":"b"})").is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM hard_facts WHERE key = 'hf1' AND subject_customer_id = 'b'"), 1);
  ok("db_link_customer", R"({"entity":"booking","id":"bk1","customerId":"a"})");
  ok("db_link_customer", R"({"entity":"booking","id":"bk1","customerId":"a"})");  // same link again succeeds
  EXPECT_EQ(linked_to("a"), 1);
  // A null customerId clears the link, and so does leaving the key out, as the next call shows. A
  // caller that forgets the key therefore unlinks the record.
  ok("db_link_customer", R"({"entity":"booking","id":"bk1","customerId":null})");
  ok("db_link_customer", R"({"entity":"hard_fact","id":"hf1"})");
  EXPECT_EQ(linked_to("a") + linked_to("b"), 0);
  for (const char* kind : {"conversation", "file_chunk", "long_term_fact"}) {
    // Each kind has its own id prefix in the seeded rows, so the id is chosen to match the kind.
    std::string id = std::string(kind) == "conversation" ? "conv1" : std::string(kind) == "file_chunk" ? "fc1" : "lt1";
    ok("db_link_customer", json_dump(Json{{"entity", kind}, {"id", id}, {"customerId", "c"}}));
  }
  EXPECT_EQ(linked_to("c"), 3);
}

TEST_F(MergeTest, LinkRefusals) {
  add_records("1", "");
  // Makes b a tombstone by hand, without a merge, so that only the link check is under test.
  exec("UPDATE customers SET merged_into = 'a' WHERE id = 'b'");
  struct Case {
    const char* name;
    const char* args;
    std::string text;
  } cases[] = {
      {"other case", R"({"entity":"Booking","id":"bk1","customerId":"a"})",
       "db: link refused: unknown entity kind 'Booking'"},
      {"plural", R"({"entity":"bookings","id":"bk1","customerId":"a"})",
       "db: link refused: unknown entity kind 'bookings'"},
      {"SQL as a kind", R"({"entity":"bookings SET id = 'x' --","id":"bk1","customerId":"a"})",
       "db: link refused: unknown entity kind 'bookings SET id = 'x' --'"},
      {"tombstone", R"({"entity":"booking","id":"bk1","customerId":"b"})",
       "db: link refused: customer is merged (link to the winner instead)"},
      {"missing customer", R"({"entity":"booking","id":"bk1","customerId":"zz"})", "db: link refused: no such customer"},
      {"missing row", R"({"entity":"booking","id":"nope","customerId":"a"})", "db: link refused: no such booking row"},
      {"clearing a missing row", R"({"entity":"long_term_fact","id":"nope"})",
       "db: link refused: no such long_term_fact row"},
  };
  // Kinds match exactly, including case and number, and the refusal repeats the given kind
  // unchanged, quotes included.
  for (const auto& c : cases) EXPECT_EQ(err("db_link_customer", c.args), c.text) << c.name;
  EXPECT_EQ(linked_to("a") + linked_to("b"), 0);
  // Had the SQL text given as a kind been run, the booking's id would now be 'x' and this count
  // would be 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bookings WHERE id = 'bk1'"), 1);
}

// Whose a record is, once decided, is never silently replaced: a link to
// another customer is refused unless the operator chose the move.
TEST_F(MergeTest, ALinkToAnotherCustomerMovesOnlyByTheOperatorsChoice) {
  // The cases share this one conversation and run in order, each starting from the owner the last
  // one left: a, a, a, then b, none, and c. Reordering them changes the expected results.
  add_records("1", "a");
  struct Case {
    const char* name;
    Json args;
    std::string refusal;  // empty: linked
    const char* want;     // the conversation's customer afterwards
  } cases[] = {
      {"another customer", Json{{"entity", "conversation"}, {"id", "conv1"}, {"customerId", "b"}},
       "db: link refused: this conversation is linked to another customer", "a"},
      {"another customer, replace false", Json{{"entity", "conversation"}, {"id", "conv1"}, {"customerId", "b"}, {"replace", false}},
       "db: link refused: this conversation is linked to another customer", "a"},
      {"the same customer again", Json{{"entity", "conversation"}, {"id", "conv1"}, {"customerId", "a"}}, "", "a"},
      {"the operator's move", Json{{"entity", "conversation"}, {"id", "conv1"}, {"customerId", "b"}, {"replace", true}}, "", "b"},
      {"cleared", Json{{"entity", "conversation"}, {"id", "conv1"}, {"customerId", nullptr}}, "", "-"},
      {"an unlinked record", Json{{"entity", "conversation"}, {"id", "conv1"}, {"customerId", "c"}}, "", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refusal.empty()) {
      EXPECT_TRUE(ok("db_link_customer", json_dump(c.args)).is_null());
    } else {
      EXPECT_EQ(err("db_link_customer", json_dump(c.args)), c.refusal);
    }
    // COALESCE turns a cleared link into '-', so one comparison covers both linked and unlinked
    // outcomes.
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM conversations WHERE id = 'conv1' AND COALESCE(customer_id, '-') = '") +
                    c.want + "'"),
              1);
  }
  // The booking was seeded with owner a and untouched by the cases above. The same rule applies to
  // it, and the message names its kind.
  EXPECT_EQ(err("db_link_customer", R"({"entity":"booking","id":"bk1","customerId":"b"})"),
            "db: link refused: this booking is linked to another customer");
}

TEST_F(MergeTest, DeclinesAreUnorderedPairsListedNewestFirst) {
  EXPECT_EQ(err("db_record_merge_decline", R"({"a":"x","b":"x"})"),
            "db: decline refused: a pair needs two distinct customers");
  // Given as y, x but stored as x, y: the smaller id goes into column a, so either order of
  // arguments hits the same row.
  ok("db_record_merge_decline", R"({"a":"y","b":"x"})");
  Json list = ok("db_list_merge_declines");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["a"], "x");
  EXPECT_EQ(list[0]["b"], "y");
  ok("db_record_merge_decline", R"({"a":"x","b":"y"})");  // replaces, refreshing ts
  ok("db_record_merge_decline", R"({"a":"ab","b":"a"})");  // a prefix sorts first
  ok("db_record_merge_decline", R"({"a":"","b":"q"})");
  // Four accepted calls leave three rows because the first two name the same pair.
  EXPECT_EQ(count("SELECT COUNT(*) FROM customer_merge_declines"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM customer_merge_declines WHERE a = 'a' AND b = 'ab'"), 1);
  // Fixed times replace the recorded ones, since calls made within one millisecond could tie. The
  // expected order then follows from 30, 20 and 10.
  exec("UPDATE customer_merge_declines SET ts = CASE a WHEN 'x' THEN 30 WHEN 'a' THEN 10 ELSE 20 END");
  list = ok("db_list_merge_declines");
  EXPECT_EQ(json_dump(list), R"([{"a":"x","b":"y","ts":30},{"a":"","b":"q","ts":20},{"a":"a","b":"ab","ts":10}])");
}

}  // namespace
