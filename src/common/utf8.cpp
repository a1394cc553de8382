/*
 * Checks, repairs, measures, cuts and trims UTF-8, and classifies the decoded characters. One
 * helper decides what a valid sequence is for the validator, the repair and the decoder, so they
 * agree on every byte. On a bad byte the repair and the decoder both move on by exactly one, which
 * keeps their loops advancing. The counting and cutting functions look only at continuation bits
 * and therefore expect valid text.
 */
#include "common/utf8.h"

#include <unicode/uchar.h>

namespace korvane {

namespace {
// Length of the valid sequence at s[i], or 0 if it is not valid.
size_t valid_seq(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  char32_t min;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) { n = 2; min = 0x80; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; min = 0x800; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; min = 0x10000; cp = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
  // bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The minimum rejects overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes must
  // reach. Surrogates and values past U+10FFFF are refused as well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}
}  // namespace

bool utf8_valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = valid_seq(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_repair(std::string_view s) {
  if (utf8_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = valid_seq(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a bad byte survives. A text
      // ending in the cut sequence E2 82 gets two U+FFFD.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t utf8_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view utf8_head(std::string_view s, size_t n) {
  size_t i = 0;
  size_t count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

std::string clip_echo(std::string_view input, size_t max_chars) {
  std::string_view head = utf8_head(input, max_chars);
  // The head is a prefix of the input, so equal sizes mean nothing was cut and no note is needed.
  if (head.size() == input.size()) return std::string(input);
  return std::string(head) + "\u2026 (" + std::to_string(input.size()) + " bytes in all)";
}

std::string_view utf8_head_bytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[i] is the first byte left out; while it is a continuation byte the cut would split a
  // character. For "aé" (61 C3 A9) and a limit of 2, i moves from A9 back to C3 and "a" remains.
  size_t i = max_bytes;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return s.substr(0, i);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The caller must keep i below s.size(), since the byte at i is read without a check.
char32_t utf8_next(std::string_view s, size_t& i) {
  size_t n = valid_seq(s, i);
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  unsigned char c = static_cast<unsigned char>(s[i]);
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

// Encodes any value as given, so the caller must pass a real code point and no surrogate, or the
// output is not valid UTF-8.
void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t j = start;
    if (!is_unicode_space(utf8_next(s, j))) break;
    start = j;
  }
  size_t end = s.size();
  while (end > start) {
    // Walks back from the last byte to the lead byte of the last character. For U+3000, stored as
    // E3 80 80, that is two steps, and the character is then decoded forwards. The walk never
    // passes start, so text of nothing but blanks ends up empty.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t j = k;
    if (!is_unicode_space(utf8_next(s, j))) break;
    end = k;
  }
  return s.substr(start, end - start);
}

size_t utf16_length(std::string_view s) {
  size_t n = 0;
  // Code points above U+FFFF take a surrogate pair, so U+1F600 counts as 2; a bad byte decodes to
  // U+FFFD and counts as 1.
  for (size_t i = 0; i < s.size();) n += utf8_next(s, i) > 0xFFFF ? 2 : 1;
  return n;
}

}  // namespace korvane

namespace korvane {

bool is_hidden_or_breaking_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  const auto cp = static_cast<UChar32>(c);
  const auto type = static_cast<UCharCategory>(u_charType(cp));
  // The line and paragraph separators have categories of their own, which the control and format
  // tests would miss. The ignorable property adds characters such as the Hangul filler U+3164,
  // which is a letter by category.
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
         type == U_PARAGRAPH_SEPARATOR || u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool has_hidden_or_breaking_char(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (is_hidden_or_breaking_char(utf8_next(s, i))) return true;
  return false;
}

}  // namespace korvane
