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
#include "cloud/custom_base.h"
#include "cloud/http_client.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

inline constexpr const char* kCloudCompletionLabel = "cloud completion";
inline constexpr const char* kModelsProbeLabel = "models-list probe";
inline constexpr const char* kAnthropicVersion = "2023-06-01";

// The most a provider's answer may hold. A completion is text of at most a
// few hundred thousand characters plus tool calls; a page of the model list
// is a few hundred rows. Anything longer is refused, never held in memory.
inline constexpr size_t kCloudCompletionMaxBody = size_t{8} << 20;
inline constexpr size_t kCloudModelsPageMaxBody = size_t{4} << 20;

Result<std::string> cloud_base_url(DbState& db, CloudProvider p);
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
