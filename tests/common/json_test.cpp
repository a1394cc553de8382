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
  auto j = json_parse("\"a\xFF" "b\"");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->get<std::string>(), "a\xEF\xBF\xBD" "b");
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

TEST(Json, NestingIsLimited) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  auto nest = [](int n, char open, char close) { return std::string(n, open) + std::string(n, close); };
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
  std::string s = "a\xC3\xA9\xF0\x9F\x98\x80";  // a é 😀
  EXPECT_EQ(utf8_head(s, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8_head_bytes(s, 2), "a");
  EXPECT_EQ(utf8_head_bytes(s, 6), "a\xC3\xA9");
  EXPECT_EQ(utf8_count(s), 3u);
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x83 x \xC2\x85"), "x");
}
