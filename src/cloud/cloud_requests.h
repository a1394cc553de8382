// What goes out to a cloud model provider: base URLs, authentication
// headers, the models-list URL, the two request body shapes, the pre-flight
// refusals, the panic-stop gate and the answer status rule. No message ever
// repeats a key or a response body.
#pragma once
#include <optional>
#include <string>

#include "cards/kill_switch.h"
#include "cloud/cloud_answers.h"
#include "cloud/cloud_keys.h"
#include "cloud/http_client.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

inline constexpr const char* kCloudCompletionLabel = "cloud completion";
inline constexpr const char* kModelsProbeLabel = "models-list probe";
inline constexpr const char* kAnthropicVersion = "2023-06-01";

Result<std::string> cloud_base_url(DbState& db, CloudProvider p);
// The custom base checks on a setting's value_json (nothing: no row).
Result<std::string> cloud_custom_base_check(const std::optional<std::string>& value_json);
HttpHeaders cloud_auth_headers(CloudProvider p, const std::string& key);
Result<std::string> cloud_models_url(const std::string& base, const std::optional<std::string>& cursor);

// Bodies, members in ascending byte order of their names.
std::string openai_completion_body(const std::string& model, const CloudCompleteRequest& req);
std::string anthropic_completion_body(const std::string& model, const CloudCompleteRequest& req);

Status cloud_complete_preflight(const std::string& model, const CloudCompleteRequest& req);
Status cloud_panic_check(const KillSwitchState& ks);
// 401 and other non-2xx statuses refused; the body is never looked at then.
Status cloud_status_check(long status, const char* label, CloudProvider p);
Result<Json> cloud_reply_json(const std::string& body, const char* label, CloudProvider p);

// Test builds point the two fixed public bases at a stand-in on this
// computer; nothing in the shipped program calls it.
void cloud_fixed_bases_override_for_tests(std::optional<std::string> anthropic, std::optional<std::string> openai);

}  // namespace korvane
