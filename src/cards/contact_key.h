// Contact keys and the per-contact send policy: how a chat's name becomes the
// key that holds and the target check compare, and whether the operator's
// policy lets a send reach that contact.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Drops the direction marks (U+200E, U+200F, U+202A–U+202E) and nothing else.
std::string strip_direction_marks(std::string_view s);
// Drops the direction marks (U+200E, U+200F, U+202A–U+202E) and the check
// marks U+2713, U+2714, U+221A; every run of whitespace (Unicode White_Space
// and U+FEFF) becomes one blank; trimmed.
std::string contact_key_normalize(std::string_view name);
// Every run of whitespace becomes one blank, trimmed.
std::string collapse_whitespace(std::string_view s);
// Equal once whitespace is collapsed, or once it is removed; case counts.
bool text_eq_ignoring_whitespace(std::string_view a, std::string_view b);
// Full Unicode lower case, U+2705, U+2713, U+2714, U+221A dropped, collapsed.
std::string send_policy_key(std::string_view name);
// The policy's verdict for a contact: nothing when the send may go on, else
// the refusal text. row is the setting's JSON text (none: no policy).
std::optional<std::string> send_policy_check(const std::optional<std::string>& row, std::string_view contact);

}  // namespace korvane
