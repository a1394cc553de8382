// The card record's readers and writers: the JSON argument form, the
// descriptive text carried in proposal events, and the row form.
#include "cards/card_record.h"

#include <gtest/gtest.h>

#include "card_store.h"
#include "cards/card_queries.h"

namespace korvane::test {
namespace {

// Pins the results of turning JSON into card rows and back, and of loading rows from SQLite. Most
// reader cases go through read_card, which parses the text, runs read_record and folds the outcome
// into one string, either ok or the error. The writer case reads a card first and then dumps it,
// so it rests on the reader working. The last group uses the in-memory store of CardStoreTest,
// where one row is damaged by raw SQL and the whole list is then read through db_list_cards.
const char* const kFullCard =
    R"({"id":"c1","kind":"reply","title":"T","source_kind":"mail","source_ref":"m-1","status":"pending",)"
    R"("hash":"h","ts":7})";

// Success and failure come back as one string, so a table of cases needs a single comparison. The
// row is copied to out even when reading failed, so callers assert ok before they look at its
// fields.
std::string read_card(const std::string& text, CardRow* out = nullptr) {
  auto j = json_parse(text);
  // A gtest ASSERT returns without a value and cannot be used in a function that returns a string.
  // Callers pass text that is valid JSON, so that a refusal comes from read_record and not from
  // the parser.
  EXPECT_TRUE(j) << text;
  CardRow row;
  std::string err;
  bool ok = read_record(*j, row, err);
  if (out) *out = row;
  return ok ? "ok" : err;
}

// The required fields are checked in the order id, kind, title, source_kind, source_ref, status,
// hash, ts, and the first absent one is named. In the last step kind and title are missing too,
// yet id is reported.
TEST(CardRowReader, NamesTheFirstMissingRequiredField) {
  // Each step adds the field the previous one reported missing.
  const std::pair<const char*, const char*> steps[] = {
      {R"({"badge":"b"})", "missing field `id`"},
      {R"({"id":"c"})", "missing field `kind`"},
      {R"({"id":"c","kind":"k"})", "missing field `title`"},
      {R"({"id":"c","kind":"k","title":"t"})", "missing field `source_kind`"},
      {R"({"id":"c","kind":"k","title":"t","source_kind":"s"})", "missing field `source_ref`"},
      {R"({"id":"c","kind":"k","title":"t","source_kind":"s","source_ref":"r"})", "missing field `status`"},
      {R"({"id":"c","kind":"k","title":"t","source_kind":"s","source_ref":"r","status":"pending"})",
       "missing field `hash`"},
      {R"({"id":"c","kind":"k","title":"t","source_kind":"s","source_ref":"r","status":"pending","hash":"h"})",
       "missing field `ts`"},
      // Order of the members in the object does not change which is named.
      {R"({"ts":1,"hash":"h","status":"p","source_ref":"r","source_kind":"s"})", "missing field `id`"},
  };
  for (const auto& [text, expected] : steps) EXPECT_EQ(read_card(text), expected) << text;
}

TEST(CardRowReader, RefusesWrongTypes) {
  // Every required text present; each case ends the object its own way.
  const std::string texts =
      R"({"id":"c1","kind":"reply","title":"T","source_kind":"mail","source_ref":"m","status":"p","hash":"h",)";
  // The text is a std::string because most cases append their ending to texts at run time. 1e3 is
  // a whole number but is refused as floating point because of its notation. 9223372036854775808
  // is one above the largest int64, so it is an invalid value rather than an invalid type.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"id":"c1","kind":"reply","title":null,"source_kind":"mail","source_ref":"m","status":"p","hash":"h",)"
       R"("ts":7})",
       "invalid type: null, expected a string"},
      {texts + R"("ts":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {texts + R"("ts":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {texts + R"("ts":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {texts + R"("ts":"7"})", "invalid type: string \"7\", expected i64"},
      {texts + R"("ts":7,"badge":3})", "invalid type: integer `3`, expected a string"},
      {R"("c1")", "invalid type: string \"c1\", expected struct CardRow"},
      {R"(null)", "invalid type: null, expected struct CardRow"},
  };
  for (const auto& [text, expected] : cases) {
    std::string got = read_card(text);
    // The float's own wording is the JSON library's; the kind of refusal is what matters.
    if (std::string(expected).find("floating point") != std::string::npos) {
      // rfind with start 0 can match only at the very beginning, so this is a prefix test. The
      // number printed in the expected text is not compared.
      EXPECT_EQ(got.rfind("invalid type: floating point", 0), 0u) << text << " -> " << got;
    } else {
      EXPECT_EQ(got, expected) << text;
    }
  }
}

TEST(CardRowReader, RefusesARepeatedMember) {
  // The parse itself succeeds and read_record reports the duplicate, so json_parse has to keep
  // both members instead of letting the last one win.
  EXPECT_EQ(read_card(R"({"id":"a","id":"b","kind":"k","title":"t","source_kind":"s","source_ref":"r",)"
                      R"("status":"p","hash":"h","ts":1})"),
            "duplicate field `id`");
}

TEST(CardRowReader, DropsUnknownMembersAndReadsNullAsAbsent) {
  CardRow c;
  std::string text = kFullCard;
  // size() - 1 is the position of the closing brace, so the new members land inside the object,
  // and their leading comma continues the list after ts.
  text.insert(text.size() - 1, R"(,"extra":[1,2],"badge":null,"draft":"d")");
  ASSERT_EQ(read_card(text, &c), "ok");
  EXPECT_EQ(c.id, "c1");
  EXPECT_EQ(c.ts, 7);
  EXPECT_FALSE(c.badge);
  EXPECT_EQ(c.draft, "d");
  Json back = c;
  EXPECT_FALSE(back.contains("extra"));
}

TEST(CardRowReader, AcceptsTheSeventeenValueArray) {
  CardRow c;
  // Values are taken by position, in the same order the writer emits: index 3 is badge_tone, 5 is
  // title, 8 is draft, 14 is ts and 15 is archetype. A negative ts is accepted.
  ASSERT_EQ(read_card(R"(["c1","reply",null,"tone",null,"T",null,null,"d",null,"mail","m-1","pending","h",-5,)"
                      R"("arch",null])",
                      &c),
            "ok");
  EXPECT_EQ(c.badge_tone, "tone");
  EXPECT_EQ(c.title, "T");
  EXPECT_EQ(c.draft, "d");
  EXPECT_EQ(c.ts, -5);
  EXPECT_EQ(c.archetype, "arch");
  EXPECT_EQ(read_card(R"(["c1","reply",null])"), "invalid length 3, expected struct CardRow with 17 elements");
  // The length is right here, but index 5 is the required title, where null is refused. Null at an
  // optional position reads as absent.
  EXPECT_EQ(read_card(R"(["c1","reply",null,"tone",null,null,null,null,"d",null,"mail","m-1","pending","h",1,)"
                      R"(null,null])"),
            "invalid type: null, expected a string");
}

TEST(CardRowWriter, WritesAllSeventeenMembersInTableOrder) {
  CardRow c;
  ASSERT_EQ(read_card(kFullCard, &c), "ok");
  // Empty optionals are written as null, not left out, and the order is fixed, so the dump can be
  // compared as one exact string.
  EXPECT_EQ(json_dump(Json(c)),
            R"({"id":"c1","kind":"reply","badge":null,"badge_tone":null,"time_label":null,"title":"T",)"
            R"("subtitle":null,"body_json":null,"draft":null,"labels_json":null,"source_kind":"mail",)"
            R"("source_ref":"m-1","status":"pending","hash":"h","ts":7,"archetype":null,"payload_json":null})");
  c.payload_json = "{}";
  c.badge = "b";
  // This form has ten members in alphabetical order and omits id, title, source_kind, source_ref,
  // status, hash and ts. payload_json stays a string holding JSON and is not nested as an object.
  EXPECT_EQ(card_row_json_text(c),
            R"({"archetype":null,"badge":"b","badge_tone":null,"body_json":null,"draft":null,"kind":"reply",)"
            R"("labels_json":null,"payload_json":"{}","subtitle":null,"time_label":null})");
}

TEST(CardRowJsonReader, ReadsTheDescriptiveText) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // In the array form kind is at index 0 and payload_json at index 9, which is not the
  // alphabetical order in which card_row_json_text writes.
  const Case cases[] = {
      {R"({"kind":"k"})", nullptr},
      {"  {\"kind\":\"k\",\"other\":1}\n", nullptr},
      {R"({"kind":"k","badge":null,"payload_json":"{}"})", nullptr},
      {R"(["k",null,null,null,null,null,null,null,null,"p"])", nullptr},
      {R"({"badge":"b"})", "missing field `kind`"},
      {R"({"kind":null})", "invalid type: null, expected a string"},
      {R"({"kind":"k","badge":1})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"k","kind":"j"})", "duplicate field `kind`"},
      {R"(["k",null])", "invalid length 2, expected struct CardRowJson with 10 elements"},
      {R"("k")", "invalid type: string \"k\", expected struct CardRowJson"},
  };
  for (const Case& c : cases) {
    auto r = card_row_json_parse(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->kind, "k");
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  auto only_kind = card_row_json_parse(R"({"kind":"k"})");
  EXPECT_FALSE(only_kind->badge || only_kind->payload_json || only_kind->archetype);
  EXPECT_EQ(card_row_json_parse(R"(["k",null,null,null,null,null,null,null,null,"p"])")->payload_json, "p");
  // Trailing characters and broken text fail with the parser's own words.
  EXPECT_FALSE(card_row_json_parse(R"({"kind":"k"} x)"));
  EXPECT_FALSE(card_row_json_parse(R"({"kind":)"));
}

// The empty subclass only gives these cases their own suite name on top of the shared store
// fixture.
class CardRowFromStore : public CardStoreTest {};

TEST_F(CardRowFromStore, AColumnOfAnotherStorageTypeFailsTheWholeList) {
  // This row stays readable throughout, so a failed list shows that one bad row is neither skipped
  // nor cut off after the readable ones.
  put_card("good", "pending", "h", "web", "w", 1);
  struct Case {
    const char* name;
    const char* sql;
    const char* error;
  };
  // The indexes in the errors count from zero in column order, so badge is 2 and ts is 14. The
  // cast in the last case relabels the bytes 61 ff as text without checking them, so the value
  // passes the type test and fails on its encoding.
  const Case cases[] = {
      {"blob in an optional text column", "UPDATE cards SET badge = x'05' WHERE id = 'bad'",
       "db: sqlite: Invalid column type Blob at index: 2, name: badge"},
      {"real in ts", "UPDATE cards SET ts = 1.5 WHERE id = 'bad'",
       "db: sqlite: Invalid column type Real at index: 14, name: ts"},
      {"text in ts", "UPDATE cards SET ts = 'soon' WHERE id = 'bad'",
       "db: sqlite: Invalid column type Text at index: 14, name: ts"},
      {"blob in a required column", "UPDATE cards SET title = x'00ff' WHERE id = 'bad'",
       "db: sqlite: Invalid column type Blob at index: 5, name: title"},
      {"text that is not UTF-8", "UPDATE cards SET draft = CAST(x'61ff' AS TEXT) WHERE id = 'bad'",
       "db: sqlite: Invalid UTF-8 text at index: 8, name: draft"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is kept between cases, so the damaged row is replaced to leave just one bad column
    // each time. On the first pass this deletes nothing.
    exec("DELETE FROM cards WHERE id = 'bad'");
    put_card("bad", "pending", "h2", "web", "w", 2);
    exec(c.sql);
    auto list = db_list_cards(state);
    ASSERT_FALSE(list);
    EXPECT_EQ(text_of(list.error()), c.error);
  }
}

}  // namespace
}  // namespace korvane::test
