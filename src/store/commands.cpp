// Store core: rows of the command table.
#include "app/subsystem_commands.h"

namespace korvane {

std::vector<CommandEntry> store_commands() {
  return {
  };
}

}  // namespace korvane
