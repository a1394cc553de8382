/*
 * Keeps an MCP server's bearer token, the site a pasted token belongs to and the OAuth sign-in
 * record as separate keychain entries keyed by server id, and trades the record's refresh token
 * for a new bearer token. A refresh and a sign-out take the same per-server mutex, so neither can
 * slip between the other's steps. The plain save, read and delete functions take no lock
 * themselves, which lets the two locked paths call them.
 */
#include "cloud/mcp_tokens.h"


#include <chrono>
#include <cstdio>

#include "common/json.h"
#include "platform/secret_store.h"
#include "store/secret_binding.h"

namespace korvane {

// The map's mutex is held only for the lookup and is released on return; the caller then locks the
// mutex it got. Callers with the same id share one mutex, and the shared pointer keeps it alive
// while they use it.
std::shared_ptr<std::mutex> mcp_server_lock(McpRefreshLocks& locks, const std::string& server_id) {
  std::lock_guard lk(locks.mu);
  auto& slot = locks.per_server[server_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::string mcp_token_account(const std::string& server_id) { return "mcp:" + server_id; }
std::string mcp_oauth_account(const std::string& server_id) { return "mcp-oauth:" + server_id; }
std::string mcp_site_account(const std::string& server_id) { return "mcp-site:" + server_id; }

Status mcp_save_token(const std::string& server_id, const std::string& token, const std::optional<std::string>& site) {
  if (auto st = keychain_set(mcp_token_account(server_id), token); !st) return fail(mcp_error(st.error()));
  auto bound = secret_site_write(os_secret_store(), mcp_site_account(server_id), token, site);
  // Without a site the record is only tidied away: a record left from an
  // earlier token does not vouch for this one.
  if (!bound && site) return fail(mcp_error(bound.error()));
  return {};
}

std::optional<std::string> mcp_pasted_site(const std::string& server_id, const std::string& token) {
  return secret_site_read(os_secret_store(), mcp_site_account(server_id), token);
}

// A missing entry answers false and only a failed keychain read is an error, unlike
// mcp_token_read, which counts both as absent.
Result<bool> mcp_has_token(const std::string& server_id) {
  auto got = keychain_get(mcp_token_account(server_id));
  if (!got) return fail(mcp_error(got.error()));
  return got->has_value();
}

Status mcp_token_delete(const std::string& server_id) {
  if (auto st = keychain_delete(mcp_token_account(server_id)); !st) return fail(mcp_error(st.error()));
  // Only tidying: a site record without its token vouches for nothing.
  (void)keychain_delete(mcp_site_account(server_id));
  return {};
}

Status mcp_oauth_state_delete(const std::string& server_id) {
  if (auto st = keychain_delete(mcp_oauth_account(server_id)); !st) return fail(mcp_error(st.error()));
  return {};
}

Status mcp_sign_out(McpRefreshLocks& locks, const std::string& server_id) {
  auto server = mcp_server_lock(locks, server_id);
  std::lock_guard hold(*server);
  // The record first: without its refresh token nothing can sign the server in again.
  auto record = mcp_oauth_state_delete(server_id);
  auto token = mcp_token_delete(server_id);
  if (!record) return record;
  return token;
}

std::optional<std::string> mcp_token_read(const std::string& server_id) {
  auto got = keychain_get(mcp_token_account(server_id));
  if (!got || !*got) return std::nullopt;
  return **got;
}

std::optional<StoredOAuth> mcp_oauth_state_read(const std::string& server_id) {
  auto got = keychain_get(mcp_oauth_account(server_id));
  if (!got || !*got) return std::nullopt;
  auto rec = read_stored_oauth(**got);
  if (!rec) return std::nullopt;
  return *rec;
}

// Rewords only the open failure: "keychain open: denied" becomes "keychain: denied", and any other
// text passes unchanged.
Status mcp_keychain_write(const std::string& account, const std::string& secret) {
  auto st = keychain_set(account, secret);
  if (st) return {};
  constexpr std::string_view open = "keychain open: ";
  if (st.error().starts_with(open)) return fail(mcp_error("keychain: " + st.error().substr(open.size())));
  return fail(mcp_error(st.error()));
}

uint64_t now_unix_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time; 0
  // is returned instead.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

HttpRequest mcp_http_request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.user_agent = kMcpUserAgent;
  r.connect_timeout = std::chrono::seconds(10);
  r.timeout = std::chrono::seconds(60);
  r.max_body = kMcpSigninMaxBody;
  return r;
}

// A dead answer makes the caller delete the sign-in, so doubt counts as alive: status 503 with
// invalid_grant is not dead, nor is 400 with an unreadable body. Status 400 with invalid_grant is
// dead unless the body says retryable or its description is exactly the rotation sentence.
bool mcp_refresh_is_dead(long status, const std::optional<TokenErrorBody>& body) {
  if (status != 400 && status != 401) return false;
  if (!body || !body->error) return false;
  const std::string& e = *body->error;
  if (e != "invalid_grant" && e != "invalid_client" && e != "unauthorized_client") return false;
  if (body->retryable.value_or(false)) return false;
  return !(body->error_description && *body->error_description == kRotationSentence);
}

// Runs while mcp_refresh_token holds the server's lock, so it uses the plain deletes; calling
// mcp_sign_out here would lock the same mutex twice. A failed delete is only logged, and the other
// is still tried.
void mcp_dead_signin_cleanup(const std::string& server_id) {
  if (auto st = mcp_token_delete(server_id); !st) {
    std::fprintf(stderr, "[korvane-harness] mcp: dead sign-in cleanup, mcp:%s delete failed: %s\n", server_id.c_str(),
                 app_error_text(st.error()).c_str());
  }
  if (auto st = mcp_oauth_state_delete(server_id); !st) {
    std::fprintf(stderr, "[korvane-harness] mcp: dead sign-in cleanup, mcp-oauth:%s delete failed: %s\n",
                 server_id.c_str(), app_error_text(st.error()).c_str());
  }
}

McpRefreshOutcome mcp_refresh_token(McpRefreshLocks& locks, const std::string& server_id,
                                    const std::optional<std::string>& stale) {
  auto server = mcp_server_lock(locks, server_id);
  std::lock_guard hold(*server);
  const McpRefreshOutcome failed{McpRefresh::Failed, {}};
  // Another refresh, a sign-in or a pasted token already replaced the token that failed.
  if (auto current = mcp_token_read(server_id); current && (!stale || *current != *stale)) {
    // With no stale token given, any stored token ends the call here, so the request below is sent
    // only when the stored token is the stale one or cannot be read.
    return {McpRefresh::Refreshed, *current};
  }
  auto rec = mcp_oauth_state_read(server_id);
  if (!rec || !rec->refresh_token) return failed;

  HttpRequest req = mcp_http_request("POST", rec->token_endpoint);
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.body = form_body({{"grant_type", "refresh_token"},
                        {"refresh_token", *rec->refresh_token},
                        {"client_id", rec->client_id},
                        {"resource", rec->resource}});
  auto ans = http_send(req);
  if (!ans) return failed;
  if (ans->status >= 200 && ans->status <= 299) {
    auto tok = read_token_response(ans->body);
    if (!tok) return failed;
    rec->access_token = tok->access_token;
    // An answer without a new refresh token leaves the old one in use.
    if (tok->refresh_token) rec->refresh_token = tok->refresh_token;
    // With the clock at 1000 and expires_in 3600 this stores 4600; without expires_in the old
    // expiry is cleared, since it described the replaced token.
    rec->expires_at = tok->expires_in ? std::optional<uint64_t>(now_unix_secs() + *tok->expires_in) : std::nullopt;
    // The record goes first because it may hold a new refresh token: if the token write then
    // fails, a later refresh can still start from the record.
    if (!mcp_keychain_write(mcp_oauth_account(server_id), stored_oauth_to_json(*rec))) return failed;
    if (!mcp_keychain_write(mcp_token_account(server_id), rec->access_token)) return failed;
    return {McpRefresh::Refreshed, rec->access_token};
  }
  std::optional<TokenErrorBody> body;
  if (auto b = read_token_error_body(ans->body)) body = *b;
  if (mcp_refresh_is_dead(ans->status, body)) {
    mcp_dead_signin_cleanup(server_id);
    return {McpRefresh::Dead, {}};
  }
  return failed;
}

}  // namespace korvane
