/*
 * Pins how customers and their aliases are created, looked up and listed, and which input is
 * refused. An upsert checks the name and alias, then either answers the customer who already holds
 * that alias or creates a customer and alias together. Adding an alias runs the same alias checks
 * before it looks at the customer, and reads follow a tombstone to its winner. Identity-card
 * numbers must not reach the alias table, neither as the value nor as the raw text beside it. The
 * closing test shows that a closed store is reported ahead of any fault in the arguments.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "records/customers.h"
#include "records_fixture.h"

using namespace korvane;
using korvane::test::RecordsTest;

namespace {

// Raw has three states: text is sent as given, the default sends an explicit null, and a discarded
// Json leaves the aliasRaw key out altogether.
std::string upsert_args(const std::string& id, const std::string& name, const std::string& kind,
                        const std::string& value, const Json& raw = nullptr, const std::string& source = "chat") {
  Json a = {{"id", id}, {"displayName", name}, {"aliasKind", kind}, {"aliasValue", value}, {"source", source}};
  if (!raw.is_discarded()) a["aliasRaw"] = raw;
  return json_dump(a);
}

// Unlike upsert_args this sends raw each time and fixes source to ui, which lets a test tell an
// added alias from an upserted one, whose default source is chat.
std::string alias_args(const std::string& customer, const std::string& kind, const std::string& value,
                       const Json& raw = nullptr) {
  return json_dump(Json{{"customerId", customer}, {"kind", kind}, {"value", value}, {"raw", raw}, {"source", "ui"}});
}

// The shape is one of S, T, F, G or M, seven digits and a letter, in either case. Spaces, tabs,
// hyphens, line breaks and form feeds are dropped first, so "G 123 4567 X" becomes G1234567X and
// matches. A vertical tab, a no-break space or a full-width digit is not folded here, so those
// texts do not match.
TEST(AliasShape, IdentityCardNumbersAreRecognisedThroughSeparators) {
  struct Case {
    const char* name;
    std::string text;
    bool shaped;
  } cases[] = {
      {"plain", "S1234567D", true},
      {"lower case", "s1234567d", true},
      {"each first letter", "F1234567N", true},
      {"spaces", "G 123 4567 X", true},
      {"tabs", "M\t1234567\tK", true},
      {"hyphens", "T-123-4567-J", true},
      {"line breaks and form feed", "\rS1234567D\n\f", true},
      {"nine characters, other first letter", "A1234567B", false},
      {"six digits", "S123456A", false},
      {"no final letter", "S12345678", false},
      {"too long", "S1234567DX", false},
      {"vertical tab stays", "S1234567D\v", false},
      {"no-break space stays", "S1234567D\u00a0", false},
      {"full-width digit", "S\uff11234567D", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(alias_is_nric_shaped(c.text), c.shaped) << c.name;
}

TEST(AliasId, IsFnv1aOfKindAndValueInEightHexDigits) {
  // These ids are stored as row keys, so a changed hash or format would give the same alias a new
  // id. Without padding to eight digits the second one would read al-10da8b.
  EXPECT_EQ(customer_alias_id("phone", "+6591234567"), "al-ac080d58");
  EXPECT_EQ(customer_alias_id("phone", "+6500000309"), "al-0010da8b");  // leading zeros kept
  // The value is hashed as given, without trimming, so a leading blank makes a different alias.
  EXPECT_NE(customer_alias_id("phone", " +6591234567"), customer_alias_id("phone", "+6591234567"));
}

TEST_F(RecordsTest, UpsertCreatesTheCustomerWithItsFirstAlias) {
  Json c = ok("db_upsert_customer", upsert_args("c1", " Alice ", "phone", "+6591234567", "9123 4567", "whatsapp"));
  EXPECT_EQ(c["id"], "c1");
  EXPECT_EQ(c["display_name"], " Alice ");  // stored untrimmed
  EXPECT_TRUE(c["merged_into"].is_null());
  Json aliases = ok("db_list_customer_aliases", R"({"customerId":"c1"})");
  ASSERT_EQ(aliases.size(), 1u);
  // Comparing the whole row also pins that the alias carries the same created_ms as the customer
  // made with it.
  EXPECT_EQ(json_dump(aliases[0]),
            json_dump(Json{{"id", "al-ac080d58"}, {"customer_id", "c1"}, {"kind", "phone"}, {"value", "+6591234567"},
                           {"raw", "9123 4567"}, {"source", "whatsapp"}, {"created_ms", c["created_ms"]}}));
  // An absent raw is stored as null.
  ok("db_upsert_customer", upsert_args("c2", "Bob", "handle", "@bob", Json(Json::value_t::discarded)));
  EXPECT_TRUE(ok("db_list_customer_aliases", R"({"customerId":"c2"})")[0]["raw"].is_null());
}

// The first case breaks two rules at once, a blank name and an unknown kind, and the name is
// reported. An ideographic space counts as blank, for the name and for the value alike.
TEST_F(RecordsTest, UpsertRefusalsComeInOrderAndWriteNothing) {
  struct Case {
    const char* name;
    std::string args;
    std::string text;
  } cases[] = {
      {"blank name before a bad kind", upsert_args("c1", " \u3000\t", "Phone", "x"),
       "db: customer refused: empty display name"},
      {"capitalised kind", upsert_args("c1", "A", "Phone", "x"), "db: alias refused: unknown kind 'Phone'"},
      {"other word", upsert_args("c1", "A", "email", "a@b"), "db: alias refused: unknown kind 'email'"},
      {"blank value", upsert_args("c1", "A", "name", " \u3000"), "db: alias refused: empty canonical value"},
      {"NRIC value", upsert_args("c1", "A", "name", "S 1234567 D"),
       "db: alias refused: NRIC-shaped tokens are never stored as identity"},
      {"NRIC raw", upsert_args("c1", "A", "phone", "+6591234567", "t1234567j"),
       "db: alias refused: NRIC-shaped tokens are never stored as identity"},
  };
  for (const auto& c : cases) EXPECT_EQ(err("db_upsert_customer", c.args), c.text) << c.name;
  // Both tables are counted because a refusal after the customer insert could leave a customer
  // without an alias.
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers") + count("SELECT COUNT(*) FROM customer_aliases"), 0);
  // Nine characters that are not an identity-card number are kept.
  ok("db_upsert_customer", upsert_args("c1", "A", "handle", "A1234567B"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM customer_aliases WHERE value = 'A1234567B'"), 1);
}

// The forms an identity-card number was written in and still kept: each is refused as the
// alias's value and as the caller's text behind it (the cases the interface is tested with too).
TEST_F(RecordsTest, IdentityCardNumbersInDisguiseAreNeverStored) {
  // The cases are read from the source tree at run time. If the file cannot be opened, the parser
  // gets empty text and throws, so the test fails instead of passing with no cases.
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/common/lookalike_cases.json");
  std::stringstream ss;
  ss << in.rdbuf();
  const Json cases = Json::parse(ss.str());
  int n = 0;
  for (const auto& c : cases["card"]) {
    // Entries marked false are lookalikes that are not card numbers, and this test leaves them
    // out.
    if (!c["card"].get<bool>()) continue;
    // A new id for each case keeps a taken customer id from being the reason for an error.
    const std::string text = c["text"].get<std::string>(), id = "c" + std::to_string(++n);
    EXPECT_EQ(err("db_upsert_customer", upsert_args(id, "A", "name", text)),
              "db: alias refused: NRIC-shaped tokens are never stored as identity")
        << c["name"];
    // Here the value itself is harmless and the number sits only in raw, so this fails if raw goes
    // unchecked.
    EXPECT_EQ(err("db_upsert_customer", upsert_args(id, "A", "handle", "whatsapp:" + id, text)),
              "db: alias refused: NRIC-shaped tokens are never stored as identity")
        << c["name"];
  }
  // Guards against a renamed key or a shortened file, with which the loop would check little or
  // nothing.
  EXPECT_GE(n, 19);
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers") + count("SELECT COUNT(*) FROM customer_aliases"), 0);
}

// The alias decides who is meant. The second call's id, name, raw and source are dropped, and the
// reply equals the first one in full, so callers must use the id in the reply and not the one they
// sent.
TEST_F(RecordsTest, UpsertOfAHeldAliasAnswersTheHolderUnchanged) {
  Json first = ok("db_upsert_customer", upsert_args("c1", "Alice", "phone", "+6591234567", "raw-1", "chat"));
  Json again = ok("db_upsert_customer", upsert_args("c2", "Bob", "phone", "+6591234567", "raw-2", "mail"));
  EXPECT_EQ(json_dump(again), json_dump(first));
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM customer_aliases WHERE raw = 'raw-1' AND source = 'chat'"), 1);
  // A value with blanks around it is another alias.
  ok("db_upsert_customer", upsert_args("c3", "Carol", "phone", " +6591234567"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), 2);
}

TEST_F(RecordsTest, UpsertResolvesATombstoneHolderOneStep) {
  // Here old points to a live winner, while lost points to an id that has no row.
  exec("INSERT INTO customers VALUES ('live', 'Live', 1, NULL), ('old', 'Old', 2, 'live'), ('lost', 'Lost', 3, "
       "'gone')");
  exec("INSERT INTO customer_aliases VALUES ('a1', 'old', 'phone', '111', NULL, 's', 1), ('a2', 'lost', 'phone', "
       "'222', NULL, 's', 1)");
  EXPECT_EQ(ok("db_upsert_customer", upsert_args("x", "X", "phone", "111"))["id"], "live");
  // A holder whose winner is missing gives an error, and the count below shows that no new
  // customer x is created in its place.
  EXPECT_EQ(err("db_upsert_customer", upsert_args("x", "X", "phone", "222")), "db: sqlite: Query returned no rows");
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), 3);
}

// Alias 222 is free, so the upsert tries to create a customer and fails because c1 is taken. The
// alias must not stay behind, or it would attach itself to Alice.
TEST_F(RecordsTest, UpsertOfANewAliasUnderATakenIdWritesNeitherRow) {
  ok("db_upsert_customer", upsert_args("c1", "Alice", "phone", "111"));
  std::string e = err("db_upsert_customer", upsert_args("c1", "Other", "phone", "222"));
  // Only the prefix is compared, because the rest is the database's own wording.
  EXPECT_EQ(e.rfind("db: sqlite: ", 0), 0u) << e;
  EXPECT_EQ(count("SELECT COUNT(*) FROM customer_aliases"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE display_name = 'Alice'"), 1);
}

TEST_F(RecordsTest, AddAliasRefusalsAndOwnership) {
  ok("db_upsert_customer", upsert_args("c1", "Alice", "phone", "111"));
  ok("db_upsert_customer", upsert_args("c2", "Bob", "handle", "@bob"));
  // A tombstone of c1, used for the case where two refusals compete: @bob belongs to c2, yet the
  // merged customer is reported before the holder.
  exec("INSERT INTO customers VALUES ('t', 'Tomb', 1, 'c1')");
  struct Case {
    const char* name;
    std::string args;
    std::string text;
  } cases[] = {
      {"alias check before the customer", alias_args("nobody", "Name", "x"), "db: alias refused: unknown kind 'Name'"},
      {"unknown customer", alias_args("nobody", "name", "x"), "db: alias refused: no such customer"},
      {"tombstone before holder", alias_args("t", "handle", "@bob"),
       "db: alias refused: customer is merged (a tombstone takes no aliases)"},
      {"held by another", alias_args("c1", "handle", "@bob"),
       "db: alias refused: this handle already belongs to another customer"},
      {"NRIC raw", alias_args("c1", "name", "Ann", "F1234567N"),
       "db: alias refused: NRIC-shaped tokens are never stored as identity"},
  };
  for (const auto& c : cases) EXPECT_EQ(err("db_add_customer_alias", c.args), c.text) << c.name;
  // Just the two aliases from the upserts, 111 and @bob.
  EXPECT_EQ(count("SELECT COUNT(*) FROM customer_aliases"), 2);

  // Re-adding one's own alias answers null and leaves the stored row alone.
  EXPECT_TRUE(ok("db_add_customer_alias", alias_args("c1", "phone", "111", "new raw")).is_null());
  // The repeated call sent "new raw" and source ui, yet both rows still have a null raw and source
  // chat. Re-adding an alias is no way to update it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM customer_aliases WHERE raw IS NULL AND source = 'chat'"), 2);

  EXPECT_TRUE(ok("db_add_customer_alias", alias_args("c1", "phone", "+6500000309", "6500 000309")).is_null());
  // The stored id is the one pinned in the hash test, so this command derives ids the same way as
  // customer_alias_id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM customer_aliases WHERE id = 'al-0010da8b' AND customer_id = 'c1'"), 1);
}

TEST_F(RecordsTest, ReadsResolveTombstonesAndListLiveCustomersByName) {
  // The names mix upper and lower case because plain byte order would put Bob before alice. The
  // two customers named alice tie, and id decides: c0 before c2. Both tombstones stay out of the
  // list.
  exec("INSERT INTO customers VALUES ('c3', 'carol', 1, NULL), ('c1', 'Bob', 1, NULL), ('c2', 'alice', 1, NULL), "
       "('c0', 'alice', 1, NULL), ('t1', 'Aaron', 1, 'c1'), ('t2', 'Zed', 1, 'missing')");
  exec("INSERT INTO customer_aliases VALUES ('a', 't1', 'name', 'aaron', NULL, 's', 5), ('b', 'c1', 'name', 'bob', "
       "NULL, 's', 5), ('c', 'c1', 'phone', '1', NULL, 's', 4)");
  Json list = ok("db_list_customers");
  std::vector<std::string> ids;
  for (auto& c : list) ids.push_back(c["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"c0", "c2", "c1", "c3"}));

  EXPECT_EQ(ok("db_get_customer", R"({"id":"t1"})")["id"], "c1");
  // A read answers null when the winner is missing, whereas an upsert that meets such a holder
  // fails with an error.
  EXPECT_TRUE(ok("db_get_customer", R"({"id":"t2"})").is_null());
  EXPECT_TRUE(ok("db_get_customer", R"({"id":"none"})").is_null());

  // This alias still hangs on the tombstone t1, and the lookup goes on to the winner c1.
  EXPECT_EQ(ok("db_lookup_customer_by_alias", R"({"kind":"name","value":"aaron"})")["id"], "c1");
  // Lookups do not validate their input: an unknown kind or a card-shaped value simply finds
  // nothing, where a write would be refused.
  EXPECT_TRUE(ok("db_lookup_customer_by_alias", R"({"kind":"Name","value":"aaron"})").is_null());
  EXPECT_TRUE(ok("db_lookup_customer_by_alias", R"({"kind":"name","value":"S1234567D"})").is_null());

  Json aliases = ok("db_list_customer_aliases", R"({"customerId":"c1"})");
  // Aliases are listed by the exact customer id, so the one left on t1 is not among these two.
  ASSERT_EQ(aliases.size(), 2u);
  EXPECT_EQ(aliases[0]["id"], "c");  // oldest first
  EXPECT_EQ(ok("db_list_customer_aliases", R"({"customerId":"t2"})").size(), 0u);
}

// SQLite keeps text that is not a number as text even in an integer column. The read must fail on
// it rather than turn it into 0, and one such row fails the whole list.
TEST_F(RecordsTest, AStoredValueOfTheWrongTypeFailsTheRead) {
  exec("INSERT INTO customers VALUES ('c1', 'A', 'not a time', NULL)");
  std::string e = err("db_list_customers");
  EXPECT_EQ(e.rfind("db: sqlite: ", 0), 0u) << e;
}

TEST(RecordsClosedStore, EveryCommandAnswersNotInitializedFirst) {
  // A DbState made directly, without the fixture, has no open store. The calls below also pass a
  // blank name and an unknown kind, and these must not be what is reported.
  DbState closed;
  EXPECT_EQ(app_error_text(db_upsert_customer(closed, "c", " ", "bad", "", std::nullopt, "s").error()),
            "db: db not initialized");
  EXPECT_EQ(app_error_text(db_add_customer_alias(closed, "c", "bad", "", std::nullopt, "s").error()),
            "db: db not initialized");
  EXPECT_EQ(app_error_text(db_list_customers(closed).error()), "db: db not initialized");
}

}  // namespace
