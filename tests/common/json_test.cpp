/*
 * Feeds literal texts to json_parse, json_dump and the UTF-8 helpers and compares what comes back,
 * byte for byte. Three of the tests walk a table and print the row's input or name when it fails,
 * so a new case is one more row. No test leaves state behind for another.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/utf8.h"

using namespace korvane;

TEST(Json, LoneSurrogatesBecomeReplacementCharacters) {
  struct Row {
    const char* in;
    const char* want;  // the parsed string, UTF-8
  };
  const Row rows[] = {
      {R"("ab\ud83d")", "ab\xEF\xBF\xBD"},                   // cut before the low half
      {R"("\ude00x")", "\xEF\xBF\xBDx"},                     // low half alone
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},             // a valid pair stays
      {R"("\\ud83d")", "\\ud83d"},                           // an escaped backslash is literal text
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& r : rows) {
    auto j = json_parse(r.in);
    ASSERT_TRUE(j.has_value()) << r.in;
    EXPECT_EQ(j->get<std::string>(), r.want) << r.in;
  }
}

TEST(Json, InvalidUtf8IsReplacedOnReadAndWrite) {
  // The literal is split after \xFF because a hex escape takes every hex digit that follows, and b
  // is one.
  auto j = json_parse("\"a\xFF" "b\"");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->get<std::string>(), "a\xEF\xBF\xBD" "b");
  // C3 opens a two-byte character that never ends. The value is built without the parser, so the
  // replacement has to happen in json_dump.
  Json bad = std::string("x\xC3");
  EXPECT_EQ(json_dump(bad), "\"x\xEF\xBF\xBD\"");
}

TEST(Json, DuplicateKeysAreMarked) {
  auto j = json_parse(R"({"a":1,"b":{"c":1,"c":2},"a":3})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(json_duplicate_key(*j), "a");
  EXPECT_EQ(json_duplicate_key((*j)["b"]), "c");
  EXPECT_FALSE(json_duplicate_key(*json_parse(R"({"a":1})")).has_value());
}

// Values come out as written: key order kept, every kind of value, a
// repeated key in its first place with its last value and the object marked.
TEST(Json, ParsedValuesKeepTheirOrderAndKinds) {
  struct Row {
    const char* in;
    std::string want;  // json_dump of the parsed value
  };
  // Dumped as JSON, the mark carries its own quotes and can be spliced into the expected text as a
  // key.
  const std::string mark = json_dump(Json(kDuplicateKeyMark));
  // A mark belongs to the object that repeats the key: in the third row the inner object gets it
  // and the outer one, with a single k, does not. 18446744073709551615 is the largest unsigned
  // 64-bit value, which a signed integer or a double could not hold exactly.
  const Row rows[] = {
      {R"({"b":1,"a":[1,{"x":null}],"c":"s"})", R"({"b":1,"a":[1,{"x":null}],"c":"s"})"},
      {R"({"a":1,"b":2,"a":[3]})", R"({"a":[3],"b":2,)" + mark + R"(:"a"})"},
      {R"([{"k":{"k":1,"k":2}},{}])", R"([{"k":{"k":2,)" + mark + R"(:"k"}},{}])"},
      {"true", "true"},
      {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.5", "1.5"},
      {R"("x")", R"("x")"},
      {" [ ] ", "[]"},
  };
  for (const auto& r : rows) {
    auto j = json_parse(r.in);
    ASSERT_TRUE(j.has_value()) << r.in;
    EXPECT_EQ(json_dump(*j), r.want) << r.in;
  }
  for (const char* bad : {"[1,", "", "{\"a\" 1}", "[1] 2"}) {
    std::string err;
    EXPECT_FALSE(json_parse(bad, &err).has_value()) << bad;
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(err.rfind("[json.exception.parse_error.101]", 0), 0u) << bad << ": " << err;
  }
}

TEST(Json, NestingIsLimited) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  auto nest = [](int n, char open, char close) { return std::string(n, open) + std::string(n, close); };
  // One object around kJsonMaxDepth arrays is one level too many. The last text puts an escaped
  // quote after its brackets, which must not be taken for the end of the string.
  const Case cases[] = {
      {"at the limit", nest(kJsonMaxDepth, '[', ']'), true},
      {"one past the limit", nest(kJsonMaxDepth + 1, '[', ']'), false},
      {"objects count too", "{\"a\":" + nest(kJsonMaxDepth, '[', ']') + "}", false},
      {"hostile 100,000 deep", nest(100000, '[', ']'), false},
      {"brackets inside strings do not count", "[\"" + std::string(100000, '[') + "\\\"\"]", true},
  };
  for (const auto& c : cases) {
    std::string err;
    auto j = json_parse(c.text, &err);
    EXPECT_EQ(j.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_NE(err.find("nesting deeper than 512"), std::string::npos) << c.name;
    }
  }
}

TEST(Json, FloatsInShortestForm) {
  // Widened to double, 0.4f would print as 0.4000000059604645.
  EXPECT_EQ(json_dump(json_f32(0.4f)), "0.4");
  EXPECT_EQ(json_dump(json_f32(1.0f)), "1.0");
  EXPECT_EQ(json_dump(json_f32(0.1f)), "0.1");
}

TEST(Json, KeyOrderIsKept) {
  Json j;
  j["zeta"] = 1;
  j["alpha"] = 2;
  EXPECT_EQ(json_dump(j), R"({"zeta":1,"alpha":2})");
}

TEST(Utf8, CutsNeverSplitACharacter) {
  // Seven bytes: one, two and four. A limit of 2 bytes falls inside the second character and
  // leaves "a"; 6 falls inside the third and leaves three bytes.
  std::string s = "a\xC3\xA9\xF0\x9F\x98\x80";  // a é 😀
  EXPECT_EQ(utf8_head(s, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8_head_bytes(s, 2), "a");
  EXPECT_EQ(utf8_head_bytes(s, 6), "a\xC3\xA9");
  EXPECT_EQ(utf8_count(s), 3u);
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x83 x \xC2\x85"), "x");
}
