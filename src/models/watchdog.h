// The watchdog of the local chat server: every 20 s it restarts the server
// after exits (backing off, holding longer after a RAM-governor stop), moves
// it to the CPU after repeated crashes, and kills it when it stays unhealthy.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "models/kitchen.h"
#include "models/local_server.h"

namespace korvane {

using WatchdogClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kGovernorHold{180};
inline constexpr std::chrono::seconds kLoadGrace{90};
inline constexpr std::chrono::seconds kCrashForgiveAfter{120};
inline constexpr std::chrono::seconds kDeferredRetry{15};
inline constexpr std::chrono::seconds kNoModelRetry{60};

struct WatchdogState {
  std::mutex mu;
  std::optional<WatchdogClock::time_point> started_at;
  std::optional<WatchdogClock::time_point> next_attempt;
  uint64_t seen_exits = 0;
  uint64_t seen_governor_stops = 0;
  uint32_t unhealthy_strikes = 0;
  uint32_t crash_count = 0;
};

// 20 s x 2^(min(n, 4) - 1): 20, 40, 80, then 160 s.
std::chrono::seconds crash_backoff(uint32_t crash_count);

// What a tick touches; tests replace the clock, the kitchen, the start and the probe.
struct WatchdogHooks {
  std::function<WatchdogClock::time_point()> now;
  Kitchen* kitchen = nullptr;
  std::function<AutoStartOutcome()> auto_start;
  std::function<HealthVerdict(uint16_t port)> probe;
  std::atomic<bool>* force_cpu = nullptr;
};
// The real chat kitchen, auto-start with the given state, health probe and clock.
WatchdogHooks default_watchdog_hooks(LocalServerState& server);

void local_watchdog_tick(WatchdogState& st, const WatchdogHooks& hooks);

// The watchdog thread's body: tick_loop with real sleeps, forever.
void local_watchdog_thread(LocalServerState& server);
// Starts the detached watchdog thread; the server state must live for the whole run.
void local_watchdog_start(LocalServerState& server);

}  // namespace korvane
