/*
 * Carries one JSON request to an MCP server and returns its status and text, adding the stored
 * token and renewing it when needed. mcp_call first honours the panic stop and checks that the
 * token belongs to the target site, then refreshes a token close to expiry and sends through
 * mcp_transmit. If the server says the token is not accepted, it refreshes once and sends a second
 * time. A sign-in that can no longer be refreshed is announced to the app by an event.
 */
#include "cloud/mcp_call.h"

#include <cstdio>

#include "cloud/http_client.h"
#include "cloud/mcp_tokens.h"
#include "common/utf8.h"
#include "store/settings.h"

namespace korvane {

namespace {

AppError mcp_offline(std::string m) { return AppError::of(ErrorKind::McpOffline, std::move(m)); }

// Folds only ASCII letters, so the result does not depend on the locale.
bool is_authorization(const std::string& name) {
  static const std::string want = "authorization";
  if (name.size() != want.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// Sends once, without retrying. An Authorization header from the caller wins, then the token
// passed in, then the stored one. The result names the bearer that was added, so mcp_call knows
// which token was turned down; it is empty when the caller brought its own header.
Result<McpCallResult> mcp_transmit(const std::string& url, const std::string& body, const McpHeaders& headers,
                                   const std::optional<std::string>& server_id,
                                   const std::optional<std::string>& token) {
  HttpRequest req = mcp_http_request("POST", url);
  req.max_body = kMcpReplyMaxBody;
  req.headers.push_back({"Content-Type", "application/json"});
  bool caller_auth = false;
  for (const auto& h : headers.list) {
    if (is_authorization(h.first)) caller_auth = true;
    req.headers.push_back(h);
  }
  std::optional<std::string> bearer;
  if (!caller_auth) {
    bearer = token;
    if (!bearer && server_id) bearer = mcp_token_read(*server_id);
    if (bearer) req.headers.push_back({"Authorization", "Bearer " + *bearer});
  }
  req.body = body;
  auto ans = http_send(req);
  if (!ans) {
    if (ans.error().not_built) {
      return fail(mcp_error("Korvane couldn't get ready to reach this helper. Close the app and open it again (" +
                            ans.error().text + ")"));
    }
    // Only this failure gets the offline kind and may say that nothing was sent. The later ones
    // can happen after the request has reached the server.
    if (ans.error().not_connected) {
      return fail(mcp_offline("mcp_call could not connect, nothing was sent: " + ans.error().text));
    }
    if (ans.error().reading_body) return fail(mcp_error("mcp_call read body failed: " + ans.error().text));
    return fail(mcp_error("mcp_call request failed: " + ans.error().text));
  }
  // One copy of the body: repaired only when it is not valid UTF-8.
  std::string text = utf8_valid(ans->body) ? std::move(ans->body) : utf8_repair(ans->body);
  return McpCallResult{static_cast<uint16_t>(ans->status), std::move(text), std::move(bearer)};
}

// Leaves the bearer out, so the token does not travel back with the answer.
Json result_json(McpCallResult r) {
  Json j = Json::object();
  j["status"] = r.status;
  j["text"] = std::move(r.text);
  return j;
}

void emit_signed_out(AppHandle& app, const std::string& server_id) {
  Json p = Json::object();
  p["server_id"] = server_id;
  app.emit(kMcpSignedOutEvent, p);
}

// A token goes only to the site it was given for: the sign-in record's
// resource, or the site saved with a pasted token. An address that moved
// since (a restored backup, an edited store) needs the operator again.
Status mcp_token_site_check(const std::string& server_id, const std::optional<StoredOAuth>& signin,
                            const std::string& url) {
  std::optional<std::string> token;
  // A pasted token is looked up only when there is no sign-in record, so the record decides the
  // site when both exist.
  if (!signin) token = mcp_token_read(server_id);
  if (!signin && !token) return {};  // nothing to carry
  auto site = signin ? url_origin(signin->resource) : mcp_pasted_site(server_id, *token);
  const auto target = url_origin(url);
  // Both origins must be known and equal. An address that cannot be parsed has no origin and is
  // refused, even if the token's site is known.
  if (site && target && *site == *target) return {};
  std::fprintf(stderr, "[korvane-harness] mcp: the token of %s was kept from an address it was not given for\n",
               server_id.c_str());
  if (!site) {
    return fail(mcp_error("the token of " + server_id +
                          " was saved without the address it belongs to, so it is not sent anywhere. Nothing was "
                          "sent; paste it again or sign in again on the MCP Connections page"));
  }
  const std::string elsewhere = target.value_or(std::string("this address"));
  if (!signin) {
    return fail(mcp_error("the token of " + server_id + " was pasted for " + *site + ", not for " + elsewhere +
                          ". Nothing was sent; paste the token again or sign in on the MCP Connections page"));
  }
  return fail(mcp_error("the sign-in of " + server_id + " was given for " + *site + ", not for " + elsewhere +
                        ". Nothing was sent; sign in again or paste the token again on the MCP Connections page"));
}

}  // namespace

// On failure, out may already hold the entries read before the bad one, so the caller must not use
// it.
bool read_record(const Json& v, McpHeaders& out, std::string& err) {
  if (!v.is_object()) {
    err = json_unexpected(v, "a map");
    return false;
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    // The mark is not one of the caller's headers and must not be sent as one.
    if (it.key() == kDuplicateKeyMark) continue;
    if (!it.value().is_string()) {
      err = json_unexpected(it.value(), "a string");
      return false;
    }
    out.list.push_back({it.key(), it.value().get<std::string>()});
  }
  return true;
}

bool mcp_reply_is_unauthorized(const std::string& text) {
  // Most answers are not this refusal: a large one is not parsed for it.
  if (text.find("-32001") == std::string::npos) return false;
  // The digits may also stand in ordinary result text, so the code is confirmed in its place under
  // "error".
  auto v = json_parse(text);
  if (!v || !v->is_object()) return false;
  auto e = v->find("error");
  if (e == v->end() || !e->is_object()) return false;
  auto c = e->find("code");
  // The unsigned test comes before the conversion, so a huge positive number cannot wrap round to
  // a negative one.
  return c != e->end() && c->is_number_integer() && !c->is_number_unsigned() && c->get<int64_t>() == -32001;
}

// The first entry with this id decides. Its "url" goes before "endpoint", and a "url" that cannot
// be parsed gives nothing without trying the other.
std::optional<std::string> mcp_configured_site(DbState& db, const std::string& server_id) {
  auto row = db_read_setting(db, "mcp_servers");
  if (!row || !*row) return std::nullopt;
  auto list = json_parse(**row);
  if (!list || !list->is_array()) return std::nullopt;
  for (const auto& s : *list) {
    if (!s.is_object() || !s.contains("id") || !s["id"].is_string() || s["id"].get<std::string>() != server_id) continue;
    for (const char* k : {"url", "endpoint"}) {
      if (s.contains(k) && s[k].is_string()) return url_origin(s[k].get<std::string>());
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Sends at most twice: the second time only after a refused token has been refreshed.
Result<Json> mcp_call(KillSwitchState& ks, McpRefreshLocks& locks, AppHandle& app, const std::string& url,
                      const std::string& body, const McpHeaders& headers, const std::optional<std::string>& given_id) {
  // Comes first, so a paused app neither refreshes a token nor contacts the server.
  if (kill_switch_is_paused(ks)) return fail(mcp_error("paused (panic-stop). MCP transmit refused; nothing was sent"));
  std::optional<std::string> server_id = given_id;
  // The sign-in record, read once: it names the token's site and its expiry.
  std::optional<StoredOAuth> signin;
  if (server_id) {
    signin = mcp_oauth_state_read(*server_id);
    // Checked before any refresh or send, so a token that belongs to another site stops the call
    // here.
    if (auto st = mcp_token_site_check(*server_id, signin, url); !st) return fail(st.error());
  }
  std::optional<std::string> token;
  // Renews a minute early, so the token does not run out on the way: with an expiry of 1000, the
  // refresh starts at 940 and not at 939.
  if (server_id && signin && signin->expires_at && now_unix_secs() + 60 >= *signin->expires_at) {
    auto out = mcp_refresh_token(locks, *server_id, signin->access_token);
    // If the refresh gives no new token, this stays empty and mcp_transmit falls back to the
    // stored one; the server's answer then decides.
    if (out.kind == McpRefresh::Refreshed) token = out.token;
    if (out.kind == McpRefresh::Dead) emit_signed_out(app, *server_id);
  }
  auto first = mcp_transmit(url, body, headers, server_id, token);
  if (!first) return fail(first.error());
  // A server may refuse the token with status 401 or with an error inside a reply of another
  // status, so both are checked.
  const bool unauthorized = first->status == 401 || mcp_reply_is_unauthorized(first->text);
  // Without a server id there is no stored sign-in to renew, so the refusal goes back as it came.
  if (!unauthorized || !server_id) return result_json(std::move(*first));
  // The token found wanting is the one this request carried: read again
  // now, it may already be the one another call's refresh just wrote.
  std::optional<std::string> stale = token ? token : first->bearer ? first->bearer : mcp_token_read(*server_id);
  auto out = mcp_refresh_token(locks, *server_id, stale);
  if (out.kind == McpRefresh::Refreshed) {
    // The second answer is returned whatever it says, so a server that keeps refusing cannot cause
    // a loop.
    auto second = mcp_transmit(url, body, headers, server_id, out.token);
    if (!second) return fail(second.error());
    return result_json(std::move(*second));
  }
  if (out.kind == McpRefresh::Dead) emit_signed_out(app, *server_id);
  // Without a new token, the caller gets the server's first refusal as a normal result and not as
  // an error.
  return result_json(std::move(*first));
}

}  // namespace korvane
