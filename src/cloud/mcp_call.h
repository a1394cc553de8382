// The transport between the interface's MCP client and a remote MCP server:
// one POST with the server's bearer token, a refresh ahead of expiry, and
// one refresh and retry when the server answers that the caller is not
// authorised. The token is sent only to the site it was issued for.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cards/kill_switch.h"
#include "cloud/mcp_records.h"
#include "cloud/mcp_states.h"
#include "common/json.h"
#include "kernel/app_error.h"
#include "kernel/app_handle.h"
#include "store/db_state.h"

namespace korvane {

struct McpHeaders {
  std::vector<std::pair<std::string, std::string>> list;
};
bool read_record(const Json& v, McpHeaders& out, std::string& err);

// The most one MCP answer may hold. Tool results carry text and, at most,
// a few pictures written out as base64; anything longer is refused.
inline constexpr size_t kMcpReplyMaxBody = size_t{16} << 20;

struct McpCallResult {
  uint16_t status = 0;
  std::string text;
  std::optional<std::string> bearer;  // the stored token the request carried, if it carried one
};

Result<Json> mcp_call(KillSwitchState& ks, McpRefreshLocks& locks, AppHandle& app, const std::string& url,
                      const std::string& body, const McpHeaders& headers, const std::optional<std::string>& server_id);

// A JSON-RPC error with the integer code -32001 at the top level.
bool mcp_reply_is_unauthorized(const std::string& text);

// The site ("scheme://host[:port]") of the address the connections page
// keeps for the server in the "mcp_servers" setting now. A pasted token is
// bound to it when it is saved; a call never trusts it later, since a
// restored backup or an edit of the store can change it.
std::optional<std::string> mcp_configured_site(DbState& db, const std::string& server_id);

}  // namespace korvane
