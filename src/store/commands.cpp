// Store core: rows of the command table.
#include "kernel/command.h"
#include "store/action_log.h"
#include "store/db.h"
#include "store/settings.h"

namespace korvane {

// Each entry ties a command name to a handler, followed by the sources of the handler's parameters
// in the same order: the store state first, then the named arguments. Reordering one side without
// the other breaks the pairing.
std::vector<CommandEntry> store_commands() {
  const State<DbState> db{"state"};
  // Setting writes and deletes go through the _from_page functions, while reads call
  // db_get_setting directly. Keep a new write command on the same route.
  return {
      sync_cmd("db_health", [](DbState& s) { return db_health(s); }, db),
      // settings
      sync_cmd("db_get_setting", [](DbState& s, std::string key) { return db_get_setting(s, key); }, db,
               Arg<std::string>{"key"}),
      sync_cmd("db_set_setting",
               [](DbState& s, std::string key, std::string value) { return db_set_setting_from_page(s, key, value); }, db,
               Arg<std::string>{"key"}, Arg<std::string>{"valueJson", TextKind::Setting}),
      sync_cmd("db_delete_setting", [](DbState& s, std::string key) { return db_delete_setting_from_page(s, key); }, db,
               Arg<std::string>{"key"}),
      // action log
      sync_cmd("db_log_action", [](DbState& s, ActionLogEntry e) { return db_append_action_log(s, e); }, db,
               Arg<ActionLogEntry>{"entry"}),
      sync_cmd("db_list_action_log",
               [](DbState& s, std::optional<int64_t> limit) { return db_list_action_log(s, limit); }, db,
               Opt<int64_t>{"limit"}),
      sync_cmd("db_list_action_log_attributed",
               [](DbState& s, int64_t since, std::optional<int64_t> after, std::optional<int64_t> limit) {
                 // An absent afterId or limit arrives as an empty optional and is passed on
                 // unchanged, so the callee decides what absence means.
                 return db_list_action_log_attributed(s, since, after, limit);
               },
               db, Arg<int64_t>{"sinceMs"}, Opt<int64_t>{"afterId"}, Opt<int64_t>{"limit"}),
  };
}

}  // namespace korvane
