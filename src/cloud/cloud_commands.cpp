/*
 * Carries out the two provider commands by chaining checks and lookups, each of which ends the
 * command with its own error. Both commands test the panic stop, parse the provider, read its key,
 * work out the base URL and match the two; a request is built only after that. cloud_exchange does
 * the one send and turns the answer into JSON, which the provider's reader then shapes. A custom
 * provider takes the OpenAI branches throughout.
 */
#include "cloud/cloud_commands.h"

#include "cloud/cloud_requests.h"
#include "common/utf8.h"

namespace korvane {

namespace {

// One request to the provider and its answer as JSON. A client that cannot be
// set up, a failed send, a refused status, a body that cannot be read (too
// large included) and a non-JSON answer each fail with their own text;
// `not_ready` says what could not be done, `request` names the request.
// The status is decided before the body is read: a refusal's body is never
// used, so a peer that drips it cannot turn the refusal into a time-out.
Result<Json> cloud_exchange(HttpRequest req, const char* label, CloudProvider p, const char* not_ready,
                            const char* request, size_t max_body) {
  req.max_body = max_body;
  req.body_only_if_2xx = true;
  req.carries_key = true;
  auto ans = http_send(req);
  // The two flagged failures must be tested before the plain one below, which matches every failed
  // send and would swallow them.
  if (!ans && ans.error().not_built) {
    return fail(cloud_error(std::string("Korvane couldn't get ready to ") + not_ready +
                            ". Close the app and open it again (" + ans.error().text + ")"));
  }
  if (!ans && ans.error().reading_body) {
    return fail(cloud_error(std::string(request) + " read body failed: " + ans.error().text));
  }
  if (!ans) return fail(cloud_error(std::string(request) + " request failed: " + ans.error().text));
  // The status has to pass before the body is parsed: a 404 ends here with its number, not as a
  // non-JSON answer.
  if (auto st = cloud_status_check(ans->status, label, p); !st) return fail(st.error());
  return cloud_reply_json(ans->body, label, p);
}

}  // namespace

Result<Json> cloud_complete(KillSwitchState& ks, DbState& db, const std::string& provider, const std::string& model,
                            const CloudCompleteRequest& payload) {
  if (auto st = cloud_panic_check(ks); !st) return fail(st.error());
  auto p = cloud_provider_parse(provider);
  if (!p) return fail(p.error());
  // Runs before the key is read, so a request with a blank model or no messages never touches the
  // credential store.
  if (auto st = cloud_complete_preflight(model, payload); !st) return fail(st.error());
  auto key = cloud_key_read(db, *p);
  if (!key) return fail(key.error());
  auto base = cloud_base_url(db, *p);
  if (!base) return fail(base.error());
  if (auto st = cloud_key_site_check(*p, *key, *base); !st) return fail(st.error());
  const bool anthropic = *p == CloudProvider::Anthropic;
  HttpRequest req;
  req.method = "POST";
  req.url = *base + (anthropic ? "/v1/messages" : "/v1/chat/completions");
  req.timeout = std::chrono::seconds(300);
  req.headers.push_back({"Content-Type", "application/json"});
  for (auto& h : cloud_auth_headers(*p, *key)) req.headers.push_back(std::move(h));
  req.body = anthropic ? anthropic_completion_body(model, payload) : openai_completion_body(model, payload);
  // Asked a second time because reading the key and the base takes time, and a pause set meanwhile
  // must still stop the send.
  if (auto st = cloud_panic_check(ks); !st) return fail(st.error());
  auto json = cloud_exchange(std::move(req), kCloudCompletionLabel, *p, "reach your cloud service", "cloud completion",
                             kCloudCompletionMaxBody);
  if (!json) return fail(json.error());
  auto done = anthropic ? anthropic_completion_parse(*json) : openai_completion_parse(*json);
  if (!done) return fail(done.error());
  return cloud_completion_json(*done);
}

Result<Json> cloud_models_list(KillSwitchState& ks, DbState& db, const std::string& provider) {
  if (auto st = cloud_panic_check(ks); !st) return fail(st.error());
  auto p = cloud_provider_parse(provider);
  if (!p) return fail(p.error());
  auto key = cloud_key_read(db, *p);
  if (!key) return fail(key.error());
  auto base = cloud_base_url(db, *p);
  if (!base) return fail(base.error());
  if (auto st = cloud_key_site_check(*p, *key, *base); !st) return fail(st.error());
  std::vector<CloudModelEntry> rows;
  std::optional<std::string> cursor;
  // At most 32 requests are made. The cursor is tested at the end of each pass, so a list that
  // ends on page 32 is returned, while a 32nd page that still names a next one drops the rows
  // gathered and fails.
  for (int page = 1; page <= kCloudModelsPageLimit; ++page) {
    if (auto st = cloud_panic_check(ks); !st) return fail(st.error());
    auto url = cloud_models_url(*base, cursor);
    if (!url) return fail(url.error());
    HttpRequest req;
    req.url = *url;
    req.timeout = std::chrono::seconds(60);
    req.headers = cloud_auth_headers(*p, *key);
    auto json = cloud_exchange(std::move(req), kModelsProbeLabel, *p, "check this key", "models-list",
                               kCloudModelsPageMaxBody);
    if (!json) return fail(json.error());
    // Stays empty in the OpenAI branch, so that listing ends after one page.
    std::optional<std::string> next;
    if (*p == CloudProvider::Anthropic) {
      auto parsed = anthropic_models_page_parse(*json);
      if (!parsed) return fail(parsed.error());
      for (auto& e : parsed->entries) rows.push_back(std::move(e));
      next = std::move(parsed->cursor);
    } else {
      auto parsed = openai_models_parse(*json);
      if (!parsed) return fail(parsed.error());
      for (auto& e : *parsed) rows.push_back(std::move(e));
    }
    if (!next) {
      // Runs once on the rows of all pages joined, not page by page.
      auto all = cloud_models_nonempty(std::move(rows));
      if (!all) return fail(all.error());
      Json out = Json::array();
      for (const auto& e : *all) out.push_back(cloud_model_entry_json(e));
      return out;
    }
    cursor = std::move(next);
  }
  return fail(cloud_error("models-list probe failed: paging did not terminate within " +
                          std::to_string(kCloudModelsPageLimit) + " pages. Fail closed"));
}

}  // namespace korvane
