// Picking another program's window by clicking it: one call waits, within a
// budget, for one window to come to the front under the pointer and answers
// it if it is one of the listed top-level windows.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/json.h"
#include "kernel/app_error.h"

namespace korvane {

struct PickLimits {
  uint32_t cap_ms = 60'000;  // no pick waits longer than this
  uint32_t poll_ms = 30;
};

// Tests only: the hook runs in every pick once the window in front has been
// remembered, so a test clicks only once a click on another window is a pick.
void window_pick_on_listening_for_tests(std::function<void()> hook);

struct PickedWindow {
  uint32_t window_id = 0;
  std::string title;
  std::string app_name;
  bool is_minimized = false;
};

// The budget actually waited for a requested timeout.
uint32_t pick_budget_ms(uint32_t timeout_ms, const PickLimits& limits);

// Waits for the click; the window id, or kind uia ("pick timed out: ...").
Result<uint32_t> window_pick_wait(uint32_t budget_ms, const PickLimits& limits);
// The wait, then the check against the enumeration.
Result<PickedWindow> window_pick(uint32_t budget_ms, const PickLimits& limits);

// The command: refuses a zero timeout, caps the budget, picks.
Result<Json> uia_pick_window(uint32_t timeout_ms, const PickLimits& limits = {});

}  // namespace korvane
