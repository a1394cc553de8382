// Start-up: the eight application-wide states in their order, and the setup
// sequence that brings the subsystems up once the window exists.
#pragma once
#include <functional>

#include "app/runtime.h"

namespace korvane {

// Registers the eight states in their fixed order.
void register_states(AppStates& states);

struct SetupOptions {
  bool window = true;  // false in the headless invoker: no hotkey, window state, drop hook, toasts
  // Restores and then keeps the window's size, position and maximized state.
  std::function<void()> window_state;
};

// The setup sequence. Never fails; each step logs its own failure.
void app_setup(Runtime& rt, const SetupOptions& opt);

}  // namespace korvane
