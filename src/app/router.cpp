/*
 * Finds a command's row by name and runs its handler on the calling thread or, for an async row,
 * on the pool.
 */
#include "app/router.h"

#include <cstdio>

namespace korvane {

CommandRouter::CommandRouter(std::vector<CommandEntry> table) {
  for (auto& e : table) {
    // emplace keeps the row already there, so of two rows with one name the first wins and the
    // later one is only logged.
    if (!table_.emplace(e.name, e).second) {
      std::fprintf(stderr, "[korvane-harness] duplicate command row: %s\n", e.name.c_str());
    }
  }
}

bool CommandRouter::has(const std::string& name) const {
  return name.size() >= 8 && name.size() <= 34 && table_.count(name) > 0;
}

bool CommandRouter::route(const std::string& name, const Json& args, CallContext ctx, const Responder& respond,
                          ThreadPool& pool) const {
  // False means respond was not called and the caller must answer.
  if (name.size() < 8 || name.size() > 34) return false;
  auto it = table_.find(name);
  if (it == table_.end()) return false;
  const CommandEntry& entry = it->second;
  if (!entry.async) {
    respond(entry.run(args, ctx));
    return true;
  }
  // Decoding happens inside the task too, so argument refusals of an async
  // command arrive after the router has returned.
  pool.post([run = entry.run, args, ctx = std::move(ctx), respond] { respond(run(args, ctx)); });
  // For an async row this means queued, not finished.
  return true;
}

std::string command_not_found_text(const std::string& name) { return "Command " + name + " not found"; }
std::string not_allowed_by_acl_text(const std::string& op) { return "Command " + op + " not allowed by ACL"; }

}  // namespace korvane
