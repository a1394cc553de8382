// The coding-agent commands: the tool's status, read-only and write tasks,
// the operator's decision on a gated step, and the operator's stop.
#include "agent/card_bridge_http.h"
#include "agent/provider_approval.h"
#include "agent/provider_detect.h"
#include "agent/provider_session.h"
#include "agent/provider_sessions.h"
#include "cards/kill_switch.h"
#include "kernel/command.h"
#include "store/db_state.h"

namespace korvane {

namespace {

// One handler for both task commands: a write task also gets the panic
// check for its gated steps and the card bridge that carries them.
template <bool Write>
Result<Json> task_start(std::string task_id, std::string prompt, std::string aim, Channel on_frame,
                        KillSwitchState& ks, ProviderSessions& sessions) {
  ProviderTaskInput in;
  in.task_id = std::move(task_id);
  in.prompt = std::move(prompt);
  in.aim = std::move(aim);
  in.on_frame = [on_frame](const Json& frame) { on_frame.send(frame); };
  in.ks = &ks;
  if constexpr (Write) {
    // The state lives as long as the program.
    in.paused_check = [ks = &ks] { return kill_switch_is_paused(*ks); };
    in.bridge_open = card_bridge_opener(card_bridge_registry());
  }
  auto r = provider_task_validate(in, sessions);
  if (!r) return fail(r.error());
  return provider_task_result_json(*r);
}

}  // namespace

std::vector<CommandEntry> agent_commands() {
  return {
      async_cmd(
          "provider_claude_status", [](KillSwitchState& ks) { return provider_status_json(provider_claude_status(ks)); },
          State<KillSwitchState>{"ks"}),
      async_cmd("provider_task_start", task_start<false>, Arg<std::string>{"taskId"}, Arg<std::string>{"prompt", TextKind::Long},
                Arg<std::string>{"aim", TextKind::Long}, Arg<Channel>{"onFrame"}, State<KillSwitchState>{"ks"},
                State<ProviderSessions>{"sessions"}),
      async_cmd("provider_task_start_write", task_start<true>, Arg<std::string>{"taskId"}, Arg<std::string>{"prompt", TextKind::Long},
                Arg<std::string>{"aim", TextKind::Long}, Arg<Channel>{"onFrame"}, State<KillSwitchState>{"ks"},
                State<ProviderSessions>{"sessions"}),
      sync_cmd(
          "provider_approval_decide",
          [](std::string request_id, bool allow, std::optional<std::string> card_id, DbState& db,
             KillSwitchState& ks) {
            return provider_approval_decide(card_bridge_registry(), db, ks, request_id, allow, card_id);
          },
          Arg<std::string>{"requestId"}, Arg<bool>{"allow"}, Opt<std::string>{"cardId"}, State<DbState>{"db"},
          State<KillSwitchState>{"ks"}),
      sync_cmd(
          "provider_task_stop", [](std::string task_id, ProviderSessions& sessions) { provider_task_stop(sessions, task_id); },
          Arg<std::string>{"taskId"}, State<ProviderSessions>{"sessions"}),
  };
}

}  // namespace korvane
