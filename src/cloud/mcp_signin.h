// The browser sign-in to a remote MCP server: discovery of its
// authorization server, client registration, PKCE and state, the loopback
// listener that receives the browser's redirect, the token exchange and the
// storing of the token and sign-in record.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cards/kill_switch.h"
#include "cloud/http_client.h"
#include "cloud/mcp_records.h"
#include "cloud/mcp_states.h"
#include "common/base64url.h"
#include "kernel/app_error.h"

namespace korvane {

// ---- the callback
struct CallbackOutcome {
  enum Kind { NotCallback, Code, Declined, Error, NoCode } kind = NotCallback;
  std::string value;  // the code, or the error value
};
CallbackOutcome callback_target_parse(const std::string& target, const std::string& expected_state);
// The whole answer written to the browser for an outcome.
std::string callback_answer(const CallbackOutcome& o);

struct CallbackWaitEnd {
  enum Kind { Code, TimedOut, Cancelled, Failed } kind = Failed;
  std::string code;
  std::optional<AppError> error;
};
// Serves the listener one connection at a time until the right callback, the
// time limit or the cancel signal; the listener is the caller's to close.
CallbackWaitEnd oauth_callback_wait(int listen_fd, const std::string& state, std::chrono::milliseconds limit,
                                    CancelSignal& cancelled, std::chrono::milliseconds read_limit);

// ---- discovery helpers
std::optional<std::string> www_authenticate_resource_metadata(const std::string& header);
std::string well_known_url(const std::string& address, const std::string& name);
std::vector<std::string> protected_resource_metadata_urls(const std::string& endpoint);
std::string resource_identifier(const std::string& endpoint);
std::string authorize_url(const std::string& endpoint, const std::string& client_id, const std::string& redirect,
                          const std::string& challenge, const std::string& state, const std::optional<std::string>& scope,
                          const std::string& resource);
struct PkcePair {
  std::string verifier;
  std::string challenge;
};
PkcePair pkce_pair();
std::string oauth_state_new();
// "429 Too Many Requests", "200 OK", or "<code> <unknown status code>".
std::string http_status_text(long status);
// The first non-blank entry of scopes_supported, trimmed.
std::optional<std::string> requested_scope(const std::optional<std::vector<std::string>>& scopes);

struct Discovery {
  AuthServerMetadata metadata;
  std::string issuer;
};
Result<Discovery> mcp_oauth_discover(const std::string& endpoint);
Result<std::string> mcp_oauth_register(const AuthServerMetadata& md, const std::string& redirect);

// The command: {ok, scope, has_refresh}.
Result<Json> mcp_oauth_connect(KillSwitchState& ks, McpRefreshLocks& locks, McpSigninWaits& waits,
                               const std::string& endpoint, const std::string& server_id);

// Test builds shorten the 15-minute wait and the 10-second read.
void mcp_signin_waits_for_tests(std::chrono::milliseconds wait, std::chrono::milliseconds read);

}  // namespace korvane
