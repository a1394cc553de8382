/*
 * Turns chat names into comparable keys and judges a contact against the send policy. The text
 * helpers walk UTF-8 one code point at a time, leaving some out and, in the collapsing ones,
 * folding whitespace. The policy check puts the contact and the list entries through the same
 * send_policy_key, so both sides are compared in one form.
 */
#include "cards/contact_key.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <vector>

#include "common/json.h"
#include "common/utf8.h"

namespace korvane {
namespace {

// U+FEFF lacks the Unicode White_Space property, so it is tested by hand.
bool is_ws(char32_t c) { return c == 0xFEFF || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_direction_mark(char32_t c) { return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E); }
bool is_check_mark(char32_t c) { return c == 0x2713 || c == 0x2714 || c == 0x221A; }

// Dropped characters vanish before whitespace is looked at, so they neither end a run nor start
// one: with the check mark dropped, "a ✓ b" gives "a b", not two blanks.
template <class Drop>
std::string collapse_dropping(std::string_view s, Drop drop) {
  std::string out;
  bool pending_blank = false;
  for (size_t i = 0; i < s.size();) {
    char32_t c = utf8_next(s, i);
    if (drop(c)) continue;
    if (is_ws(c)) {
      // A blank is only noted here and written before the next kept character. Leading whitespace
      // finds out empty and trailing whitespace is never written, which does the trimming.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    utf8_append(out, c);
  }
  return out;
}

template <class Drop>
std::string dropping(std::string_view s, Drop drop) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t c = utf8_next(s, i);
    if (!drop(c)) utf8_append(out, c);
  }
  return out;
}

std::string without_ws(std::string_view s) { return dropping(s, is_ws); }

std::vector<std::string> policy_list(const Json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_string()) continue;
    auto k = send_policy_key(e.get<std::string>());
    // An empty key must not enter a list: find("") succeeds in every string, so one blank
    // blocklist entry would refuse every contact.
    if (!k.empty()) out.push_back(std::move(k));
  }
  return out;
}

}  // namespace

std::string collapse_whitespace(std::string_view s) {
  return collapse_dropping(s, [](char32_t) { return false; });
}

std::string strip_direction_marks(std::string_view s) { return dropping(s, is_direction_mark); }

std::string contact_key_normalize(std::string_view name) {
  return collapse_dropping(name, [](char32_t c) { return is_direction_mark(c) || is_check_mark(c); });
}

bool text_eq_ignoring_whitespace(std::string_view a, std::string_view b) {
  auto ca = collapse_whitespace(a), cb = collapse_whitespace(b);
  // "a b" and "ab" differ once collapsed but match in the second test.
  return ca == cb || without_ws(ca) == without_ws(cb);
}

std::string send_policy_key(std::string_view name) {
  std::string lowered;
  // The root locale keeps keys the same on every machine; Turkish rules, for one, lower "I"
  // differently.
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  return collapse_dropping(lowered, [](char32_t c) { return c == 0x2705 || is_check_mark(c); });
}

std::optional<std::string> send_policy_check(const std::optional<std::string>& row, std::string_view contact) {
  std::string key = send_policy_key(contact);
  // This comes before the test for a missing row, so a name made only of check marks is refused
  // even when no policy is set.
  if (key.empty()) return "send refused: empty/unresolved contact under the send policy. Nothing was sent";
  if (!row) return std::nullopt;
  auto v = json_parse(*row);
  if (!v) return "send refused: the send-policy settings row is unreadable at fire time. Fail closed; nothing was sent";
  if (!v->is_object()) return std::nullopt;
  // The blocklist matches parts of a key: the entry "ann" also refuses "joanna". It runs before
  // the mode is read, so it wins over the allowlist.
  for (const auto& b : policy_list(*v, "blocklist"))
    if (key.find(b) != std::string::npos)
      return "send refused: the contact is on the operator's blocklist (live re-read at fire time). Nothing was sent";
  auto mode = v->find("mode");
  // Here the whole key must match, and a missing or empty list refuses everyone. Any other mode
  // leaves just the blocklist in force.
  if (mode != v->end() && mode->is_string() && *mode == "allowlist") {
    for (const auto& a : policy_list(*v, "allowlist"))
      if (a == key) return std::nullopt;
    return "send refused: allowlist mode is active and the contact is not on it (live re-read at fire time). "
           "Nothing was sent";
  }
  return std::nullopt;
}

}  // namespace korvane
