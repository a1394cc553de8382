// Local model runtime: rows of the command table.
#include "app/subsystem_commands.h"
#include "models/local_server.h"

namespace korvane {

std::vector<CommandEntry> models_commands() {
  return {
      sync_cmd("server_status", local_server_status, State<LocalServerState>{"LocalServerState"}),
      sync_cmd("start_local_server", local_server_start, State<LocalServerState>{"LocalServerState"}),
      sync_cmd("stop_local_server", local_server_stop, State<LocalServerState>{"LocalServerState"}),
  };
}

}  // namespace korvane
