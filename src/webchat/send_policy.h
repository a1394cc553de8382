// The operator's send policy (settings row "send_policy"): an allowlist or
// blocklist of recipients, re-read by every send at the moment it fires.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Lower-cased (full Unicode), check marks removed, whitespace collapsed.
std::string send_policy_key(std::string_view text);
// None: the send may go on; otherwise the refusal text.
std::optional<std::string> send_policy_check(const std::optional<std::string>& row, std::string_view contact);

}  // namespace korvane
