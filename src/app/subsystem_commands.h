// Each subsystem's rows of the command table (defined in its commands*.cpp).
#pragma once
#include <vector>

#include "kernel/command.h"

namespace korvane {

std::vector<CommandEntry> store_commands();           // src/store/commands.cpp
std::vector<CommandEntry> store_services_commands();  // src/store/commands_services.cpp
std::vector<CommandEntry> store_restore_commands();   // src/store/commands_restore.cpp
std::vector<CommandEntry> cards_kernel_commands();    // src/cards/commands.cpp
std::vector<CommandEntry> cards_messages_commands();  // src/cards/commands_messages.cpp
std::vector<CommandEntry> approvals_commands();       // src/cards/commands_approvals.cpp
std::vector<CommandEntry> models_commands();          // src/models/commands.cpp
std::vector<CommandEntry> models_download_commands(); // src/models/commands_downloads.cpp
std::vector<CommandEntry> models_embedding_commands(); // src/models/commands_embedding.cpp
std::vector<CommandEntry> records_commands();         // src/records/commands.cpp
std::vector<CommandEntry> desktop_documents_commands(); // src/desktop/commands_documents.cpp
std::vector<CommandEntry> memory_commands();          // src/memory/commands.cpp
std::vector<CommandEntry> cloud_commands();           // src/cloud/commands.cpp
std::vector<CommandEntry> webchat_commands();         // src/webchat/commands.cpp
std::vector<CommandEntry> desktop_commands();         // src/desktop/commands.cpp
std::vector<CommandEntry> mail_commands();            // src/mail/commands.cpp
std::vector<CommandEntry> agent_commands();           // src/agent/commands.cpp

}  // namespace korvane
