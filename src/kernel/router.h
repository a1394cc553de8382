// The command router: matches a call's name against the command table,
// decodes the arguments and runs the handler, in arrival order on the serial
// lane (sync) or as a task on the runtime (async). Every routed call gets
// exactly one reply, also when its handler throws.
#pragma once
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/thread_pool.h"
#include "kernel/command.h"

namespace korvane {

using Responder = std::function<void(Reply)>;

// Files one report of a handler's internal error: the call, the kind's word
// ("db", "web", …) and the message. Given by the start-up wiring, which knows
// where reports are kept; best effort, a failure changes nothing for the caller.
using InternalErrorReport =
    std::function<void(const CallContext& ctx, const std::string& kind, const std::string& message)>;

class CommandRouter {
 public:
  explicit CommandRouter(std::vector<CommandEntry> table, InternalErrorReport report = {});
  // False when the name is not a command (nothing is replied then). Sync
  // commands run on sync_lane when one is given, else on the calling thread.
  bool route(const std::string& name, Json args, CallContext ctx, const Responder& respond, ThreadPool& pool,
             ThreadPool* sync_lane = nullptr) const;
  bool has(const std::string& name) const;
  size_t size() const { return table_.size(); }

 private:
  std::unordered_map<std::string, CommandEntry> table_;
  InternalErrorReport report_;
};

// Runs one row's handler. An exception out of it becomes the rejection
// "<kind>: internal error" and one report through report; the exception's
// own text goes to the report and standard error, never to the page.
Reply run_command_guarded(const CommandEntry& entry, const Json& args, const CallContext& ctx,
                          const InternalErrorReport& report = {});

std::string command_not_found_text(const std::string& name);
std::string not_allowed_by_acl_text(const std::string& op);

}  // namespace korvane
