// The RAM governor on stand-in memory readings and a registry of test
// kitchens whose children are plain sleeping processes.
#include <gtest/gtest.h>

#include "kernel/helpers.h"
#include "models/ram_governor.h"
#include "models/voice_kitchen.h"

using namespace korvane;

namespace {

constexpr uint64_t MiB = 1048576;

MemReading mem_mb(uint64_t total_mb, uint64_t avail_mb) { return {total_mb * MiB, avail_mb * MiB}; }

// A cap counts only as a whole number from 50 to 99, with spaces around it or a leading plus
// allowed. Unset, empty, out-of-range or unreadable values all give 80.
TEST(MemCap, FromTheEnvironment) {
  const std::pair<const char*, uint32_t> cases[] = {
      {nullptr, 80}, {"95", 95}, {"100", 80},  {"49", 80}, {"fifty", 80}, {" 70 ", 70},
      {"+60", 60},   {"", 80},   {"\xff", 80}, {"50", 50}, {"99", 99},    {"7 0", 80},
  };
  for (auto [value, want] : cases) EXPECT_EQ(mem_cap_pct_from(value), want) << (value ? value : "(unset)");
}

TEST(MemStatusReading, PercentagesAndOverCap) {
  // The first reading gives the percentage and the second the free memory: (20000 - 4000) / 20000
  // is 80 %. Reaching the cap exactly already counts as over it.
  MemStatus s = mem_status_from(mem_mb(20000, 4000), mem_mb(20000, 3000), 80);
  EXPECT_EQ(s.used_pct, 80u);
  EXPECT_TRUE(s.over_cap);
  EXPECT_EQ(s.avail_mb, 3000u) << "from the second reading";
  EXPECT_EQ(json_dump(Json(s)), R"({"used_pct":80,"avail_mb":3000,"cap_pct":80,"over_cap":true})");

  // A total of zero must give 0 % and no overage, not a division by zero.
  MemStatus zero = mem_status_from({0, 0}, {0, 0}, 80);
  EXPECT_EQ(zero.used_pct, 0u);
  EXPECT_FALSE(zero.over_cap);
  EXPECT_EQ(overage_mb({0, 0}, 80), 0u);
  // 15000 MB are used and 80 % of 20000 is 16000, so the overage stops at zero instead of wrapping
  // below it in unsigned arithmetic.
  EXPECT_EQ(overage_mb(mem_mb(20000, 5000), 80), 0u) << "below the cap";

  MemStatus real = kitchen_mem_status();
  EXPECT_GT(real.avail_mb, 0u) << "/proc/meminfo is read";
}

KitchenStatus snap(const char* name, uint64_t idle, uint64_t ram, uint64_t reclaim, bool running = true) {
  return {name, idle, ram, reclaim, running};
}

// A forced pick needs the reclaimable memory to reach half the overage: 1400 MB is enough for 2000
// (half is 1000) but not for 3000 (half is 1500). With an overage of 0 it takes every running
// kitchen idle for at least 30 s. A normal pick ignores the overage and takes the longest idle
// first, only until the running kitchens fit the budget: 4000 + 3000 + 250 is too much, and 4250
// without b fits.
TEST(PickVictims, Cases) {
  struct Case {
    const char* name;
    std::vector<KitchenStatus> snaps;
    bool forced;
    uint64_t overage;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"forced, reclaim covers half the overage", {snap("e2b", 45, 2800, 1400)}, true, 2000, {"e2b"}},
      {"forced, reclaim too small", {snap("e2b", 45, 2800, 1400)}, true, 3000, {}},
      {"idle 29 s is never a victim", {snap("e2b", 29, 2800, 1400)}, true, 0, {}},
      {"idle exactly 30 s", {snap("e2b", 30, 2800, 1400)}, true, 0, {"e2b"}},
      {"not running is never a victim", {snap("e2b", 100, 2800, 1400, false)}, true, 0, {}},
      {"forced: longest idle first",
       {snap("a", 40, 250, 250), snap("b", 90, 250, 250), snap("c", 60, 250, 250)},
       true,
       0,
       {"b", "c", "a"}},
      {"ties keep registry order", {snap("a", 40, 250, 250), snap("b", 40, 250, 250)}, true, 0, {"a", "b"}},
      {"normal: within the budget", {snap("e2b", 100, 2800, 1400), snap("embed", 100, 250, 250)}, false, 0, {}},
      {"normal: until the sum fits",
       {snap("a", 50, 4000, 1), snap("b", 100, 3000, 1), snap("c", 40, 250, 1)},
       false,
       0,
       {"b"}},
      {"normal: busy kitchens count but are not picked",
       {snap("busy", 5, 6000, 1), snap("idle", 40, 250, 1)},
       false,
       0,
       {"idle"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ram_governor_pick_victims(c.snaps, kRamBudgetMb, c.forced, c.overage, kMinVictimIdleS), c.want) << c.name;
  }
}

// The caller owns the child and has to stop it; TestKitchen does so in its destructor.
ChildProcess sleeper() {
  auto c = process_spawn({.program = "/bin/sleep", .args = {"60"}});
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// A test kitchen shaped like the chat server's entry on the CPU (2800 / 1400 MB).
struct TestKitchen {
  explicit TestKitchen(const char* name = "e2b", uint64_t ram = 2800, uint64_t reclaim = 1400)
      : k(name, ram), reclaim_mb(reclaim) {}
  // Must stay declared before pack: members are initialised in declaration order, and pack is
  // bound to this kitchen, so a stop through the pack shows in the counters of k.
  Kitchen k;
  uint64_t reclaim_mb;
  SidecarPack pack{.installed_flag_key = "",
                   .server_name = "",
                   .folder = "",
                   .exe_env = "",
                   .model_env = "",
                   .default_model = "",
                   .arg_template = {},
                   .kitchen = k,
                   .port = 0};
  // Gives the kitchen a live child and then moves its last use into the past, so no test waits for
  // real idle time. The time is stored after the child is set, so that it is the value that
  // stands.
  void run_idle_for(uint64_t seconds) {
    kitchen_set_child(k, sleeper(), 1);
    k.last_used_ms.store(static_cast<uint64_t>(now_unix_ms()) - seconds * 1000);
  }
  // Both callbacks hold this, so an entry may be called only while its TestKitchen lives. The
  // fixture's entries outlast the kitchens local to a test body, but only ticks inside that body
  // call them.
  KitchenEntry entry() {
    return {k.name,
            [this] {
              // Asked once, so that the idle time and the running flag in one snapshot come from
              // the same look at the child.
              bool running = kitchen_try_wait(k).running;
              return KitchenStatus{k.name, kitchen_idle_s(k, running, static_cast<uint64_t>(now_unix_ms())), k.ram_mb,
                                   reclaim_mb, running};
            },
            [this] { return pack_kitchen_stop(pack); }};
  }
  ~TestKitchen() { kitchen_stop(k); }
};

class Governor : public ::testing::Test {
 protected:
  // The streak is shared by the whole process. Without the reset, a test that ends with it at 4
  // would let the next one force a stop on its first tick.
  void SetUp() override { pressure_streak().store(0); }
  GovernorHooks hooks() {
    // The memory and the entries are read through this at each tick, so a test can change them
    // between ticks.
    return {[this] { return memory; }, [] { return 80u; },
            [this](const std::function<void(const std::vector<KitchenEntry>&)>& fn) { fn(entries); }};
  }
  MemReading memory = mem_mb(20000, 2000);  // 90 % used, 2000 MB over an 80 % cap
  std::vector<KitchenEntry> entries;
};

// One kitchen of 2800 MB is within the budget, so only sustained pressure can stop it. The first
// two ticks just count; the third forces the pick, where 1400 MB covers half of the 2000 MB
// overage, and the stop sets the streak back to 0.
TEST_F(Governor, ThreeOverCapTicksForceAStop) {
  TestKitchen e2b;
  e2b.run_idle_for(45);
  entries = {e2b.entry()};
  EXPECT_TRUE(ram_governor_tick(hooks()).empty());
  EXPECT_EQ(pressure_streak().load(), 1u);
  EXPECT_TRUE(ram_governor_tick(hooks()).empty());
  EXPECT_EQ(pressure_streak().load(), 2u);
  testing::internal::CaptureStderr();
  auto stopped = ram_governor_tick(hooks());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stopped, std::vector<std::string>{"e2b"});
  EXPECT_EQ(err,
            "[korvane-harness] RAM budget: killing idle kitchen 'e2b' (used 90% \u2265 cap 80%, 3 sustained ticks)\n"
            "[korvane-harness] kitchen 'e2b' stopped\n"
            "[korvane-harness] kitchen 'e2b' killed by the RAM governor (counted)\n");
  EXPECT_EQ(pressure_streak().load(), 0u);
  // A governor stop raises both counters. The watchdog tests copy this pair in governor_stop().
  EXPECT_EQ(e2b.k.exits.load(), 1u);
  EXPECT_EQ(e2b.k.governor_stops.load(), 1u);
}

TEST_F(Governor, ForcedButTheReclaimIsTooSmall) {
  memory = mem_mb(20000, 1000);  // 3000 MB over
  TestKitchen e2b;
  e2b.run_idle_for(45);
  entries = {e2b.entry()};
  // With nothing stopped the streak is not reset: it climbs past 3, and each later tick tries
  // again and finds 1400 MB short of the 1500 needed.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ram_governor_tick(hooks()).empty());
  EXPECT_EQ(pressure_streak().load(), 4u);
  EXPECT_TRUE(kitchen_try_wait(e2b.k).running);
}

// Five ticks are enough to force a pick, so the idle minimum alone keeps this kitchen running.
TEST_F(Governor, IdleTwentyNineSecondsIsNeverStopped) {
  TestKitchen e2b;
  e2b.run_idle_for(29);
  entries = {e2b.entry()};
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ram_governor_tick(hooks()).empty());
  EXPECT_TRUE(kitchen_try_wait(e2b.k).running);
  EXPECT_EQ(e2b.k.exits.load(), 0u);
}

TEST_F(Governor, OverTheBudgetTheLongestIdleGoesWithoutMemoryPressure) {
  memory = mem_mb(20000, 15000);  // 25 % used: no pressure
  TestKitchen big("big", 4000, 4000), mid("mid", 3000, 3000), busy("busy", 250, 250);
  big.run_idle_for(60);
  mid.run_idle_for(100);
  busy.run_idle_for(0);
  entries = {big.entry(), mid.entry(), busy.entry()};
  testing::internal::CaptureStderr();
  EXPECT_EQ(ram_governor_tick(hooks()), std::vector<std::string>{"mid"}) << "7250 MB running, 4250 MB after one stop";
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("killing idle kitchen 'mid' (used 25% \u2265 cap 80%, 0 sustained ticks)"), std::string::npos)
      << err;
  EXPECT_EQ(mid.k.governor_stops.load(), 1u);
  EXPECT_EQ(big.k.governor_stops.load(), 0u);
  // The stopped kitchen no longer counts towards the sum, so the remaining 4250 MB fit and big
  // stays, although it has been idle for 60 s.
  EXPECT_TRUE(ram_governor_tick(hooks()).empty());
}

// Memory is at 90 % here, yet the streak stays at 0 because there is no kitchen whose stop could
// free any.
TEST_F(Governor, NoPressureWithoutARunningKitchen) {
  TestKitchen e2b;  // no child
  entries = {e2b.entry()};
  for (int i = 0; i < 3; ++i) ram_governor_tick(hooks());
  EXPECT_EQ(pressure_streak().load(), 0u);
}

TEST_F(Governor, PressureEndsWhenMemoryRecovers) {
  TestKitchen e2b;
  e2b.run_idle_for(45);
  entries = {e2b.entry()};
  ram_governor_tick(hooks());
  ram_governor_tick(hooks());
  // Half the memory is free again, so what would have been the third tick over the cap clears the
  // streak instead of forcing a stop.
  memory = mem_mb(20000, 10000);
  EXPECT_TRUE(ram_governor_tick(hooks()).empty());
  EXPECT_EQ(pressure_streak().load(), 0u);
}

TEST(VoiceKitchen, RegisteredSpawnGatedOff) {
  SidecarPack& voice = voice_pack();
  KitchenStatus s = pack_kitchen_status(voice);
  EXPECT_EQ(s.name, "voice");
  EXPECT_EQ(s.idle_s, 0u);
  EXPECT_EQ(s.ram_mb, 1200u);
  EXPECT_EQ(s.reclaim_mb, 1200u);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(voice.port, 49326);

  // Stopping a kitchen without a child returns false and touches neither counter.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(pack_kitchen_stop(voice));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing stopped, nothing written";
  EXPECT_EQ(voice.kitchen.exits.load(), 0u);
  EXPECT_EQ(voice.kitchen.governor_stops.load(), 0u);

  // Start-up order: e2b, embed, voice.
  testing::internal::CaptureStderr();
  register_fixed_kitchens();
  register_voice_pack_kitchen();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[korvane-harness] pack kitchen registered (spawn-gated off): voice\n");
  std::vector<std::string> names;
  with_kitchen_registry([&](const std::vector<KitchenEntry>& entries) {
    for (const auto& e : entries) names.push_back(e.name);
  });
  EXPECT_EQ(names, (std::vector<std::string>{"e2b", "embed", "voice"}));
  EXPECT_TRUE(ram_budget_enforce().empty()) << "nothing runs, nothing to stop";
}

TEST(TickLoop, SleepsBeforeEachTick) {
  std::string order;
  // The last argument limits the loop to three rounds, so it returns; sleeping comes first, so the
  // first tick runs 20 s after the start.
  tick_loop(
      [&](std::chrono::seconds s) {
        EXPECT_EQ(s, std::chrono::seconds(20));
        order += "s";
      },
      [&] { order += "t"; }, 3);
  EXPECT_EQ(order, "ststst");
}

}  // namespace
