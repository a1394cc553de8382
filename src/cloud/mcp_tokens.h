// An MCP server's two secrets in the credential store — the bearer token
// ("mcp:<id>") and the sign-in record ("mcp-oauth:<id>") — the silent
// refresh of the token under the server's lock, and the dead-sign-in rule.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "cloud/http_client.h"
#include "cloud/mcp_records.h"
#include "cloud/mcp_states.h"
#include "kernel/app_error.h"

namespace korvane {

inline constexpr const char* kMcpUserAgent = "Korvane/0.5.0";
inline constexpr const char* kMcpSignedOutEvent = "mcp-signed-out";
inline constexpr const char* kRotationSentence = "Token rotation is temporarily unavailable. Try again.";

// The most a sign-in document (resource and server metadata, registration,
// token answers) may hold: they are a few hundred bytes of JSON.
inline constexpr size_t kMcpSigninMaxBody = size_t{256} << 10;

inline AppError mcp_error(std::string m) { return AppError::of(ErrorKind::Mcp, std::move(m)); }

std::string mcp_token_account(const std::string& server_id);
std::string mcp_oauth_account(const std::string& server_id);
// A pasted token's site: {"site", "token_sha256"}, written with the token so a
// later change of the server's address cannot carry the token elsewhere.
std::string mcp_site_account(const std::string& server_id);

// The three token commands of the connections page. A pasted token is bound
// to the site the page shows for the server at that moment (`site`, the
// origin of its address; none: the token is kept but no call will carry it).
Status mcp_save_token(const std::string& server_id, const std::string& token, const std::optional<std::string>& site);
Result<bool> mcp_has_token(const std::string& server_id);
Status mcp_token_delete(const std::string& server_id);
Status mcp_oauth_state_delete(const std::string& server_id);
// Ends the sign-in: deletes the sign-in record (with its refresh token) and
// the token, under the server's lock so a refresh running now cannot write
// them back. Both deletes are tried; the first failure is the answer.
Status mcp_sign_out(McpRefreshLocks& locks, const std::string& server_id);

// Reads that count every failure as absent.
std::optional<std::string> mcp_token_read(const std::string& server_id);
// The site a pasted token was saved for, when the record matches this token.
std::optional<std::string> mcp_pasted_site(const std::string& server_id, const std::string& token);
std::optional<StoredOAuth> mcp_oauth_state_read(const std::string& server_id);
// Writes one secret: "keychain: <cause>" when the entry cannot be opened,
// "keychain write: <cause>" when the write is refused.
Status mcp_keychain_write(const std::string& account, const std::string& secret);

uint64_t now_unix_secs();

enum class McpRefresh { Refreshed, Dead, Failed };
struct McpRefreshOutcome {
  McpRefresh kind = McpRefresh::Failed;
  std::string token;  // Refreshed only
};

// Refreshes the server's token unless another caller already replaced the
// stale one. Holds the server's lock for the whole refresh.
McpRefreshOutcome mcp_refresh_token(McpRefreshLocks& locks, const std::string& server_id,
                                    const std::optional<std::string>& stale);
bool mcp_refresh_is_dead(long status, const std::optional<TokenErrorBody>& body);
void mcp_dead_signin_cleanup(const std::string& server_id);

// The common settings of every sign-in and refresh request (a sign-in
// document's size cap included).
HttpRequest mcp_http_request(std::string method, std::string url);

}  // namespace korvane
