// Local model runtime: rows of the command table for model files (catalog,
// fit checks, downloads, adoption, file health).
#include "cards/kill_switch.h"
#include "kernel/command.h"
#include "models/catalog.h"
#include "models/downloads.h"
#include "models/model_adoption.h"
#include "models/model_health.h"

namespace korvane {

// Builds the rows afresh on each call and returns them by value. Each row ties a command name to
// its handler, and a handler without arguments goes in as a lambda.
std::vector<CommandEntry> models_download_commands() {
  // The descriptors after a handler stand in the order of its parameters: download_assets takes
  // the kill switch state, then the scope, then the channel. Swapping two of them would hand
  // values to the wrong parameters.
  return {
      sync_cmd("hardware_fit", [] { return hardware_fit(); }),
      sync_cmd("check_required_assets", [] { return check_required_assets(); }),
      sync_cmd("cancel_download", [] { cancel_download(); }),
      async_cmd("download_assets", download_assets, State<KillSwitchState>{"KillSwitchState"},
                Arg<std::string>{"scope"}, Arg<Channel>{"onProgress"}),
      async_cmd("pick_model_file", pick_model_file, App{}, Opt<std::string>{"title"}, Opt<std::string>{"filter"}),
      sync_cmd("model_adoption_probe", [] { return model_adoption_probe(); }),
      sync_cmd("cleanup_stale_model", cleanup_stale_model, Arg<std::string>{"path"}, Arg<std::string>{"assetId"}),
      async_cmd("adopt_model", adopt_model, Arg<std::string>{"path"}, Arg<std::string>{"assetId"},
                Arg<Channel>{"onProgress"}),
      async_cmd("model_file_health", [] { return model_file_health(); }),
      async_cmd("quarantine_damaged_model", [] { return quarantine_damaged_model(); }),
  };
}

}  // namespace korvane
