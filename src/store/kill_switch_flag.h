// The panic stop's flag: one process-wide value that every outward action,
// the store's own backup sweep among them, reads before it acts. Changing it
// (and keeping it in the settings row) is the cards room's job: kill_switch.h.
#pragma once
#include <atomic>

namespace korvane {

// The settings row that keeps the flag across restarts.
inline constexpr const char* kKillSwitchSetting = "kill_switch_paused";

struct KillSwitchState {
  std::atomic<bool> paused{false};
};

// The flag as every reader sees it.
inline bool kill_switch_is_paused(const KillSwitchState& ks) { return ks.paused.load(); }

}  // namespace korvane
