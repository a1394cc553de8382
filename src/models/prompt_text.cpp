#include "models/prompt_text.h"

#include <array>

namespace korvane {

namespace {

constexpr std::string_view kBreak = "\xE2\x80\x8B";        // U+200B ZERO WIDTH SPACE
constexpr std::string_view kFullwidthBar = "\xEF\xBD\x9C";  // U+FF5C, as some templates write "<｜…｜>"

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@';
}

// "<word>" or "</word>" at i that a template could own as a control token.
bool tag_token_at(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '/') ++j;
  const size_t start = j;
  while (j < s.size() && word_char(s[j])) ++j;
  if (j == start || j >= s.size() || s[j] != '>') return false;
  const std::string_view word = s.substr(start, j - start);
  if (word.find('_') != std::string_view::npos) return true;
  static constexpr std::array<std::string_view, 6> markers = {"s", "bos", "eos", "pad", "unk", "mask"};
  for (auto m : markers)
    if (word == m) return true;
  return false;
}

// "[WORD]" or "[/WORD]": capitals, digits and "_", at least three.
bool bracket_token_at(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '/') ++j;
  const size_t start = j;
  bool letter = false;
  while (j < s.size() && ((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= '0' && s[j] <= '9') || s[j] == '_')) {
    letter = letter || (s[j] >= 'A' && s[j] <= 'Z');
    ++j;
  }
  return letter && j - start >= 3 && j < s.size() && s[j] == ']';
}

}  // namespace

std::string prompt_text_only(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    bool breaks = false;
    if (s[i] == '<') {
      const std::string_view rest = s.substr(i + 1);
      breaks = rest.starts_with('|') || rest.starts_with(kFullwidthBar) || tag_token_at(s, i);
    } else if (s[i] == '[') {
      breaks = bracket_token_at(s, i);
    }
    if (breaks) out += kBreak;
  }
  return out;
}

}  // namespace korvane
