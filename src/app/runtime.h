// The core as the shell sees it: the states, the router and the runtime
// workers, and the one entry point for a call from the page.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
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
  BuiltinOps builtins;  // empty when there is no window; run on the main thread
  // A large call that the page sends in pieces, as far as it has come (kept
  // by the intake lane alone).
  struct PartialCall {
    std::string text;
    uint64_t next = 0, count = 0;
  };
  std::map<uint64_t, PartialCall> partial_calls;
  size_t partial_bytes = 0;
  // Page calls are parsed here, one at a time in arrival order, so that a
  // huge or hostile call text never stalls the window's main loop. Declared
  // last: it goes first, while the router and the lanes it feeds still exist.
  std::unique_ptr<ThreadPool> intake;
};

// A long call text the page sends in pieces of at most 256 Ki characters,
// each one "#part <call> <index> <count>\n" and its share of the text (no
// JSON text begins with "#"): the window's loop then takes one piece at a
// time and never a call of megabytes at once, since turning a script string
// into text costs time on it. The most that calls in pieces may add up to,
// all together:
inline constexpr size_t kPartialCallsMaxBytes = 512u << 20;

// Threads the async pool keeps and the most it starts while all are busy.
size_t runtime_base_threads();
inline constexpr size_t kRuntimeThreadCap = 512;

// Every subsystem's rows, merged.
std::vector<CommandEntry> all_commands();

// Makes the runtime with the full command table and the runtime workers.
std::unique_ptr<Runtime> make_runtime(AppHandle* app);
// The same with a table of the caller's (tests add rows of their own).
std::unique_ptr<Runtime> make_runtime_with(AppHandle* app, std::vector<CommandEntry> table);

// One call with its parsed arguments. Replies exactly once through respond.
// The window's own operations ("plugin:…") run on the main thread.
void dispatch_call(Runtime& rt, const std::string& cmd, Json args, const Responder& respond);

// A raw call text {"cmd": name, "args": {...}}, as the page posts it, or one
// piece of it: parsed (the one parse every page call passes, with its nesting
// limit) and routed on the intake lane, never on the calling thread. Replies
// exactly once: a piece before the last with null, the last with the call's
// reply.
void dispatch_call_text(Runtime& rt, std::string text, Responder respond);

}  // namespace korvane
