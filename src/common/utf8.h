// UTF-8 text helpers: repair, code-point counting and cutting, Unicode
// white-space trimming. Cuts never split a character.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_repair(std::string_view s);
bool utf8_valid(std::string_view s);
// Number of code points (the text is assumed valid).
size_t utf8_count(std::string_view s);
// Number of UTF-16 units: what the page and the logs count as characters.
size_t utf16_length(std::string_view s);
// The first n code points.
std::string_view utf8_head(std::string_view s, size_t n);
// The longest prefix of at most max_bytes bytes that ends on a character boundary.
std::string_view utf8_head_bytes(std::string_view s, size_t max_bytes);
// Input repeated in an error text: its first kEchoMaxChars characters and a
// note of its whole size, so that a refusal never repeats a huge input whole.
inline constexpr size_t kEchoMaxChars = 200;
std::string clip_echo(std::string_view input, size_t max_chars = kEchoMaxChars);
// Characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c);
std::string_view trim_unicode_space(std::string_view s);
// Control characters, the line and paragraph separators, and characters that
// show nothing or act on their neighbours (direction marks, zero-width spaces
// and joiners, the byte-order mark): in a file name they show the operator
// something other than what is written, or break the line it is shown on.
bool is_hidden_or_breaking_char(char32_t c);
// True when the (valid UTF-8) text holds such a character.
bool has_hidden_or_breaking_char(std::string_view s);
// Decodes one code point at s[i], advancing i; returns U+FFFD on a bad byte.
char32_t utf8_next(std::string_view s, size_t& i);
void utf8_append(std::string& out, char32_t c);

}  // namespace korvane
