// Approvals: tokens, the act door, the panic stop, toasts: rows of the command table.
#include "app/subsystem_commands.h"

namespace korvane {

std::vector<CommandEntry> approvals_commands() {
  return {
  };
}

}  // namespace korvane
