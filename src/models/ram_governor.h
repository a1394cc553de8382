// The RAM governor: every 20 s it measures memory against a cap and stops
// model servers idle for at least 30 s when memory is tight.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "models/kitchen.h"

namespace korvane {

inline constexpr std::chrono::seconds kTickPeriod{20};  // the governor's and the watchdog's
inline constexpr uint32_t kDefaultCapPct = 80;
inline constexpr uint64_t kRamBudgetMb = 6144;
inline constexpr uint64_t kMinVictimIdleS = 30;

struct MemReading {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
};

struct MemStatus {
  uint64_t avail_mb = 0;
  uint32_t used_pct = 0;
  uint32_t cap_pct = kDefaultCapPct;
  bool over_cap = false;
};
// Keys used_pct, avail_mb, cap_pct, over_cap.
void to_json(Json& j, const MemStatus& s);

// KORVANE_MEM_CAP_PCT trimmed, "+"-signed decimal from 50 to 99; else 80.
uint32_t mem_cap_pct_from(const char* value);
uint32_t mem_cap_pct();
// MemTotal and MemAvailable of /proc/meminfo (zeros when unreadable).
MemReading read_system_memory();
// used_pct from the first reading, avail_mb from the second.
MemStatus mem_status_from(const MemReading& first, const MemReading& second, uint32_t cap_pct);
// Megabytes above cap_pct of total (0 below the cap or with a total of 0).
uint64_t overage_mb(const MemReading& m, uint32_t cap_pct);

std::vector<std::string> ram_governor_pick_victims(const std::vector<KitchenStatus>& snapshots, uint64_t budget_mb,
                                                   bool forced, uint64_t overage_mb, uint64_t min_idle_s);

// What a tick reads; tests replace them to run scenarios without real memory or kitchens.
struct GovernorHooks {
  std::function<MemReading()> memory;
  std::function<uint32_t()> cap_pct;
  std::function<void(const std::function<void(const std::vector<KitchenEntry>&)>&)> with_registry;
};
GovernorHooks default_governor_hooks();
// Consecutive over-cap ticks while some kitchen ran.
std::atomic<uint32_t>& pressure_streak();

// One pass; the names of the kitchens stopped, in order.
std::vector<std::string> ram_governor_tick(const GovernorHooks& hooks);
std::vector<std::string> ram_governor_tick();

// Forever: sleep one period, then tick (the first tick comes one period after the start).
void tick_loop(const std::function<void(std::chrono::seconds)>& sleep, const std::function<void()>& tick,
               std::optional<uint64_t> ticks = std::nullopt);
// The governor thread's body: tick_loop with real sleeps, forever.
void ram_governor_thread();
// Starts the detached governor thread.
void ram_governor_start();

// The commands.
MemStatus kitchen_mem_status();
std::vector<std::string> ram_budget_enforce();

}  // namespace korvane
