// Approvals: tokens, the act door, the panic stop, toasts: rows of the command table.
#include "cards/act_door.h"
#include "cards/action_token.h"
#include "cards/kill_switch.h"
#include "cards/toasts.h"
#include "kernel/command.h"
#include "store/db_state.h"

namespace korvane {

// Builds the command rows for approving and firing an action, the panic stop and the toast.
// Approving and firing name the same token state, so a token minted by one can be redeemed by the
// other; firing also receives the kill switch. Pausing and resuming share one setter, and their
// small wrappers fix the flag to true or false, so the command name alone decides the direction.
// The toast's title and body may be left out.
std::vector<CommandEntry> approvals_commands() {
  return {
      sync_cmd("act_approve", act_approve, State<DbState>{"state"}, State<ActionTokenStore>{"tokens"},
               Arg<std::string>{"cardId"}, Arg<uint32_t>{"windowId"}, Arg<std::string>{"intent"}),
      sync_cmd("act_fire", act_fire, State<KillSwitchState>{"ks"}, State<DbState>{"state"},
               State<ActionTokenStore>{"tokens"}, Arg<std::string>{"cardId"}, Arg<std::string>{"token"},
               Arg<uint32_t>{"windowId"}),
      sync_cmd(
          "pause_all",
          [](AppHandle& app, KillSwitchState& ks, DbState& db) { return kill_switch_set(app, ks, db, true); }, App{},
          State<KillSwitchState>{"ks"}, State<DbState>{"state"}),
      sync_cmd(
          "resume_all",
          [](AppHandle& app, KillSwitchState& ks, DbState& db) { return kill_switch_set(app, ks, db, false); }, App{},
          State<KillSwitchState>{"ks"}, State<DbState>{"state"}),
      sync_cmd(
          "kill_switch_status", [](KillSwitchState& ks) { return kill_switch_is_paused(ks); },
          State<KillSwitchState>{"ks"}),
      sync_cmd("notify_new_cards", notify_new_cards, Arg<int64_t>{"pending"}, Opt<std::string>{"title"},
               Opt<std::string>{"body", TextKind::Long}),
  };
}

}  // namespace korvane
