#include "app/runtime.h"

#include <algorithm>
#include <thread>

#include "kernel/helpers.h"
#include "store/error_reports.h"

namespace korvane {

namespace {

// A handler's internal error becomes one error report (source "command") in
// the store, when the call's states hold an open one.
void report_to_store(const CallContext& ctx, const std::string& kind, const std::string& message) {
  if (DbState* db = ctx.states ? ctx.states->get<DbState>() : nullptr) {
    (void)db_report_error(*db, "command", kind, message, 0, now_unix_ms());
  }
}

}  // namespace

size_t runtime_base_threads() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16); }

std::unique_ptr<Runtime> make_runtime_with(AppHandle* app, std::vector<CommandEntry> table) {
  auto rt = std::make_unique<Runtime>();
  rt->app = app;
  rt->router = std::make_unique<CommandRouter>(std::move(table), report_to_store);
  rt->pool = std::make_unique<ThreadPool>(runtime_base_threads(), kRuntimeThreadCap);
  rt->sync_lane = std::make_unique<ThreadPool>(1);
  return rt;
}

std::unique_ptr<Runtime> make_runtime(AppHandle* app) { return make_runtime_with(app, all_commands()); }

void dispatch_call(Runtime& rt, const std::string& cmd, const Json& args, const Responder& respond) {
  if (cmd.rfind("plugin:", 0) == 0) {
    std::string rest = cmd.substr(7);
    auto bar = rest.find('|');
    if (rt.builtins && bar != std::string::npos) {
      rt.builtins(rest.substr(0, bar), rest.substr(bar + 1), args, respond);
      return;
    }
    respond(Reply::reject(command_not_found_text(cmd)));
    return;
  }
  CallContext ctx{cmd, &rt.states, rt.app};
  if (!rt.router->route(cmd, args, std::move(ctx), respond, *rt.pool, rt.sync_lane.get())) {
    respond(Reply::reject(command_not_found_text(cmd)));
  }
}

void dispatch_call_text(Runtime& rt, const std::string& text, const Responder& respond) {
  std::string err;
  auto call = json_parse(text, &err);
  if (!call || !call->is_object() || !call->contains("cmd") || !(*call)["cmd"].is_string()) {
    respond(Reply::reject("invalid call: " + (err.empty() ? std::string("expected {cmd, args}") : err)));
    return;
  }
  Json args = call->value("args", Json::object());
  if (args.is_null()) args = Json::object();
  dispatch_call(rt, (*call)["cmd"].get<std::string>(), args, respond);
}

}  // namespace korvane
