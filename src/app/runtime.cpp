#include "app/runtime.h"

#include <algorithm>
#include <thread>

#include "common/utf8.h"

namespace korvane {

size_t runtime_base_threads() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16); }

std::unique_ptr<Runtime> make_runtime_with(AppHandle* app, std::vector<CommandEntry> table) {
  auto rt = std::make_unique<Runtime>();
  rt->app = app;
  rt->router = std::make_unique<CommandRouter>(std::move(table));
  rt->pool = std::make_unique<ThreadPool>(runtime_base_threads(), kRuntimeThreadCap);
  rt->sync_lane = std::make_unique<ThreadPool>(1);
  rt->intake = std::make_unique<ThreadPool>(1);
  return rt;
}

std::unique_ptr<Runtime> make_runtime(AppHandle* app) { return make_runtime_with(app, all_commands()); }

void dispatch_call(Runtime& rt, const std::string& cmd, Json args, const Responder& respond) {
  if (cmd.rfind("plugin:", 0) == 0) {
    std::string rest = cmd.substr(7);
    auto bar = rest.find('|');
    if (rt.builtins && rt.app && bar != std::string::npos) {
      // The window's operations touch the toolkit: the main thread's work.
      rt.app->post_main([builtins = rt.builtins, family = rest.substr(0, bar), op = rest.substr(bar + 1),
                         args = std::move(args), respond] { builtins(family, op, args, respond); });
      return;
    }
    respond(Reply::reject(command_not_found_text(cmd)));
    return;
  }
  CallContext ctx{cmd, &rt.states, rt.app};
  if (!rt.router->route(cmd, std::move(args), std::move(ctx), respond, *rt.pool, rt.sync_lane.get())) {
    respond(Reply::reject(command_not_found_text(cmd)));
  }
}

void dispatch_call_text(Runtime& rt, std::string text, Responder respond) {
  rt.intake->post([&rt, text = std::move(text), respond = std::move(respond)]() mutable {
    std::string err;
    auto call = json_parse(text, &err);
    std::string().swap(text);  // the text's memory goes before the call runs
    auto cmd = call && call->is_object() ? call->find("cmd") : Json::iterator();
    if (!call || !call->is_object() || cmd == call->end() || !cmd->is_string()) {
      respond(Reply::reject("invalid call: " + (err.empty() ? std::string("expected {cmd, args}") : clip_echo(err))));
      return;
    }
    std::string name = cmd->get<std::string>();
    Json args = Json::object();
    if (auto a = call->find("args"); a != call->end() && !a->is_null()) args = std::move(*a);
    dispatch_call(rt, name, std::move(args), respond);
  });
}

}  // namespace korvane
