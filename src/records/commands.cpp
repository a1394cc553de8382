// Business records: rows of the command table.
#include "app/subsystem_commands.h"

namespace korvane {

std::vector<CommandEntry> records_commands() {
  return {
  };
}

}  // namespace korvane
