// Cards: kernel, lifecycle, queries, statistics: rows of the command table.
#include "app/subsystem_commands.h"

namespace korvane {

std::vector<CommandEntry> cards_kernel_commands() {
  return {
  };
}

}  // namespace korvane
