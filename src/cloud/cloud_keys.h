// Cloud provider keys: the three providers, their keys in the credential
// store ("cloud:<provider>"), the legacy settings rows read as a fallback
// (never written), and the three key commands of the settings surface.
#pragma once
#include <optional>
#include <string>

#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

enum class CloudProvider { Anthropic, Openai, Custom };

// Byte-exact match of "anthropic", "openai", "custom"; anything else is
// refused with "unknown cloud provider: <text>".
Result<CloudProvider> cloud_provider_parse(const std::string& text);
const char* cloud_provider_id(CloudProvider p);

// The key of a legacy row's value_json: nothing for no row or a blank
// string, the trimmed text otherwise; any other JSON fails closed.
Result<std::optional<std::string>> cloud_key_legacy_value(const std::optional<std::string>& value_json);

// The key for a request: credential store first, then the legacy row.
Result<std::string> cloud_key_read(DbState& db, CloudProvider p);
// The custom provider's key goes only to the base address it was saved for,
// kept beside it in the credential store ("cloud-site:custom"); `base` is the
// checked address the request is about to use. The fixed providers pass.
Status cloud_key_site_check(CloudProvider p, const std::string& key, const std::string& base);

// For the custom provider a key counts only when it was saved for the
// address set now: otherwise the settings surface asks for it again.
Result<bool> cloud_has_key(DbState& db, const std::string& provider);
Status cloud_save_key(DbState& db, const std::string& provider, const std::string& key);
Status cloud_delete_key(DbState& db, const std::string& provider);

inline AppError cloud_error(std::string m) { return AppError::of(ErrorKind::CloudModel, std::move(m)); }

}  // namespace korvane
