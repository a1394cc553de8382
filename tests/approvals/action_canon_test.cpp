// The canonical action texts, byte for byte, and every refusal.
#include "cards/action_canon.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace korvane;
using namespace std::string_literals;

namespace {

// `build` is a callable, not a ready result, so the builder runs inside `check`, where the case
// name is already on the trace. Rows expecting success leave out `refused`.
struct CanonCase {
  const char* name;
  std::function<Result<std::string>()> build;
  std::string want;  // the canonical bytes, or the refusal's full text
  bool refused = false;
};

// The fatal assertions leave only this function, so the caller's loop goes on to the next case.
// They also guard the accesses after them: reading the value of a refused result, or the error of
// a built one, would be invalid.
void check(const CanonCase& c) {
  SCOPED_TRACE(c.name);
  auto r = c.build();
  if (c.refused) {
    ASSERT_FALSE(r.has_value()) << "built " << r.value().size() << " bytes";
    EXPECT_EQ(app_error_text(r.error()), c.want);
  } else {
    ASSERT_TRUE(r.has_value()) << app_error_text(r.error());
    EXPECT_EQ(*r, c.want);  // std::string compares length and every byte, zero bytes included
  }
}

// The last two are the no-break space and the ideographic space. A blank check that knows only
// ASCII white space would take this string for real content.
const std::string kBlankish = " \t\u00a0\u3000";  // Unicode white space only

}  // namespace

// The format is a leading word, then each field preceded by one zero byte. "type" with A, B and C
// gives 4 + 3 x 2 = 10 bytes; "clear" with A and B gives 5 + 2 x 2 = 9. These builders accept
// empty fields, so three empty ones leave "send" and three zeros. Refusing empty fields is the
// door's job.
TEST(ActionCanon, WebChatTexts) {
  const CanonCase cases[] = {
      {"type is 10 bytes", [] { return compose_canon_type("A", "B", "C"); }, "type\0A\0B\0C"s},
      {"clear is 9 bytes", [] { return compose_canon_clear("A", "B"); }, "clear\0A\0B"s},
      {"send", [] { return compose_canon_send("wa", "Ann Lee", "See you at 5"); }, "send\0wa\0Ann Lee\0See you at 5"s},
      {"empty draft ends in a zero byte", [] { return compose_canon_type("A", "B", ""); }, "type\0A\0B\0"s},
      {"all fields empty", [] { return compose_canon_send("", "", ""); }, "send\0\0\0"s},
      {"bytes passed through untrimmed", [] { return compose_canon_type(" A", "b ", "C\n"); }, "type\0 A\0b \0C\n"s},
      {"nul in app", [] { return compose_canon_type("A\0x"s, "B", "C"); },
       "web: compose canon refused: field contains the reserved separator", true},
      {"nul in contact of clear", [] { return compose_canon_clear("A", "\0"s); },
       "web: compose canon refused: field contains the reserved separator", true},
      {"nul in send text", [] { return compose_canon_send("A", "B", "hi\0"s); },
       "web: compose canon refused: field contains the reserved separator", true},
  };
  for (const auto& c : cases) check(c);
  EXPECT_EQ(compose_canon_type("A", "B", "C")->size(), 10u);
  EXPECT_EQ(compose_canon_clear("A", "B")->size(), 9u);
}

// The mail refusal has its own wording and is tried with the zero byte in each of the four fields.
// Line breaks in the body must survive as they are, since CR LF and LF are different bytes.
TEST(ActionCanon, MailText) {
  const std::string refusal =
      "mail: refused: send refused: a field carries the reserved separator character; nothing was sent";
  // The `s` suffix on the inputs matters as much as on the results: as a plain literal, "me\0"
  // would arrive as "me" and the refusal would never be reached.
  const CanonCase cases[] = {
      {"four fields", [] { return mail_send_canon("me@x.org", "you@y.org", "Quote", "Hello\r\nBye"); },
       "mailsend\0me@x.org\0you@y.org\0Quote\0Hello\r\nBye"s},
      {"nul in account", [] { return mail_send_canon("me\0"s, "t", "s", "b"); }, refusal, true},
      {"nul in to", [] { return mail_send_canon("a", "t\0"s, "s", "b"); }, refusal, true},
      {"nul in subject", [] { return mail_send_canon("a", "t", "s\0s"s, "b"); }, refusal, true},
      {"nul in body", [] { return mail_send_canon("a", "t", "s", "\0b"s); }, refusal, true},
  };
  for (const auto& c : cases) check(c);
}

// Besides the bytes, the rows fix the order of the checks: window identity, then an empty field
// set, then blank labels, then the separator. A blank app with no fields reports the identity, and
// a blank second label wins over a zero byte in the first field's value.
TEST(ActionCanon, FillText) {
  const std::string identity =
      "uia: uia-fill canon refused: empty window identity (app_name and title are both required)";
  const std::string empty = "uia: uia-fill canon refused: empty field set (nothing to fill)";
  const std::string blank_label =
      "uia: uia-fill canon refused: a frozen field has a blank label. An identity-less field can never be "
      "act-targeted";
  const std::string sep = "uia: uia-fill canon refused: field contains the reserved separator";
  // In "L\0001" the escape takes three octal digits, giving a zero byte followed by the character
  // 1; written as "\01" it would be the single byte 1. An empty value still keeps its place, so L,
  // empty, M, v cannot be read as L paired with M. Fields are not sorted: swapping Name and City
  // gives another text.
  const CanonCase cases[] = {
      {"two fields", [] { return uia_fill_canon("Ledger", "Invoice 12", {{"Name", "Ann"}, {"City", "Oslo"}}); },
       "fill\0Ledger\0Invoice 12\0Name\0Ann\0City\0Oslo"s},
      {"other order differs", [] { return uia_fill_canon("Ledger", "Invoice 12", {{"City", "Oslo"}, {"Name", "Ann"}}); },
       "fill\0Ledger\0Invoice 12\0City\0Oslo\0Name\0Ann"s},
      {"empty value gives adjacent zeros", [] { return uia_fill_canon("A", "T", {{"L", ""}, {"M", "v"}}); },
       "fill\0A\0T\0L\0\0M\0v"s},
      {"blank value accepted", [] { return uia_fill_canon("A", "T", {{"L", "  "}}); }, "fill\0A\0T\0L\0  "s},
      {"label keeps its blanks", [] { return uia_fill_canon("A", "T", {{" Name ", "x"}}); }, "fill\0A\0T\0 Name \0x"s},
      {"duplicate labels accepted", [] { return uia_fill_canon("A", "T", {{"L", "1"}, {"L", "2"}}); },
       "fill\0A\0T\0L\0001\0L\0002"s},
      {"blank app even with no fields", [] { return uia_fill_canon("  ", "T", {}); }, identity, true},
      {"unicode-blank title", [] { return uia_fill_canon("A", kBlankish, {{"L", "v"}}); }, identity, true},
      {"no fields", [] { return uia_fill_canon("A", "T", {}); }, empty, true},
      {"lone blank label before a later nul", [] { return uia_fill_canon("A", "T", {{"L", "v\0"s}, {" ", "w"}}); },
       blank_label, true},
      {"nul in title", [] { return uia_fill_canon("A", "T\0"s, {{"L", "v"}}); }, sep, true},
      {"nul in label", [] { return uia_fill_canon("A", "T", {{"L\0x"s, "v"}}); }, sep, true},
      {"nul in value", [] { return uia_fill_canon("A", "T", {{"L", "\0"s}}); }, sep, true},
  };
  for (const auto& c : cases) check(c);
}

// The clear text carries labels and no values, and starts with a word of its own. Its refusals
// name "uia-fill-clear", except the separator one, which keeps the fill's wording; a change to
// that shared text affects both builders.
TEST(ActionCanon, FillClearText) {
  const std::string sep = "uia: uia-fill canon refused: field contains the reserved separator";
  const CanonCase cases[] = {
      {"single field", [] { return uia_fill_clear_canon("A", "T", {"L"}); }, "fill-clear\0A\0T\0L"s},
      {"two labels", [] { return uia_fill_clear_canon("Ledger", "Invoice 12", {"Name", "City"}); },
       "fill-clear\0Ledger\0Invoice 12\0Name\0City"s},
      {"blank identity", [] { return uia_fill_clear_canon("A", "", {"L"}); },
       "uia: uia-fill-clear canon refused: empty window identity (app_name and title are both required)", true},
      {"no labels", [] { return uia_fill_clear_canon("A", "T", {}); },
       "uia: uia-fill-clear canon refused: empty field set (nothing to clear)", true},
      {"blank label", [] { return uia_fill_clear_canon("A", "T", {"L", kBlankish}); },
       "uia: uia-fill-clear canon refused: a frozen field has a blank label. An identity-less field can never be "
       "act-targeted",
       true},
      {"nul in label uses the fill's text", [] { return uia_fill_clear_canon("A", "T", {"L\0"s}); }, sep, true},
      {"nul in app uses the fill's text", [] { return uia_fill_clear_canon("\0A"s, "T", {"L"}); }, sep, true},
  };
  for (const auto& c : cases) check(c);
}

// Without separators, clearing ("AB", "C") and ("A", "BC") would both read "ABC" after the leading
// word. This is also why a zero byte inside a field is refused: ("A\0B", "C") and ("A", "B\0C")
// would produce identical bytes, and an approval for one would fit the other.
TEST(ActionCanon, DistinctActionsNeverShareText) {
  // Type and send carry the same fields; the leading word keeps them apart.
  EXPECT_NE(*compose_canon_type("A", "B", "C"), *compose_canon_send("A", "B", "C"));
  // A trailing blank in the draft is a different action.
  EXPECT_NE(*compose_canon_type("A", "B", "hello"), *compose_canon_type("A", "B", "hello "));
  // Field boundaries are part of the text.
  EXPECT_NE(*compose_canon_clear("AB", "C"), *compose_canon_clear("A", "BC"));
}
