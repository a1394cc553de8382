// Kitchens: reaping, stopping, storing a child, and the registry entries of
// the two fixed kitchens, with real child processes.
#include "models/kitchen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kernel/helpers.h"
#include "models/proc_util.h"

using namespace korvane;

namespace {

// Runs real shell children inside kitchens and checks their state, their counters and the exact
// lines written to stderr. A child made by start() is moved into a kitchen with kitchen_set_child,
// then polled with kitchen_try_wait or ended by a stop call. The counters tell the endings apart:
// a child that exits by itself raises exits, kitchen_stop raises nothing, and embed_kitchen_stop
// raises both exits and governor_stops.
ChildProcess start(const char* script) {
  auto c = process_spawn({.program = "/bin/sh", .args = {"-c", script}, .env = env_pick({"PATH"})});
  EXPECT_TRUE(c) << c.error();
  return c ? std::move(*c) : ChildProcess();
}

// kitchen_try_wait until the child is gone, with the lines it wrote.
std::string wait_reaped(Kitchen& k) {
  // Capture must start before the first poll, since the poll that reaps the child also writes the
  // line.
  testing::internal::CaptureStderr();
  // Gives up after 200 polls of 10 ms, about 2 seconds; the caller's text comparison then fails
  // instead of hanging.
  for (int i = 0; i < 200 && kitchen_try_wait(k).running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return testing::internal::GetCapturedStderr();
}

}  // namespace

// Covers both ways a process can end: a plain exit code, and a signal the shell sends to itself
// through $$.
TEST(Kitchen, ExitedChildIsReapedOnceAndCounted) {
  struct Case {
    const char* script;
    std::string line;
  } cases[] = {
      {"exit 3", "[korvane-harness] kitchen 't' exited (exit status: 3) — reaped\n"},
      {"kill -9 $$", "[korvane-harness] kitchen 't' exited (signal: 9 (SIGKILL)) — reaped\n"},
  };
  for (const auto& c : cases) {
    Kitchen k("t", 10);
    kitchen_set_child(k, start(c.script), 4000);
    EXPECT_EQ(wait_reaped(k), c.line);
    EXPECT_EQ(k.exits.load(), 1u);
    EXPECT_EQ(k.governor_stops.load(), 0u);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kitchen_try_wait(k).running);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the next call finds no child and writes nothing";
    EXPECT_EQ(k.exits.load(), 1u);
  }
}

TEST(Kitchen, RunningChildReportsItsPort) {
  Kitchen k("t", 10);
  EXPECT_FALSE(kitchen_try_wait(k).running);
  // Nothing listens on 4321; the port is just stored and handed back.
  kitchen_set_child(k, start("sleep 30"), 4321);
  auto run = kitchen_try_wait(k);
  EXPECT_TRUE(run.running);
  EXPECT_EQ(run.port, 4321);
  kitchen_stop(k);
}

TEST(Kitchen, StopEndsTheGroupWithoutCounting) {
  Kitchen k("t", 10);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(kitchen_stop(k));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no child: nothing written";

  // The shell puts one sleep in the background, so killing the shell alone would leave a process
  // in the group. Both sleeps far outlast the 2-second wait below, so an empty group can only come
  // from the stop.
  ChildProcess c = start("sleep 300 & sleep 300");
  // Taken before the move, which hands the child over to the kitchen.
  pid_t pgid = c.pgid();
  kitchen_set_child(k, std::move(c), 4000);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(kitchen_stop(k));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[korvane-harness] kitchen 't' stopped\n");
  EXPECT_EQ(k.exits.load(), 0u);
  EXPECT_EQ(k.governor_stops.load(), 0u);
  EXPECT_FALSE(kitchen_try_wait(k).running);
  EXPECT_TRUE(test::within(std::chrono::seconds(2), [&] { return test::live_group_members(pgid).empty(); }))
      << "the stopped child's group still runs";
}

TEST(Kitchen, SetChildStampsLastUseAndIdleCountsOnlyWhileRunning) {
  Kitchen k("t", 10);
  int64_t before = now_unix_ms();
  kitchen_set_child(k, start("sleep 30"), 1);
  EXPECT_GE(static_cast<int64_t>(k.last_used_ms.load()), before);
  uint64_t last = k.last_used_ms.load();
  // Idle time is in whole seconds, rounded down: 45999 ms gives 45.
  EXPECT_EQ(kitchen_idle_s(k, true, last + 45999), 45u);
  EXPECT_EQ(kitchen_idle_s(k, false, last + 45999), 0u);
  // A clock reading earlier than the last use gives 0; a plain unsigned subtraction would wrap to
  // a huge number.
  EXPECT_EQ(kitchen_idle_s(k, true, last - 5), 0u);
  // Clears the stamp left by kitchen_set_child, so the check below can only pass through
  // kitchen_touch.
  k.last_used_ms.store(0);
  kitchen_touch(k);
  EXPECT_GE(static_cast<int64_t>(k.last_used_ms.load()), before);
  kitchen_stop(k);
}

TEST(Kitchen, GovernorStopOfTheFixedEntriesIsCounted) {
  register_fixed_kitchens();
  std::vector<std::string> names;
  with_kitchen_registry([&](const std::vector<KitchenEntry>& entries) {
    for (const auto& e : entries) names.push_back(e.name);
  });
  EXPECT_EQ(names, (std::vector<std::string>{"e2b", "embed"}));

  // This kitchen is shared by the whole process and its counters are not reset here, so the exact
  // counts below need it to have had no earlier exits or stops.
  Kitchen& k = embed_kitchen();
  kitchen_set_child(k, start("sleep 30"), kEmbedPort);
  auto st = embed_kitchen_status();
  EXPECT_EQ(st.name, "embed");
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.ram_mb, 250u);
  EXPECT_EQ(st.reclaim_mb, 250u);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(embed_kitchen_stop());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[korvane-harness] kitchen 'embed' stopped\n"
            "[korvane-harness] kitchen 'embed' killed by the RAM governor (counted)\n");
  EXPECT_EQ(k.exits.load(), 1u);
  EXPECT_EQ(k.governor_stops.load(), 1u);
  // With no child the stop reports false and must not count again.
  EXPECT_FALSE(embed_kitchen_stop()) << "nothing left to stop";
  EXPECT_EQ(k.governor_stops.load(), 1u);
}
