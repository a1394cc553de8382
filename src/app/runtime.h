// The core as the shell sees it: the states, the router and the runtime
// workers, and the one entry point for a call from the page.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "common/thread_pool.h"
#include "kernel/app_handle.h"
#include "kernel/app_states.h"
#include "kernel/router.h"

namespace korvane {

// Built-in operations of the window shell ("plugin:<family>|<op>").
using BuiltinOps = std::function<void(const std::string& family, const std::string& op, const Json& args,
                                      const Responder& respond)>;

struct Runtime {
  AppStates states;
  std::unique_ptr<CommandRouter> router;
  std::unique_ptr<ThreadPool> pool;       // async commands; grows while every thread waits
  std::unique_ptr<ThreadPool> sync_lane;  // sync commands, one at a time in arrival order
  AppHandle* app = nullptr;
  BuiltinOps builtins;  // empty when there is no window
};

// Threads the async pool keeps and the most it starts while all are busy.
size_t runtime_base_threads();
inline constexpr size_t kRuntimeThreadCap = 512;

// Every subsystem's rows, merged.
std::vector<CommandEntry> all_commands();

// Makes the runtime with the full command table and the runtime workers.
std::unique_ptr<Runtime> make_runtime(AppHandle* app);
// The same with a table of the caller's (tests add rows of their own).
std::unique_ptr<Runtime> make_runtime_with(AppHandle* app, std::vector<CommandEntry> table);

// One call from the page. Replies exactly once through respond.
void dispatch_call(Runtime& rt, const std::string& cmd, const Json& args, const Responder& respond);

// A raw call text {"cmd": name, "args": {...}}, as the page posts it.
void dispatch_call_text(Runtime& rt, const std::string& text, const Responder& respond);

}  // namespace korvane
