/*
 * Picks another program's window by polling the X11 session until a window other than the one
 * first in front is active with the pointer over it. The command entry rejects a zero timeout and
 * caps the rest, the wait yields a window id, and that id is then looked up in a fresh enumeration
 * for its title, app name and state. Errors from the inner steps pass up unchanged.
 */
#include "desktop/uia_pick.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "desktop/windows.h"
#include "kernel/app_error.h"
#include "platform/x11_windows.h"

namespace korvane {

namespace {

AppError uia(std::string m) { return AppError::of(ErrorKind::Uia, std::move(m)); }

std::mutex g_hook_mu;
std::function<void()> g_listening_hook;

}  // namespace

void window_pick_on_listening_for_tests(std::function<void()> hook) {
  std::lock_guard lk(g_hook_mu);
  g_listening_hook = std::move(hook);
}

// With the default cap of 60,000 ms a request for 90,000 waits 60,000, while 5,000 stays 5,000.
uint32_t pick_budget_ms(uint32_t timeout_ms, const PickLimits& limits) { return std::min(timeout_ms, limits.cap_ms); }

// No click is observed directly: it is inferred from the active window changing. The remembered
// window is never updated, so the window in front at the start cannot be picked, even after
// switching away and back. Without a usable X11 session the loop sleeps out the budget and ends in
// the timeout error.
Result<uint32_t> window_pick_wait(uint32_t budget_ms, const PickLimits& limits) {
  X11Session x;
  const uint32_t remembered = x.ok() ? x.foreground().active : 0;
  std::function<void()> hook;
  {
    // The hook is copied under the lock and run after its release, so a hook that calls the setter
    // does not deadlock on this mutex.
    std::lock_guard lk(g_hook_mu);
    hook = g_listening_hook;
  }
  if (hook) hook();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(limits.poll_ms));
    if (!x.ok()) continue;
    X11Foreground f = x.foreground();
    if (f.active == 0 || f.active == remembered) continue;
    if (!f.pointer_ok) continue;
    if (f.under_pointer != 0 && f.under_pointer == f.active) return f.active;
  }
  return fail(uia("pick timed out: no window was clicked within the budget (one-shot, invoke again to retry)"));
}

Result<PickedWindow> window_pick(uint32_t budget_ms, const PickLimits& limits) {
  auto id = window_pick_wait(budget_ms, limits);
  if (!id) return fail(std::move(id.error()));
  auto wins = x11_list_windows();
  if (!wins) return fail(uia("pick: window enumeration failed: " + wins.error()));
  for (const auto& w : *wins) {
    if (w.id == *id) return PickedWindow{w.id, w.title, w.app_name, w.is_minimized};
  }
  return fail(uia("pick refused: the clicked window is not in the visible top-level enumeration (not adoptable)"));
}

Result<Json> uia_pick_window(uint32_t timeout_ms, const PickLimits& limits) {
  if (timeout_ms == 0) {
    return fail(uia("pick refused: timeout_ms must be positive (the pick is one-shot, never open-ended)"));
  }
  auto p = window_pick(pick_budget_ms(timeout_ms, limits), limits);
  if (!p) return fail(std::move(p.error()));
  return Json{{"window_id", p->window_id},
              {"title", p->title},
              {"app_name", p->app_name},
              {"is_minimized", p->is_minimized}};
}

}  // namespace korvane
