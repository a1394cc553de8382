// The command table: each subsystem declares its own rows in its
// commands.cpp; this file only merges them.
#include "app/router.h"
#include "app/subsystem_commands.h"

namespace korvane {

std::vector<CommandEntry> all_commands() {
  std::vector<CommandEntry> all;
  auto add = [&](std::vector<CommandEntry> rows) {
    for (auto& r : rows) all.push_back(std::move(r));
  };
  add(store_commands());
  add(store_services_commands());
  add(store_restore_commands());
  add(cards_kernel_commands());
  add(cards_messages_commands());
  add(approvals_commands());
  add(models_commands());
  add(models_download_commands());
  add(models_embedding_commands());
  add(records_commands());
  add(desktop_documents_commands());
  add(agent_commands());
  return all;
}

}  // namespace korvane
