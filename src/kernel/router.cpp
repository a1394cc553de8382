#include "kernel/router.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "common/utf8.h"

namespace korvane {

CommandRouter::CommandRouter(std::vector<CommandEntry> table, InternalErrorReport report)
    : report_(std::move(report)) {
  for (auto& e : table) {
    if (!table_.emplace(e.name, e).second) {
      std::fprintf(stderr, "[korvane-harness] duplicate command row: %s\n", e.name.c_str());
    }
  }
}

bool CommandRouter::has(const std::string& name) const {
  return name.size() >= 8 && name.size() <= 34 && table_.count(name) > 0;
}

namespace {

Reply internal_error(const CommandEntry& entry, const CallContext& ctx, const char* what,
                     const InternalErrorReport& report) {
  AppError e = AppError::of(entry.kind, "internal error");
  std::fprintf(stderr, "[korvane-harness] command %s failed with an internal error: %s\n", entry.name.c_str(), what);
  // The report is best effort: a store that fails here changes nothing for the caller.
  try {
    if (report) {
      std::string_view prefix = app_error_prefix(entry.kind);
      std::string kind(prefix.substr(0, prefix.find(':')));
      report(ctx, kind, entry.name + ": internal error: " + what);
    }
  } catch (...) {
  }
  return Reply::error(std::move(e));
}

}  // namespace

Reply run_command_guarded(const CommandEntry& entry, const Json& args, const CallContext& ctx,
                          const InternalErrorReport& report) {
  try {
    return entry.run(args, ctx);
  } catch (const std::exception& ex) {
    return internal_error(entry, ctx, ex.what(), report);
  } catch (...) {
    return internal_error(entry, ctx, "unknown exception", report);
  }
}

bool CommandRouter::route(const std::string& name, Json args, CallContext ctx, const Responder& respond,
                          ThreadPool& pool, ThreadPool* sync_lane) const {
  if (name.size() < 8 || name.size() > 34) return false;
  auto it = table_.find(name);
  if (it == table_.end()) return false;
  const CommandEntry* entry = &it->second;  // the table lives as long as the router
  if (!entry->async) {
    if (!sync_lane) {
      respond(run_command_guarded(*entry, args, ctx, report_));
    } else {
      // One lane, one job at a time: replies keep the order of the calls.
      sync_lane->post([this, entry, args = std::move(args), ctx = std::move(ctx), respond] {
        respond(run_command_guarded(*entry, args, ctx, report_));
      });
    }
    return true;
  }
  // Decoding happens inside the task too, so argument refusals of an async
  // command arrive after the router has returned.
  pool.post([this, entry, args = std::move(args), ctx = std::move(ctx), respond] {
    respond(run_command_guarded(*entry, args, ctx, report_));
  });
  return true;
}

std::string command_not_found_text(const std::string& name) { return "Command " + clip_echo(name) + " not found"; }
std::string not_allowed_by_acl_text(const std::string& op) {
  return "Command " + clip_echo(op) + " not allowed by ACL";
}

}  // namespace korvane
