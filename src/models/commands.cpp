// Local model runtime: rows of the command table.
#include "cards/kill_switch.h"
#include "kernel/command.h"
#include "models/local_chat.h"
#include "models/local_client.h"
#include "models/local_server.h"
#include "models/smart_regex.h"

namespace korvane {

// Each row binds a command name to a handler, and the descriptors after the handler supply its
// parameters in the same order, so a change to a handler's signature needs the matching change
// here. The quoted argument names are what callers send, such as "cancelId" for cancel_id.
std::vector<CommandEntry> models_commands() {
  return {
      sync_cmd("server_status", local_server_status, State<LocalServerState>{"LocalServerState"}),
      sync_cmd("start_local_server", local_server_start, State<LocalServerState>{"LocalServerState"}),
      sync_cmd("stop_local_server", local_server_stop, State<LocalServerState>{"LocalServerState"}),
      async_cmd(
          "local_chat_completion",
          [](KillSwitchState& ks, std::vector<ChatMessage> messages, std::optional<std::string> grammar,
             std::optional<float> temperature) {
            // The pause flag goes along with the request, so the kill switch is handled inside the
            // completion code and not in this table. Grammar and temperature stay empty optionals
            // when the caller omits them.
            return local_chat_completion(ks.paused, messages, grammar, temperature);
          },
          State<KillSwitchState>{"KillSwitchState"}, Arg<std::vector<ChatMessage>>{"messages"},
          Opt<std::string>{"grammar", TextKind::Long}, Opt<float>{"temperature"}),
      async_cmd(
          "local_chat_completion_stream",
          [](KillSwitchState& ks, std::vector<ChatMessage> messages, std::string cancel_id, Channel on_token) {
            // Each token chunk is sent as JSON as it arrives. The channel is captured by value, so
            // the callback owns its copy and doesn't refer to this handler's parameter. The cancel
            // id must be the one later passed to cancel_local_completion.
            return local_chat_completion_stream(ks.paused, messages, cancel_id,
                                                [on_token](const TokenChunk& t) { on_token.send(Json(t)); });
          },
          State<KillSwitchState>{"KillSwitchState"}, Arg<std::vector<ChatMessage>>{"messages"},
          Arg<std::string>{"cancelId"}, Arg<Channel>{"onToken"}),
      sync_cmd("cancel_local_completion", [](std::string cancel_id) { cancel_local_completion(cancel_id); },
               Arg<std::string>{"cancelId"}),
      async_cmd(
          "run_smart_regex",
          [](KillSwitchState& ks, LocalServerState& ls, SmartRegexTask task, std::string input,
             std::optional<bool> patient) { return run_smart_regex(ks.paused, ls, task, input, patient.value_or(false)); },
          State<KillSwitchState>{"KillSwitchState"}, State<LocalServerState>{"LocalServerState"},
          Arg<SmartRegexTask>{"task"}, Arg<std::string>{"input", TextKind::Long}, Opt<bool>{"patient"}),
      async_cmd("grammar_canary", [] { return grammar_canary(); }),
  };
}

}  // namespace korvane
