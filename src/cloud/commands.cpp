// The command table rows of cloud models and MCP.
#include "cloud/cloud_commands.h"
#include "cloud/cloud_keys.h"
#include "cloud/mcp_browser.h"
#include "cloud/mcp_call.h"
#include "cloud/mcp_signin.h"
#include "cloud/mcp_tokens.h"
#include "kernel/command.h"

namespace korvane {

// Each row ties the name the interface calls to a lambda and to descriptors that fill its
// parameters by position, so the two lists must keep the same order and types. The quoted names
// are the contract with the interface and differ from the C++ names in places: redactedPayload
// fills payload and serverId fills id. Renaming a lambda parameter is free, while renaming a
// string breaks its callers.
std::vector<CommandEntry> cloud_commands() {
  // The braced list is copied into the vector, so a CommandEntry has to stay copyable. The lambdas
  // capture nothing; what they work on reaches them through the descriptors. The two provider
  // requests are async because they can take minutes, while the key commands only touch local
  // stores.
  return {
      sync_cmd("cloud_has_key", [](DbState& db, const std::string& provider) { return cloud_has_key(db, provider); },
               State<DbState>{"state"}, Arg<std::string>{"provider"}),
      sync_cmd("cloud_save_key",
               [](DbState& db, const std::string& provider, const std::string& key) {
                 // The provider arrives as free text and is checked inside cloud_save_key, which
                 // refuses an unknown name before anything is stored. Success carries no value, so
                 // the key is not sent back.
                 return cloud_save_key(db, provider, key);
               },
               State<DbState>{"state"}, Arg<std::string>{"provider"}, Arg<std::string>{"key"}),
      sync_cmd("cloud_delete_key",
               [](DbState& db, const std::string& provider) { return cloud_delete_key(db, provider); },
               State<DbState>{"state"}, Arg<std::string>{"provider"}),
      async_cmd("cloud_complete",
                [](KillSwitchState& ks, DbState& db, const std::string& provider, const std::string& model,
                   const CloudCompleteRequest& payload) { return cloud_complete(ks, db, provider, model, payload); },
                State<KillSwitchState>{"ks"}, State<DbState>{"state"}, Arg<std::string>{"provider"},
                Arg<std::string>{"model"}, Arg<CloudCompleteRequest>{"redactedPayload"}),
      async_cmd("cloud_models_list",
                [](KillSwitchState& ks, DbState& db, const std::string& provider) {
                  // One call may fetch up to 32 pages with a limit of 60 seconds each, 1,920
                  // seconds in the extreme, far too long for the main thread.
                  return cloud_models_list(ks, db, provider);
                },
                State<KillSwitchState>{"ks"}, State<DbState>{"state"}, Arg<std::string>{"provider"}),
      // The token is bound to the address the page shows for the server now.
      sync_cmd("mcp_save_token",
               [](DbState& db, const std::string& id, const std::string& token) {
                 // The address is looked up at the time of the save from the server id; the
                 // interface passes no address, so the binding does not depend on one it claims.
                 return mcp_save_token(id, token, mcp_configured_site(db, id));
               },
               State<DbState>{"state"}, Arg<std::string>{"serverId"}, Arg<std::string>{"token"}),
      sync_cmd("mcp_has_token", [](const std::string& id) { return mcp_has_token(id); }, Arg<std::string>{"serverId"}),
      sync_cmd("mcp_delete_token", [](const std::string& id) { return mcp_token_delete(id); },
               Arg<std::string>{"serverId"}),
      // Sign out and Remove on the connections page end the sign-in whole:
      // the token and the record that could refresh it. It waits for a
      // refresh of the same server to finish, so it runs off the main thread.
      async_cmd("mcp_sign_out",
                [](McpRefreshLocks& locks, const std::string& id) { return mcp_sign_out(locks, id); },
                State<McpRefreshLocks>{"locks"}, Arg<std::string>{"serverId"}),
      async_cmd("mcp_call",
                [](KillSwitchState& ks, McpRefreshLocks& locks, AppHandle& app, const std::string& url,
                   const std::string& body, const McpHeaders& headers, const std::optional<std::string>& id) {
                  // id is the one optional argument in the table, declared with Opt and received
                  // as std::optional, so a call may leave out serverId.
                  return mcp_call(ks, locks, app, url, body, headers, id);
                },
                State<KillSwitchState>{"ks"}, State<McpRefreshLocks>{"locks"}, App{},
                Arg<std::string>{"url"}, Arg<std::string>{"body", TextKind::Long}, Arg<McpHeaders>{"headers"},
                Opt<std::string>{"serverId"}),
      async_cmd("mcp_oauth_connect",
                [](KillSwitchState& ks, McpRefreshLocks& locks, McpSigninWaits& waits, const std::string& endpoint,
                   const std::string& id) { return mcp_oauth_connect(ks, locks, waits, endpoint, id); },
                State<KillSwitchState>{"ks"}, State<McpRefreshLocks>{"locks"}, State<McpSigninWaits>{"waits"},
                Arg<std::string>{"endpoint"}, Arg<std::string>{"serverId"}),
      sync_cmd("mcp_oauth_cancel", [](McpSigninWaits& waits, const std::string& id) { return mcp_oauth_cancel(waits, id); },
               State<McpSigninWaits>{"waits"}, Arg<std::string>{"serverId"}),
      sync_cmd("mcp_oauth_reopen", [](McpSigninWaits& waits, const std::string& id) { return mcp_oauth_reopen(waits, id); },
               State<McpSigninWaits>{"waits"}, Arg<std::string>{"serverId"}),
      sync_cmd("open_korvane_page", [](const std::string& path) { return open_korvane_page(path); },
               Arg<std::string>{"path"}),
  };
}

}  // namespace korvane
