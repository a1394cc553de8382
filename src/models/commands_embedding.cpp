// Local model runtime: rows of the command table for the embedding server
// and the RAM governor.
#include "kernel/command.h"
#include "models/embedding_kitchen.h"
#include "models/ram_governor.h"

namespace korvane {

std::vector<CommandEntry> models_embedding_commands() {
  return {
      sync_cmd("embedding_status", [] { return embedding_status(); }),
      sync_cmd("stop_embedding_server", [] { return stop_embedding_server(); }),
      async_cmd("embed_text", embed_text, Arg<std::string>{"text", TextKind::Long}, Opt<std::string>{"task"}, Opt<bool>{"save"}),
      sync_cmd("mem_status", [] { return kitchen_mem_status(); }),
      sync_cmd("ram_budget_enforce", [] { return ram_budget_enforce(); }),
  };
}

}  // namespace korvane
