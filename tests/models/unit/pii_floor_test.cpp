// The PII floor and the full-width fold: every case the floor must catch or
// leave, with Unicode digits and spaces.
#include "models/pii_floor.h"

#include <gtest/gtest.h>

using namespace korvane;

// Rows go to pii_floor_redact as they stand, with no fold before it. The long-number rows pin how
// the kinds give way to one another: in "111191234567" the last eight digits start with 9 and
// become a phone, while in "6512345678" the eight digits from the 6 have two more behind them, so
// the whole run becomes [number]. In the card row with two blanks, either half is eight digits
// starting with 4 or 1, which is no phone and too short for the number tag seen from nine digits
// up.
TEST(PiiFloor, Cases) {
  struct Case {
    const char* name;
    // Both sides are compared whole, so blanks and stops around a tag count too. Rows with
    // "\xC2\xA0" close the literal before the next digit: written in one piece, "\xA09123" would
    // be read as a single hex escape.
    std::string in, want;
  } cases[] = {
      {"e-mail inside a sentence", "write to jane.doe+x@mail.example.sg today", "write to [email] today"},
      {"NRIC", "IC S1234567D ok", "IC [nric] ok"},
      {"NRIC lower case", "ic s1234567d", "ic [nric]"},
      {"NRIC blank after the letter", "T 1234567 J", "[nric]"},
      {"NRIC blank before the last letter", "G1234567 X.", "[nric]."},
      {"NRIC inside a word is not one", "XS1234567D", "XS1234567D"},
      {"card in groups of four", "card 4111 1111 1111 1111", "card [card]"},
      {"card with hyphens", "4111-1111-1111-1111", "[card]"},
      {"13 digits in a row", "1234567890123", "[card]"},
      {"16 digits in a row", "4111111111111111", "[card]"},
      {"the blank after a card stays", "paid 4111 1111 1111 1111 thanks", "paid [card] thanks"},
      {"the full stop after a card stays", "card 4111-1111-1111-1111. ok", "card [card]. ok"},
      {"two separators in a row end the card", "4111 1111  1111 1111", "4111 1111  1111 1111"},
      {"phone with +65", "call +65 9123 4567 now", "call [phone] now"},
      {"phone with 65 and a hyphen", "65-81234567", "[phone]"},
      {"phone with a hyphen", "9123-4567", "[phone]"},
      {"plain 8 digits starting with 6", "61234567", "[phone]"},
      {"8 digits starting with 1 stay", "12345678", "12345678"},
      {"phone inside a longer run", "111191234567", "1111[phone]"},
      {"65 then 1: a number", "6512345678", "[number]"},
      {"9 digits without a phone", "123456789", "[number]"},
      {"12 digits without a phone", "123451234512", "[number]"},
      {"short numbers stay", "order 4521 for 3 items", "order 4521 for 3 items"},
      {"Arabic-Indic digits are digits", "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6\xD9\xA7\xD9\xA8\xD9\xA9",
       "[number]"},
      {"a non-breaking space is a space", "+65\xC2\xA0" "9123\xC2\xA0" "4567", "[phone]"},
      {"full-width digits are digits",
       "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96\xEF\xBC\x97"
       "\xEF\xBC\x98\xEF\xBC\x99\xEF\xBC\x90\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93",
       "[card]"},
      {"tags are literal", "a@b.co $1 \\1", "[email] $1 \\1"},
      {"several kinds", "S1234567D, a@b.io, 9123 4567", "[nric], [email], [phone]"},
      {"nothing to do", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pii_floor_redact(c.in), c.want) << c.name;
}

// Code points U+FF01 to U+FF5E drop by 0xFEE0 to U+0021 to U+007E, for example U+FF41 to "a"
// (0x61). The last row holds the two neighbours just outside, U+FF5F and U+FF00, so a bound that
// is off by one shows.
TEST(PiiFloor, FullWidthFold) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"letters, digits and the at sign",
       "\xEF\xBD\x81\xEF\xBC\xA0\xEF\xBD\x82\xEF\xBC\x8E\xEF\xBD\x83\xEF\xBD\x8F \xEF\xBC\x91", "a@b.co 1"},
      {"first and last of the range", "\xEF\xBC\x81\xEF\xBD\x9E", "!~"},
      {"the ideographic space stays", "a\xE3\x80\x80z", "a\xE3\x80\x80z"},
      {"outside the range stays", "\xEF\xBD\x9F\xEF\xBC\x80", "\xEF\xBD\x9F\xEF\xBC\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_fullwidth(c.in), c.want) << c.name;
  // Without the fold the e-mail pattern does not see a full-width address; with it, it does.
  std::string wide = "\xEF\xBD\x8A\xEF\xBC\xA0\xEF\xBD\x98\xEF\xBC\x8E\xEF\xBD\x83\xEF\xBD\x8F";
  // Unchanged output is the expected result here: the floor does not fold by itself, so the caller
  // has to fold first.
  EXPECT_EQ(pii_floor_redact(wide), wide);
  EXPECT_EQ(pii_floor_redact(fold_fullwidth(wide)), "[email]");
  // A full-width phone: its leading 9 is no ASCII 9 until folded.
  std::string phone = "\xEF\xBC\x99\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93 \xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96\xEF\xBC\x97";
  // The number tag does not step in either, since eight digits are too few for it. The thirteen
  // full-width digits in the table above are caught unfolded because the card rule asks for no
  // particular first digit there.
  EXPECT_EQ(pii_floor_redact(phone), phone);
  EXPECT_EQ(pii_floor_redact(fold_fullwidth(phone)), "[phone]");
}
