/*
 * Decides whether a message may go to a contact under the operator's stored policy. The contact
 * and the list entries all pass through send_policy_key, so they are compared in one form. An
 * empty contact is refused before the row is looked at. A missing row lets the send go on, but a
 * row that does not parse refuses it.
 */
#include "webchat/send_policy.h"

#include <glib.h>

#include <vector>

#include "common/json.h"
#include "common/utf8.h"

namespace korvane {

namespace {

bool is_space(char32_t c) { return is_unicode_space(c) || c == 0xFEFF; }

std::string collapse(std::string_view s) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    char32_t c = utf8_next(s, i);
    if (is_space(c)) {
      // Whitespace is only noted here and written once another character follows, so both ends are
      // trimmed: "  Ann   Lee " gives "Ann Lee".
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    utf8_append(out, c);
  }
  return out;
}

std::vector<std::string> entries(const Json& obj, const char* member) {
  std::vector<std::string> out;
  auto it = obj.find(member);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_string()) continue;
    std::string k = send_policy_key(e.get_ref<const std::string&>());
    // An empty key is found inside every contact, so a blank blocklist entry kept here would
    // refuse every send.
    if (!k.empty()) out.push_back(std::move(k));
  }
  return out;
}

}  // namespace

std::string send_policy_key(std::string_view text) {
  std::string valid = utf8_repair(text);
  gchar* low = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string lowered = low ? low : "";
  g_free(low);
  std::string kept;
  for (size_t i = 0; i < lowered.size();) {
    char32_t c = utf8_next(lowered, i);
    if (c == 0x2705 || c == 0x2713 || c == 0x2714 || c == 0x221A) continue;
    utf8_append(kept, c);
  }
  // Collapsing comes last so that the space left beside a removed check mark goes too.
  return collapse(kept);
}

std::optional<std::string> send_policy_check(const std::optional<std::string>& row, std::string_view contact) {
  std::string key = send_policy_key(contact);
  if (key.empty()) return "send refused: empty/unresolved contact under the send policy. Nothing was sent";
  if (!row) return std::nullopt;
  auto v = json_parse(*row);
  if (!v) return "send refused: the send-policy settings row is unreadable at fire time. Fail closed; nothing was sent";
  if (!v->is_object()) return std::nullopt;
  auto mode = v->find("mode");
  bool allow_mode = mode != v->end() && mode->is_string() && mode->get_ref<const std::string&>() == "allowlist";
  for (const auto& b : entries(*v, "blocklist")) {
    // Blocklist entries match anywhere in the key, so "ann" also blocks "joanna"; allowlist
    // entries below must equal the whole key. A contact on both lists is refused, because this
    // loop runs first.
    if (key.find(b) != std::string::npos) {
      return "send refused: the contact is on the operator's blocklist (live re-read at fire time). Nothing was sent";
    }
  }
  if (allow_mode) {
    for (const auto& a : entries(*v, "allowlist")) {
      if (a == key) return std::nullopt;
    }
    return "send refused: allowlist mode is active and the contact is not on it (live re-read at fire time). Nothing "
           "was sent";
  }
  return std::nullopt;
}

}  // namespace korvane
