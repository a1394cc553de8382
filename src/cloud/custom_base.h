// The custom provider's base address, as the setting cloud_custom_base_url
// holds it: checked where the key is about to travel, and where the address
// is saved, so a refused address never gets stored.
#pragma once
#include <optional>
#include <string>

#include "kernel/app_error.h"

namespace korvane {

inline constexpr const char* kCustomBaseSetting = "cloud_custom_base_url";

// The checked base (trimmed, without trailing "/") from the setting's
// value_json (nothing: no row). Plain http:// is accepted for this computer
// and for the private networks of a shop (RFC 1918, link-local, ".local"
// names); anywhere else the key would cross the internet in the clear.
Result<std::string> cloud_custom_base_check(const std::optional<std::string>& value_json);

}  // namespace korvane
