#include "models/prompt_text.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>

#include "common/utf8.h"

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

// "<word|>": the closing form of the templates that open with "<|word>".
bool closing_token_at(std::string_view s, size_t i) {
  size_t j = i + 1;
  const size_t start = j;
  while (j < s.size() && word_char(s[j])) ++j;
  return j > start && s.substr(j).starts_with("|>");
}

// The loaded model's own tokens: by first byte, the lengths to try, longest first.
struct ModelTokens {
  std::unordered_set<std::string> texts;
  std::array<std::set<size_t, std::greater<>>, 256> lengths;
};
std::mutex g_tokens_mu;
std::shared_ptr<const ModelTokens>& tokens_cell() {
  static std::shared_ptr<const ModelTokens> t;
  return t;
}

bool breakable(std::string_view token) {
  size_t i = 0;
  bool all_space = true;
  size_t chars = 0;
  while (i < token.size()) {
    char32_t c = utf8_next(token, i);
    ++chars;
    all_space = all_space && is_unicode_space(c);
  }
  return chars >= 2 && !all_space;
}

// The byte length of the model token starting at i, or 0.
size_t model_token_at(const ModelTokens& m, std::string_view s, size_t i) {
  for (size_t len : m.lengths[static_cast<unsigned char>(s[i])]) {
    if (len <= s.size() - i && m.texts.contains(std::string(s.substr(i, len)))) return len;
  }
  return 0;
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

void prompt_set_model_tokens(const std::vector<std::string>& tokens) {
  auto m = std::make_shared<ModelTokens>();
  for (const auto& t : tokens) {
    if (!breakable(t)) continue;
    m->texts.insert(t);
    m->lengths[static_cast<unsigned char>(t[0])].insert(t.size());
  }
  std::lock_guard lk(g_tokens_mu);
  tokens_cell() = std::move(m);
}

std::string prompt_text_only(std::string_view s) {
  std::shared_ptr<const ModelTokens> model;
  {
    std::lock_guard lk(g_tokens_mu);
    model = tokens_cell();
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (model) {
      if (model_token_at(*model, s, i) > 0) {
        // Broken after its first character; the rest is looked at again.
        size_t first = i;
        utf8_next(s, first);
        out.append(s.substr(i, first - i));
        out += kBreak;
        i = first;
        continue;
      }
    }
    out += s[i];
    bool breaks = false;
    if (s[i] == '<') {
      const std::string_view rest = s.substr(i + 1);
      breaks = rest.starts_with('|') || rest.starts_with(kFullwidthBar) || tag_token_at(s, i) ||
               closing_token_at(s, i);
    } else if (s[i] == '[') {
      breaks = bracket_token_at(s, i);
    }
    if (breaks) out += kBreak;
    ++i;
  }
  return out;
}

}  // namespace korvane
