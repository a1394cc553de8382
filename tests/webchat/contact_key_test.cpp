// Contact keys, whitespace-tolerant equality and the send policy.
#include <gtest/gtest.h>

#include "cards/contact_key.h"

namespace korvane {
namespace {

// Marks are dropped first and whitespace runs then shrink to one space, with the ends trimmed. In
// the first row the direction mark and U+2714 go, the no-break space joins its neighbours, and "~
// Maria Lopez" is left. U+2705 stays here, so a name that starts with it keeps a key of its own.
TEST(ContactKey, Normalize) {
  struct Case {
    const char* in;
    const char* key;
  } cases[] = {
      {"\u200E~ Maria \u2714\u00A0 Lopez", "~ Maria Lopez"},
      {"\u2705 Team", "\u2705 Team"},
      {"  Ann\t\n Lee  ", "Ann Lee"},
      {"\u202AAnn\u202C\u2713", "Ann"},
      {"\u2066Ann\u2069\u200B", "\u2066Ann\u2069\u200B"},  // isolates and zero-width stay
      {"A\uFEFF\u3000B\u0085C", "A B C"},
      {"\u2713 \u221A ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(contact_key_normalize(c.in), c.key) << c.in;
}

// Whitespace is ignored altogether rather than collapsed, so "Hello world" equals "Helloworld" and
// an empty text equals a single space. Case still counts.
TEST(ContactKey, WhitespaceTolerantEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool eq;
  } cases[] = {
      {"Hello  world", " Hello world ", true}, {"Hello world", "Helloworld", true},
      {"hello world", "Hello world", false},  {"Hi there", "Hi\nthere", true},
      {"Hi there", "hi there", false},        {"", " ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(text_eq_ignoring_whitespace(c.a, c.b), c.eq) << c.a << " / " << c.b;
}

// The rows fix the order of the checks. An empty contact is refused even when no row exists, and a
// contact on both lists is refused by the blocklist. Blocklist entries match as substrings, so
// "ann" stops "Joanna", while an allowlist entry must equal the whole folded name. Folding is
// plain lower-casing: "STRASSE" becomes "strasse", which does not contain "straße".
TEST(SendPolicy, Check) {
  const std::string blocked =
      "send refused: the contact is on the operator's blocklist (live re-read at fire time). Nothing was sent";
  const std::string not_allowed =
      "send refused: allowlist mode is active and the contact is not on it (live re-read at fire time). Nothing was "
      "sent";
  const std::string unreadable =
      "send refused: the send-policy settings row is unreadable at fire time. Fail closed; nothing was sent";
  const std::string empty = "send refused: empty/unresolved contact under the send policy. Nothing was sent";
  struct Case {
    const char* name;
    // No value means no stored row. That differs from a row holding the text "null", though both
    // let a named contact through.
    std::optional<std::string> row;
    const char* contact;
    // No value means the send may go ahead; otherwise this is the exact refusal text.
    std::optional<std::string> refusal;
  } cases[] = {
      {"no row", std::nullopt, "Ann", std::nullopt},
      {"empty contact without row", std::nullopt, " \u2713 \u221A\u2705 ", empty},
      {"not JSON", "{mode", "Ann", unreadable},
      {"JSON then junk", "{} x", "Ann", unreadable},
      {"null row", "null", "Ann", std::nullopt},
      {"empty array row", "[]", "Ann", std::nullopt},
      {"empty allowlist", R"({"mode":"allowlist","allowlist":[]})", "Ann", not_allowed},
      {"capital mode is open", R"({"mode":"Allowlist","allowlist":[]})", "Ann", std::nullopt},
      {"blocklist substring", R"({"blocklist":["ann"]})", "Joanna", blocked},
      {"blocklist case and badge", R"({"blocklist":["ann"]})", "ANNE \u2705", blocked},
      {"blocklist entry normalised", R"({"blocklist":["Ann  Lee \u2714"]})", "ann lee", blocked},
      {"both lists", R"({"mode":"allowlist","allowlist":["ann"],"blocklist":["ann"]})", "Ann", blocked},
      {"allowlist folded", R"({"mode":"allowlist","allowlist":["Bob Smith"]})", "  bob   SMITH \u2713 ", std::nullopt},
      {"allowlist exact only", R"({"mode":"allowlist","allowlist":["Bob Smith"]})", "Bob Smith Jr", not_allowed},
      {"allowlist skips non-text", R"({"mode":"allowlist","allowlist":[42,null,"carol"]})", "Carol", std::nullopt},
      {"allowlist not an array", R"({"mode":"allowlist","allowlist":"carol"})", "carol", not_allowed},
      {"full lower case", R"({"blocklist":["straße"]})", "STRASSE", std::nullopt},
      {"non-ASCII lower case", R"({"blocklist":["élodie"]})", "ÉLODIE", blocked},
  };
  for (const auto& c : cases) EXPECT_EQ(send_policy_check(c.row, c.contact), c.refusal) << c.name;
}

}  // namespace
}  // namespace korvane
