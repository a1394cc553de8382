// Local model runtime: rows of the command table.
#include "app/subsystem_commands.h"

namespace korvane {

std::vector<CommandEntry> models_commands() {
  return {
  };
}

}  // namespace korvane
