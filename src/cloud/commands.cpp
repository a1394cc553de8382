// The command table rows of cloud models and MCP.
#include "app/subsystem_commands.h"
#include "cloud/cloud_commands.h"
#include "cloud/cloud_keys.h"

namespace korvane {

std::vector<CommandEntry> cloud_commands() {
  return {
      sync_cmd("cloud_has_key", [](DbState& db, const std::string& provider) { return cloud_has_key(db, provider); },
               State<DbState>{"state"}, Arg<std::string>{"provider"}),
      sync_cmd("cloud_save_key",
               [](DbState& db, const std::string& provider, const std::string& key) {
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
                  return cloud_models_list(ks, db, provider);
                },
                State<KillSwitchState>{"ks"}, State<DbState>{"state"}, Arg<std::string>{"provider"}),
  };
}

}  // namespace korvane
