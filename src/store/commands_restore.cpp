// Restore: rows of the command table for staging a backup, confirming or
// withdrawing it, finding candidates and managing set-aside copies.
#include "kernel/command.h"
#include "store/restore_apply.h"
#include "store/restore_candidates.h"
#include "store/restore_stage.h"

namespace korvane {

std::vector<CommandEntry> store_restore_commands() {
  return {
      sync_cmd("db_stage_restore", db_stage_restore, State<DbState>{"state"}, Arg<std::string>{"path"},
               Opt<std::string>{"source"}),
      // The chooser is shown by the main thread; the wait happens on a worker.
      async_cmd("pick_backup_file", pick_backup_file, App{}, Opt<std::string>{"title"}, Opt<std::string>{"filter"}),
      sync_cmd("db_confirm_restore", db_confirm_restore, App{}),
      sync_cmd("db_cancel_staged_restore", db_cancel_staged_restore),
      sync_cmd("restore_probe", restore_probe, State<DbState>{"state"}),
      sync_cmd("db_list_set_asides", db_list_set_asides),
      sync_cmd("db_remove_set_aside", db_remove_set_aside, Arg<std::string>{"file"}),
  };
}

}  // namespace korvane
