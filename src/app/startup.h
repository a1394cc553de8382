// Start-up: the eight application-wide states in their order, and the setup
// sequence that brings the subsystems up once the window exists.
#pragma once
#include <cstdint>
#include <functional>

#include "app/runtime.h"

namespace korvane {

// Registers the eight states in their fixed order.
void register_states(AppStates& states);

struct SetupOptions {
  bool window = true;  // false in the headless invoker: no hotkey, window state, drop hook, toasts
  // Restores and then keeps the window's size, position and maximized state.
  std::function<void()> window_state;
  // The main window's native id for the drop-adopt gesture (0: none).
  std::function<uint32_t()> main_window_id;
};

// The setup sequence. Never fails; each step logs its own failure.
void app_setup(Runtime& rt, const SetupOptions& opt);

}  // namespace korvane
