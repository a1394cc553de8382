// Store services: rows of the command table for jobs, the usage log, error
// reports, snapshots, the off-site copy and the backup sweep.
#include "kernel/command.h"
#include "store/backup_sweep.h"
#include "store/backups.h"
#include "store/error_reports.h"
#include "store/jobs.h"
#include "store/kill_switch_flag.h"
#include "store/offsite.h"
#include "store/usage.h"

namespace korvane {

// Most handlers are passed as plain functions, so their own parameter lists must match the sources
// named after them, in order. Changing a signature in one of the service headers therefore means
// changing its entry here too. Commands that work on folders or paths alone, such as
// db_list_backups and db_check_destination, name no store state.
std::vector<CommandEntry> store_services_commands() {
  // The argument names in quotes are what callers send and need not equal the C++ names:
  // "droppedSinceLast" fills the parameter dropped of the error report handler.
  return {
      sync_cmd("db_save_job", db_save_job, State<DbState>{"state"}, Arg<JobRow>{"row"}),
      sync_cmd("db_list_jobs", db_list_jobs, State<DbState>{"state"}),
      sync_cmd("db_delete_job", db_delete_job, State<DbState>{"state"}, Arg<std::string>{"key"}),
      sync_cmd("db_prune_jobs", db_prune_jobs, State<DbState>{"state"}, Arg<int64_t>{"beforeMs"}),

      sync_cmd("db_log_usage", db_log_usage, State<DbState>{"state"}, Arg<UsageEntry>{"entry"}),
      sync_cmd("db_list_usage", db_list_usage, State<DbState>{"state"}, Arg<int64_t>{"sinceMs"},
               Arg<int64_t>{"limit"}),
      sync_cmd("db_usage_summary", db_usage_summary, State<DbState>{"state"}, Arg<int64_t>{"sinceMs"},
               Opt<int64_t>{"untilMs"}),

      sync_cmd(
          "db_report_error",
          [](DbState& s, const std::string& source, const std::string& kind, const std::string& message,
             int64_t dropped, int64_t ts) { return db_report_error(s, source, kind, message, dropped, ts); },
          State<DbState>{"state"}, Arg<std::string>{"source"}, Arg<std::string>{"kind"}, Arg<std::string>{"message", TextKind::Long},
          Arg<int64_t>{"droppedSinceLast"}, Arg<int64_t>{"ts"}),
      sync_cmd("db_recent_error_reports", db_recent_error_reports, State<DbState>{"state"}, Arg<int64_t>{"limit"}),
      sync_cmd("db_count_error_reports", db_count_error_reports, State<DbState>{"state"}, Arg<int64_t>{"sinceMs"}),
      sync_cmd("db_prune_error_reports", db_prune_error_reports, State<DbState>{"state"}, Arg<int64_t>{"beforeTs"}),

      sync_cmd("db_backup_now", db_backup_now, State<DbState>{"state"}),
      sync_cmd("db_list_backups", db_list_backups),
      sync_cmd("open_backups_dir", open_backups_dir),

      sync_cmd(
          "db_backup_sweep",
          [](DbState& s, KillSwitchState& ks) {
            // Options start from their defaults on every call, and only the pause flag is set
            // here, so nothing carries over from an earlier sweep.
            SweepOptions opt;
            // The switch is read once, before the sweep starts; the sweep is handed the answer in
            // its options and not the switch itself, so a change made while it runs does not reach
            // it through opt.
            opt.paused = kill_switch_is_paused(ks);
            return db_backup_sweep(s, opt);
          },
          State<DbState>{"state"}, State<KillSwitchState>{"ks"}),

      sync_cmd("db_check_destination", db_check_destination, Arg<std::string>{"path"}),
      // The chooser is shown by the main thread and answered from its response
      // signal, so the waiting happens on a worker, never on the main thread.
      async_cmd("pick_backup_destination", pick_backup_destination, App{}, Opt<std::string>{"title"}),
  };
}

}  // namespace korvane
