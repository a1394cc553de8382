// Cards: held sends, compose holds, draft origins, conversations, messages, quotes: rows of the command table.
#include "app/subsystem_commands.h"

namespace korvane {

std::vector<CommandEntry> cards_messages_commands() {
  return {
  };
}

}  // namespace korvane
