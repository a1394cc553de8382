// Turns the window's GTK loop from a test or a benchmark and runs script in
// its page (no test framework here, so benchmarks use it too).
#pragma once
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime.h"
#include "platform/window_shell.h"

namespace korvane::test {

// Runs the GTK loop until done() holds or the time runs out.
template <class Pred>
bool pump_until(Pred done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    WindowShell::iterate_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs script as the body of an async function; the JSON of its result.
inline std::string page_eval(WindowShell& shell, const std::string& script,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::optional<std::string> out;
  shell.evaluate(script, [&](std::string r) { out = r; });
  pump_until([&] { return out.has_value(); }, limit);
  return out.value_or("!timeout");
}

// Our page has loaded and its bridge is in place (the blank document the
// view starts with is "complete" too, so the address and bridge count).
inline bool page_ready(WindowShell& shell) {
  return pump_until(
      [&] {
        return shell.current_uri().rfind("korvane://app/", 0) == 0 &&
               page_eval(shell, "return document.readyState === 'complete' && !!window.__korvane") == "true";
      },
      std::chrono::seconds(60));
}

// The runtime behind a window as the program builds it: the full command
// table plus extra_rows (rows only a test or benchmark has; one named like a
// row of the program takes its place, e.g. downloads from a loopback
// catalog), and the window's own operations.
inline std::unique_ptr<Runtime> window_runtime(WindowShell& shell, std::vector<CommandEntry> extra_rows = {}) {
  auto rows = all_commands();
  for (auto& r : extra_rows) {
    auto same = std::find_if(rows.begin(), rows.end(), [&](const CommandEntry& e) { return e.name == r.name; });
    if (same != rows.end()) {
      *same = std::move(r);
    } else {
      rows.push_back(std::move(r));
    }
  }
  auto rt = make_runtime_with(&shell, std::move(rows));
  rt->builtins = [s = &shell](const std::string& f, const std::string& o, const Json& a, const Responder& r) {
    s->builtin(f, o, a, r);
  };
  return rt;
}

}  // namespace korvane::test
