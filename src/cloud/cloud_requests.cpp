/*
 * Builds the outgoing side of a provider call and judges what comes back, without sending anything
 * itself. A caller runs the refusals, joins base URL, headers and one of the two JSON bodies into
 * a request, then passes the answer's status and after it the body through the checks. The custom
 * provider gets the same header as OpenAI. The only shared state is the pair of base overrides
 * behind a mutex.
 */
#include "cloud/cloud_requests.h"

#include <mutex>

#include "common/utf8.h"
#include "store/settings.h"

namespace korvane {

namespace {

std::mutex g_override_mu;
std::optional<std::string> g_anthropic_base;
std::optional<std::string> g_openai_base;

// nlohmann::json reads a braced list as an object when each item is a pair that starts with a
// string; a third item in one pair would turn the whole list into an array.
nlohmann::json message_json(const CloudChatMessage& m) { return {{"role", m.role}, {"content", m.content}}; }

// With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw from
// dump.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// An empty list counts as no tools, so neither body sends an empty tools array.
bool has_tools(const CloudCompleteRequest& r) { return r.tools && !r.tools->empty(); }

}  // namespace

void cloud_fixed_bases_override_for_tests(std::optional<std::string> anthropic, std::optional<std::string> openai) {
  std::lock_guard lk(g_override_mu);
  g_anthropic_base = std::move(anthropic);
  g_openai_base = std::move(openai);
}

Result<std::string> cloud_base_url(DbState& db, CloudProvider p) {
  {
    // The inner block releases the lock before the database read, which needs no override.
    std::lock_guard lk(g_override_mu);
    if (p == CloudProvider::Anthropic) return g_anthropic_base.value_or("https://api.anthropic.com");
    if (p == CloudProvider::Openai) return g_openai_base.value_or("https://api.openai.com");
  }
  auto row = db_read_setting(db, kCustomBaseSetting);
  if (!row) return fail(row.error());
  return cloud_custom_base_check(*row);
}

HttpHeaders cloud_auth_headers(CloudProvider p, const std::string& key) {
  if (p == CloudProvider::Anthropic) return {{"x-api-key", key}, {"anthropic-version", kAnthropicVersion}};
  return {{"Authorization", "Bearer " + key}};
}

Result<std::string> cloud_models_url(const std::string& base, const std::optional<std::string>& cursor) {
  auto parts = url_parse(base + "/v1/models");
  if (!parts) return fail(cloud_error("models-list URL invalid. Check the base URL"));
  std::string url = parts->text;
  // Form encoding keeps a cursor such as a&b from splitting into two parameters: it goes out as
  // after_id=a%26b. The & joins it to a base that already carries a query.
  if (cursor) url += (parts->query.empty() ? "?" : "&") + std::string("after_id=") + form_encode(*cursor);
  return url;
}

std::string openai_completion_body(const std::string& model, const CloudCompleteRequest& req) {
  nlohmann::json body = nlohmann::json::object();
  body["model"] = model;
  nlohmann::json msgs = nlohmann::json::array();
  // Here the system text is the first message; the Anthropic body carries it as a member of its
  // own. cloud_complete_preflight refuses a system role among the messages, so after that check
  // this is the only one.
  if (req.system) msgs.push_back({{"role", "system"}, {"content", *req.system}});
  for (const auto& m : req.messages) msgs.push_back(message_json(m));
  body["messages"] = std::move(msgs);
  body["stream"] = false;
  if (req.max_tokens) body["max_tokens"] = *req.max_tokens;
  if (has_tools(req)) {
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& t : *req.tools) {
      tools.push_back({{"type", "function"},
                       {"function", {{"name", t.name}, {"description", t.description}, {"parameters", cloud_plain_json(t.input_schema)}}}});
    }
    body["tools"] = std::move(tools);
  }
  return dump(body);
}

std::string anthropic_completion_body(const std::string& model, const CloudCompleteRequest& req) {
  nlohmann::json body = nlohmann::json::object();
  body["model"] = model;
  // The Anthropic API requires max_tokens, so a request without one gets 1024; the OpenAI body
  // just leaves it out.
  body["max_tokens"] = req.max_tokens.value_or(1024);
  nlohmann::json msgs = nlohmann::json::array();
  for (const auto& m : req.messages) msgs.push_back(message_json(m));
  body["messages"] = std::move(msgs);
  if (req.system) body["system"] = *req.system;
  if (has_tools(req)) {
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& t : *req.tools) {
      tools.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", cloud_plain_json(t.input_schema)}});
    }
    body["tools"] = std::move(tools);
  }
  return dump(body);
}

Status cloud_complete_preflight(const std::string& model, const CloudCompleteRequest& req) {
  if (trim_unicode_space(model).empty()) {
    return fail(cloud_error(
        "cloud completion refused: no model id. The picker's explicit choice is required (discovery is the only "
        "source)"));
  }
  if (req.messages.empty()) return fail(cloud_error("cloud completion refused: empty message list"));
  for (const auto& m : req.messages) {
    if (m.role != "user" && m.role != "assistant") {
      return fail(cloud_error("cloud completion refused: a message carries a non-allowlisted role"));
    }
  }
  if (req.tools) {
    if (req.tools->size() > 64) {
      return fail(cloud_error("cloud completion refused: too many tool definitions (" +
                              std::to_string(req.tools->size()) + " > 64)"));
    }
    for (const auto& t : *req.tools) {
      // The length is in bytes, not characters: 100 two-byte letters make 200 and pass, 101 make
      // 202 and are refused.
      if (trim_unicode_space(t.name).empty() || t.name.size() > 200) {
        return fail(cloud_error("cloud completion refused: a tool definition carries an empty or oversized name"));
      }
    }
  }
  return {};
}

Status cloud_panic_check(const KillSwitchState& ks) {
  if (kill_switch_is_paused(ks)) return fail(cloud_error("paused (panic-stop). Cloud egress refused; nothing was sent"));
  return {};
}

Status cloud_status_check(long status, const char* label, CloudProvider p) {
  const std::string id = cloud_provider_id(p);
  if (status == 401) {
    return fail(cloud_error(std::string(label) + " refused: the " + id +
                            " key was rejected (401, invalid or revoked); the key itself is never echoed. Re-enter "
                            "it on the settings surface"));
  }
  // Redirects count as failures too, so a 302 is refused here. A 204 passes, and its empty body
  // then fails as non-JSON in cloud_reply_json.
  if (status < 200 || status > 299) {
    return fail(cloud_error(std::string(label) + " failed: " + id + " answered HTTP " + std::to_string(status) +
                            ". Fail closed (response body not echoed)"));
  }
  return {};
}

Result<Json> cloud_reply_json(const std::string& body, const char* label, CloudProvider p) {
  // Measured on the raw text, so json_parse is never given a body nested past the limit.
  if (json_too_deep(body)) {
    return fail(cloud_error(std::string(label) + " failed: " + cloud_provider_id(p) + " answered JSON nested deeper than " +
                            std::to_string(kJsonMaxDepth) + " levels. Fail closed (body not echoed)"));
  }
  auto v = json_parse(body);
  if (!v) {
    return fail(cloud_error(std::string(label) + " failed: " + cloud_provider_id(p) +
                            " answered a non-JSON body. Fail closed (body not echoed)"));
  }
  return *v;
}

}  // namespace korvane
