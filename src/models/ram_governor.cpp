/*
 * Compares memory use with a cap on each tick and stops idle kitchens while the registry callback
 * runs. Normally the longest idle go first, until the RAM of the running kitchens fits the budget.
 * From the third over-cap tick in a row, the choice is forced and rests on how much each idle
 * kitchen would free. That run of ticks is counted in one process-wide counter, which the
 * background thread and the ram_budget_enforce command both advance.
 */
#include "models/ram_governor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

#include "common/plain_text.h"
#include "common/utf8.h"

namespace korvane {

namespace {

// Saturates instead of wrapping, so a huge product can't turn into a small one and flip a
// comparison.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
  return r;
}

// Looks only at the first occurrence of the name, which must start a line. The value is in kB:
// "MemTotal: 2048 kB" gives 2097152. A missing or unparsable number gives 0.
uint64_t meminfo_field(const std::string& text, std::string_view name) {
  size_t at = text.find(name);
  if (at == std::string::npos || (at != 0 && text[at - 1] != '\n')) return 0;
  size_t i = at + name.size();
  while (i < text.size() && text[i] == ' ') ++i;
  uint64_t kb = 0;
  std::from_chars(text.data() + i, text.data() + text.size(), kb);
  return sat_mul(kb, 1024);
}

}  // namespace

void to_json(Json& j, const MemStatus& s) {
  j = Json::object();
  j["used_pct"] = s.used_pct;
  j["avail_mb"] = s.avail_mb;
  j["cap_pct"] = s.cap_pct;
  j["over_cap"] = s.over_cap;
}

// A value out of range is not clamped but replaced by the default: "99" gives 99, while "100" and
// "49" both give 80.
uint32_t mem_cap_pct_from(const char* value) {
  if (!value || !utf8_valid(value)) return kDefaultCapPct;
  auto v = plain_decimal(trim_unicode_space(value));
  if (!v) return kDefaultCapPct;
  return *v >= 50 && *v <= 99 ? static_cast<uint32_t>(*v) : kDefaultCapPct;
}

uint32_t mem_cap_pct() { return mem_cap_pct_from(std::getenv("KORVANE_MEM_CAP_PCT")); }

MemReading read_system_memory() {
  std::ifstream f("/proc/meminfo");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  return {meminfo_field(text, "MemTotal:"), meminfo_field(text, "MemAvailable:")};
}

MemStatus mem_status_from(const MemReading& first, const MemReading& second, uint32_t cap_pct) {
  MemStatus s;
  if (first.total_bytes > 0) {
    uint64_t used = first.total_bytes > first.available_bytes ? first.total_bytes - first.available_bytes : 0;
    // Rounded before the comparison, so 79.5% used counts as 80 and meets a cap of 80.
    double pct = std::round(static_cast<double>(used) / static_cast<double>(first.total_bytes) * 100.0);
    s.used_pct = static_cast<uint32_t>(std::clamp(pct, 0.0, 100.0));
  }
  s.cap_pct = cap_pct;
  s.avail_mb = second.available_bytes / 1048576;
  s.over_cap = s.used_pct >= s.cap_pct;
  return s;
}

uint64_t overage_mb(const MemReading& m, uint32_t cap_pct) {
  if (m.total_bytes == 0) return 0;
  uint64_t used = m.total_bytes > m.available_bytes ? m.total_bytes - m.available_bytes : 0;
  double cap_f = static_cast<double>(cap_pct) / 100.0 * static_cast<double>(m.total_bytes);
  // Converting a double of 2^64 or more to uint64_t is undefined, hence the test first.
  uint64_t cap = cap_f >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(cap_f);
  return used < cap ? 0 : (used - cap) / 1048576;
}

std::vector<std::string> ram_governor_pick_victims(const std::vector<KitchenStatus>& snapshots, uint64_t budget_mb,
                                                   bool forced, uint64_t overage, uint64_t min_idle_s) {
  std::vector<const KitchenStatus*> candidates;
  for (const auto& s : snapshots) {
    if (s.running && s.idle_s >= min_idle_s) candidates.push_back(&s);
  }
  // Longest idle first; the stable sort keeps registry order among equals.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const KitchenStatus* a, const KitchenStatus* b) { return a->idle_s > b->idle_s; });
  std::vector<std::string> victims;
  if (forced) {
    for (const auto* c : candidates) {
      // Takes those that free at least half the overage: for 1000 MB, 500 qualifies and 499 does
      // not. The overage is not reduced as victims are picked.
      if (sat_mul(c->reclaim_mb, 100) >= sat_mul(overage, 50)) victims.push_back(c->name);
    }
    return victims;
  }
  // Counts every running kitchen, even those too recently used to be stopped, so the result can
  // stay above the budget. With 4000 and 3000 MB both idle and a budget of 6144, only the longer
  // idle one goes.
  uint64_t sum = 0;
  for (const auto& s : snapshots) {
    if (s.running) sum += s.ram_mb;
  }
  for (const auto* c : candidates) {
    if (sum <= budget_mb) break;
    victims.push_back(c->name);
    sum = sum > c->ram_mb ? sum - c->ram_mb : 0;
  }
  return victims;
}

GovernorHooks default_governor_hooks() { return {read_system_memory, mem_cap_pct, with_kitchen_registry}; }

std::atomic<uint32_t>& pressure_streak() {
  static std::atomic<uint32_t> streak{0};
  return streak;
}

std::vector<std::string> ram_governor_tick(const GovernorHooks& hooks) {
  uint32_t cap = hooks.cap_pct();
  MemReading first = hooks.memory();
  MemReading second = hooks.memory();
  MemStatus mem = mem_status_from(first, second, cap);
  std::vector<std::string> stopped;
  hooks.with_registry([&](const std::vector<KitchenEntry>& entries) {
    std::vector<KitchenStatus> snaps;
    snaps.reserve(entries.size());
    for (const auto& e : entries) snaps.push_back(e.status());
    bool any_running = std::any_of(snaps.begin(), snaps.end(), [](const KitchenStatus& s) { return s.running; });
    uint32_t streak = pressure_streak().load();
    // Saturates at the maximum, since wrapping to 0 would end the forced mode.
    streak = any_running && mem.over_cap ? (streak == UINT32_MAX ? streak : streak + 1) : 0;
    uint64_t over = overage_mb(hooks.memory(), cap);
    auto victims = ram_governor_pick_victims(snaps, kRamBudgetMb, streak > 2, over, kMinVictimIdleS);
    for (const auto& name : victims) {
      auto it = std::find_if(entries.begin(), entries.end(), [&](const KitchenEntry& e) { return e.name == name; });
      if (it == entries.end()) continue;
      std::fprintf(stderr,
                   "[korvane-harness] RAM budget: killing idle kitchen '%s' (used %u%% \u2265 cap %u%%, %u sustained "
                   "ticks)\n",
                   name.c_str(), mem.used_pct, mem.cap_pct, streak);
      it->stop();
      stopped.push_back(name);
    }
    // After any stop, three more over-cap ticks are needed to force again; without victims the
    // streak keeps growing.
    if (!victims.empty()) streak = 0;
    pressure_streak().store(streak);
  });
  return stopped;
}

std::vector<std::string> ram_governor_tick() { return ram_governor_tick(default_governor_hooks()); }

void tick_loop(const std::function<void(std::chrono::seconds)>& sleep, const std::function<void()>& tick,
               std::optional<uint64_t> ticks) {
  for (uint64_t n = 0; !ticks || n < *ticks; ++n) {
    sleep(kTickPeriod);
    tick();
  }
}

void ram_governor_thread() {
  // The tick logs its own stops; the names it returns are dropped.
  tick_loop([](std::chrono::seconds s) { std::this_thread::sleep_for(s); }, [] { (void)ram_governor_tick(); });
}

void ram_governor_start() { std::thread(ram_governor_thread).detach(); }

MemStatus kitchen_mem_status() {
  uint32_t cap = mem_cap_pct();
  // Read in its own statement because the evaluation order of function arguments is unspecified.
  MemReading first = read_system_memory();
  return mem_status_from(first, read_system_memory(), cap);
}

std::vector<std::string> ram_budget_enforce() { return ram_governor_tick(); }

}  // namespace korvane
