/*
 * Reduces text to what a reader would see, then tests that reduced form for an identity-card
 * number. The fold repairs the bytes and normalizes the whole string before it walks the code
 * points, so the letter table and the category tests need not know fullwidth or styled variants.
 * Each code point is dropped, replaced by one ASCII character or copied unchanged. The card test
 * sees only folded text and answers yes or no; nothing is kept between calls.
 */
#include "common/lookalike.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <utility>

#include "common/utf8.h"

namespace korvane {
namespace {

// Cyrillic and Greek letters drawn like Latin ones in common fonts.
constexpr std::pair<char32_t, char> kLookalikes[] = {
    // Cyrillic capitals
    {0x0405, 'S'}, {0x0406, 'I'}, {0x0408, 'J'}, {0x0410, 'A'}, {0x0412, 'B'}, {0x0415, 'E'}, {0x041A, 'K'},
    {0x041C, 'M'}, {0x041D, 'H'}, {0x041E, 'O'}, {0x0420, 'P'}, {0x0421, 'C'}, {0x0422, 'T'}, {0x0423, 'Y'},
    {0x0425, 'X'}, {0x04AE, 'Y'}, {0x04C0, 'I'}, {0x0500, 'D'}, {0x050C, 'G'}, {0x051A, 'Q'}, {0x051C, 'W'},
    // Cyrillic small letters
    {0x0430, 'a'}, {0x0435, 'e'}, {0x043E, 'o'}, {0x0440, 'p'}, {0x0441, 'c'}, {0x0443, 'y'}, {0x0445, 'x'},
    {0x0455, 's'}, {0x0456, 'i'}, {0x0458, 'j'}, {0x04BB, 'h'}, {0x04CF, 'l'}, {0x0501, 'd'}, {0x051B, 'q'},
    {0x051D, 'w'},
    // Greek capitals
    {0x0391, 'A'}, {0x0392, 'B'}, {0x0395, 'E'}, {0x0396, 'Z'}, {0x0397, 'H'}, {0x0399, 'I'}, {0x039A, 'K'},
    {0x039C, 'M'}, {0x039D, 'N'}, {0x039F, 'O'}, {0x03A1, 'P'}, {0x03A4, 'T'}, {0x03A5, 'Y'}, {0x03A7, 'X'},
    {0x03DC, 'F'},
    // Greek small letters
    {0x03B1, 'a'}, {0x03B9, 'i'}, {0x03BA, 'k'}, {0x03BD, 'v'}, {0x03BF, 'o'}, {0x03C1, 'p'}, {0x03C5, 'u'},
    {0x03C7, 'x'},
};

// No entry maps to 0, so 0 can mean "no Latin twin" and reads as false in the fold's condition.
char lookalike_of(char32_t c) {
  for (auto [from, to] : kLookalikes)
    if (from == c) return to;
  return 0;
}

bool is_hidden(char32_t c) {
  if (c == 0x2800) return true;  // Braille blank: prints as nothing
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_FORMAT_CHAR:
    // NFKC has already merged a letter and its mark where one combined character exists: e with
    // U+0301 arrives as é and stays. Only marks left over are dropped here.
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_CONTROL_CHAR:
      return true;
    default:
      return false;
  }
}

std::string nfkc(std::string_view text) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(err);
  // When ICU fails, the text goes on unnormalized and the per-character steps of the fold still
  // run on it.
  if (U_FAILURE(err)) return std::string(text);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString out = n->normalize(s, err);
  if (U_FAILURE(err)) return std::string(text);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

}  // namespace

std::string lookalike_fold(std::string_view text) {
  const std::string folded = nfkc(utf8_repair(text));
  std::string out;
  for (size_t i = 0; i < folded.size();) {
    char32_t c = utf8_next(folded, i);
    const auto u = static_cast<UChar32>(c);
    // Tested before the hidden characters because tab and line feed are control characters too;
    // the other order would drop them and join the words on either side.
    if (is_unicode_space(c)) {
      out.push_back(' ');
    } else if (is_hidden(c)) {
      continue;
    } else if (u_charType(u) == U_DECIMAL_DIGIT_NUMBER) {
      // Arabic-Indic three, U+0663, has the digit value 3 and becomes '3'.
      out.push_back(static_cast<char>('0' + u_charDigitValue(u)));
    } else if (u_charType(u) == U_DASH_PUNCTUATION || c == 0x2212) {
      // Unicode files U+2212, the minus sign, under math symbols, so the category test alone would
      // miss it.
      out.push_back('-');
    } else if (char l = lookalike_of(c)) {
      out.push_back(l);
    } else {
      utf8_append(out, c);
    }
  }
  return out;
}

bool hides_identity_card(std::string_view text) {
  std::string k;
  for (char c : lookalike_fold(text)) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) k.push_back(c);
    // A tenth letter or digit ends the search: the whole text must be the number, as in "G-000
    // 0001 x", which leaves G0000001x. A number inside a longer sentence does not count.
    if (k.size() > 9) return false;
  }
  if (k.size() != 9) return false;
  // Clearing bit 0x20 upper-cases an ASCII letter; a digit turns into a control code and matches
  // none of the five.
  const char first = static_cast<char>(k[0] & ~0x20);
  if (first != 'F' && first != 'G' && first != 'M' && first != 'S' && first != 'T') return false;
  for (size_t i = 1; i <= 7; ++i)
    if (k[i] < '0' || k[i] > '9') return false;
  return (k[8] >= 'A' && k[8] <= 'Z') || (k[8] >= 'a' && k[8] <= 'z');
}

}  // namespace korvane
