// The command router: matches a call's name against the command table,
// decodes the arguments and runs the handler, in arrival order on the serial
// lane (sync) or as a task on the runtime (async). Every routed call gets
// exactly one reply, also when its handler throws.
#pragma once
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/command.h"
#include "common/thread_pool.h"

namespace korvane {

using Responder = std::function<void(Reply)>;

class CommandRouter {
 public:
  explicit CommandRouter(std::vector<CommandEntry> table);
  // False when the name is not a command (nothing is replied then). Sync
  // commands run on sync_lane when one is given, else on the calling thread.
  bool route(const std::string& name, const Json& args, CallContext ctx, const Responder& respond, ThreadPool& pool,
             ThreadPool* sync_lane = nullptr) const;
  bool has(const std::string& name) const;
  size_t size() const { return table_.size(); }

 private:
  std::unordered_map<std::string, CommandEntry> table_;
};

// Runs one row's handler. An exception out of it becomes the rejection
// "<kind>: internal error" and one error report (source "command"); the
// exception's own text goes to the report and standard error, never to the page.
Reply run_command_guarded(const CommandEntry& entry, const Json& args, const CallContext& ctx);

// Every subsystem's rows, merged.
std::vector<CommandEntry> all_commands();

std::string command_not_found_text(const std::string& name);
std::string not_allowed_by_acl_text(const std::string& op);

}  // namespace korvane
