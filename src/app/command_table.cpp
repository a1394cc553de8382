// The command table: each subsystem declares its own rows in its
// commands.cpp; this file only merges them.
#include "app/runtime.h"
#include "app/subsystem_commands.h"

namespace korvane {

std::vector<CommandEntry> all_commands() {
  std::vector<CommandEntry> all;
  // The kind names the subsystem a throwing handler's internal error is reported under.
  auto add = [&](std::vector<CommandEntry> rows, ErrorKind kind = ErrorKind::Db) {
    for (auto& r : rows) {
      r.kind = kind;
      all.push_back(std::move(r));
    }
  };
  add(store_commands());
  add(store_services_commands());
  add(store_restore_commands(), ErrorKind::Restore);
  add(cards_kernel_commands());
  add(cards_messages_commands());
  add(approvals_commands());
  add(models_commands(), ErrorKind::LocalModel);
  add(models_download_commands(), ErrorKind::Download);
  add(models_embedding_commands(), ErrorKind::Embedding);
  add(records_commands());
  add(desktop_documents_commands(), ErrorKind::Export);
  add(memory_commands());
  add(cloud_commands(), ErrorKind::CloudModel);
  add(webchat_commands(), ErrorKind::Web);
  add(desktop_commands(), ErrorKind::Uia);
  add(mail_commands(), ErrorKind::Mail);
  add(agent_commands(), ErrorKind::Provider);
  return all;
}

}  // namespace korvane
