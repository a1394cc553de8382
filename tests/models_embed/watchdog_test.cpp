// The watchdog's scenarios on a stand-in clock, a test kitchen whose child is
// a plain sleeping process, and stand-in starts and health probes.
#include "models/watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <deque>
#include <thread>

using namespace korvane;
using namespace std::chrono_literals;

namespace {

ChildProcess sleeper() {
  auto c = process_spawn({.program = "/bin/sleep", .args = {"60"}});
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Each test moves now by hand, scripts the starts in outcomes and the probes in verdict, and then
// checks the exact lines a tick writes. An empty string therefore means that the tick had nothing
// to report.
class Watchdog : public ::testing::Test {
 protected:
  Watchdog() {
    hooks.now = [this] { return now; };
    hooks.kitchen = &k;
    hooks.force_cpu = &cpu;
    // The calls are counted so that a test can show that no probe was made during the load grace.
    hooks.probe = [this](uint16_t) {
      ++probes;
      return verdict;
    };
    // Scripted outcomes are used up front to back; once they run out, every start succeeds. A
    // child is set only when none is running, so a live one is not replaced.
    hooks.auto_start = [this] {
      AutoStartOutcome out = outcomes.empty() ? AutoStartOutcome{AutoStartOutcome::Running} : outcomes.front();
      if (!outcomes.empty()) outcomes.pop_front();
      ++starts;
      if (out.kind == AutoStartOutcome::Running && !kitchen_try_wait(k).running) kitchen_set_child(k, sleeper(), 1);
      return out;
    };
  }
  ~Watchdog() override { kitchen_stop(k); }

  // The tick's standard-error lines.
  std::string tick() {
    testing::internal::CaptureStderr();
    local_watchdog_tick(st, hooks);
    return testing::internal::GetCapturedStderr();
  }
  void crash() {
    pid_t pid;
    {
      // The lock covers only the reading of the pid and is released before the kill and the wait.
      std::lock_guard lk(k.mu);
      pid = k.child.pid();
    }
    ::kill(pid, SIGKILL);
    // Wait until the exit can be collected, leaving it for the tick to reap.
    for (int i = 0; i < 1000; ++i) {
      // With WNOHANG, waitid also returns 0 when the child has not exited yet, so the zeroed
      // si_pid is what tells the two apart.
      siginfo_t info{};
      if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return;
      std::this_thread::sleep_for(2ms);
    }
  }
  // Leaves the kitchen as a governor stop does: child gone and both counters raised. The
  // governor_stops count is what sets it apart from a crash.
  void governor_stop() {
    kitchen_stop(k);
    k.exits.fetch_add(1);
    k.governor_stops.fetch_add(1);
  }
  // Starts the server through the watchdog and lets it through its first tick.
  void start_running() { EXPECT_EQ(tick(), "[watchdog] gemma (re)started\n"); }

  Kitchen k{"e2b", 2800};
  WatchdogState st;
  WatchdogHooks hooks;
  WatchdogClock::time_point now = WatchdogClock::time_point{} + 1000h;
  std::atomic<bool> cpu{false};
  HealthVerdict verdict = HealthVerdict::Healthy;
  std::deque<AutoStartOutcome> outcomes;
  int probes = 0;
  int starts = 0;
};

// The backoff is 20 s doubled for each further crash, up to 160 s; the largest count shows that
// the doubling does not overflow. The clock stands still between a start and the next crash, so no
// run lasts long enough to clear the count, and it reaches 5.
TEST_F(Watchdog, CrashBackoffDoublesToACapAndForcesTheCpuAtTheSecond) {
  EXPECT_EQ(crash_backoff(1), 20s);
  EXPECT_EQ(crash_backoff(2), 40s);
  EXPECT_EQ(crash_backoff(3), 80s);
  EXPECT_EQ(crash_backoff(4), 160s);
  EXPECT_EQ(crash_backoff(UINT32_MAX), 160s);

  start_running();
  const std::pair<int, std::string> expected[] = {
      {20, "[watchdog] gemma exited \u2014 backoff 20s before respawn (#1)\n"},
      {40,
       "[watchdog] gemma exited 2x \u2014 forcing CPU fallback\n"
       "[watchdog] gemma exited \u2014 backoff 40s before respawn (#2)\n"},
      {80, "[watchdog] gemma exited \u2014 backoff 80s before respawn (#3)\n"},
      {160, "[watchdog] gemma exited \u2014 backoff 160s before respawn (#4)\n"},
      {160, "[watchdog] gemma exited \u2014 backoff 160s before respawn (#5)\n"},
  };
  for (const auto& [delay, lines] : expected) {
    crash();
    std::string out = tick();
    EXPECT_NE(out.find(lines), std::string::npos) << out;
    // Nothing starts before the backoff has passed.
    now += std::chrono::seconds(delay) - 1s;
    EXPECT_EQ(tick(), "");
    EXPECT_FALSE(kitchen_try_wait(k).running);
    now += 1s;
    EXPECT_EQ(tick(), "[watchdog] gemma (re)started\n");
  }
  EXPECT_TRUE(cpu.load());
  EXPECT_EQ(st.crash_count, 5u);
}

TEST_F(Watchdog, HoldAfterAGovernorStop) {
  start_running();
  governor_stop();
  EXPECT_EQ(tick(), "[watchdog] gemma was stopped by the RAM governor \u2014 holding 180s before it comes back\n");
  EXPECT_EQ(st.crash_count, 0u) << "a governor stop is not a crash";
  // The hold runs from the tick that noticed the stop: nothing at 179 s, a start at 180 s.
  now += 179s;
  EXPECT_EQ(tick(), "");
  now += 1s;
  EXPECT_EQ(tick(), "[watchdog] gemma (re)started\n");
  EXPECT_FALSE(cpu.load());
}

// Seconds since the start: ticks at 20 and 89 make no probe, those at 90, 110 and 130 each fail
// one, and the third strike kills the server. The next tick starts it again with the clock
// unmoved, so this kill brings no backoff.
TEST_F(Watchdog, ThreeFailedProbesKillTheServer) {
  start_running();
  now += 20s;
  EXPECT_EQ(tick(), "");
  now += 69s;
  EXPECT_EQ(tick(), "");
  EXPECT_EQ(probes, 0) << "load grace: 89 s after the start";
  verdict = HealthVerdict::Unreachable;
  now += 1s;
  EXPECT_EQ(tick(), "");
  now += 20s;
  EXPECT_EQ(tick(), "");
  EXPECT_EQ(st.unhealthy_strikes, 2u);
  now += 20s;
  EXPECT_EQ(tick(),
            "[watchdog] gemma alive but unhealthy past load grace \u2014 killing to respawn\n"
            "[korvane-harness] kitchen 'e2b' stopped\n");
  EXPECT_EQ(probes, 3);
  EXPECT_FALSE(kitchen_try_wait(k).running);
  EXPECT_EQ(st.crash_count, 0u) << "the kill is not a crash";
  EXPECT_EQ(tick(), "[watchdog] gemma (re)started\n") << "started again at the next tick";
}

// Counted from the second start, a healthy probe at 100 s keeps the crash count, a failed one at
// 120 s adds a strike, and a healthy one at 121 s clears both.
TEST_F(Watchdog, AHealthyProbeAfterTwoMinutesForgivesTheCrashes) {
  start_running();
  crash();
  tick();
  now += 20s;
  start_running();
  EXPECT_EQ(st.crash_count, 1u);
  now += 100s;
  tick();
  EXPECT_EQ(st.crash_count, 1u) << "healthy at 100 s keeps the streak";
  verdict = HealthVerdict::Unhealthy;
  now += 20s;
  tick();
  EXPECT_EQ(st.unhealthy_strikes, 1u);
  verdict = HealthVerdict::Healthy;
  now += 1s;
  tick();
  EXPECT_EQ(st.unhealthy_strikes, 0u);
  EXPECT_EQ(st.crash_count, 0u);
}

// A deferred start is tried again after 15 s: silent at 14 s, tried at 20 s. A missing model waits
// 60 s: no try at 59 s, and at 60 s the script is used up, so the start succeeds.
TEST_F(Watchdog, DeferredAndNoModelRetries) {
  AutoStartOutcome deferred{AutoStartOutcome::Deferred, 4096, 1000};
  outcomes = {deferred, deferred, {AutoStartOutcome::NoModel}};
  const std::string line = "[watchdog] gemma start deferred: 1000MB free < 4096MB \u2014 retrying in 15s\n";
  EXPECT_EQ(tick(), line);
  now += 14s;
  EXPECT_EQ(tick(), "");
  EXPECT_EQ(starts, 1);
  now += 6s;  // one tick period later: 15 s have passed
  EXPECT_EQ(tick(), line);
  EXPECT_EQ(starts, 2);
  now += 20s;
  EXPECT_EQ(tick(), "") << "no model: no line";
  EXPECT_EQ(starts, 3);
  now += 59s;
  tick();
  EXPECT_EQ(starts, 3);
  now += 1s;
  EXPECT_EQ(tick(), "[watchdog] gemma (re)started\n");
  EXPECT_EQ(starts, 4);
}

TEST_F(Watchdog, AFailedStartBacksOffLikeACrashButNeverForcesTheCpu) {
  outcomes = {{AutoStartOutcome::Failed, 0, 0, "local-model: llama-server binary not found"},
              {AutoStartOutcome::Failed, 0, 0, "local-model: llama-server binary not found"}};
  EXPECT_EQ(tick(), "[watchdog] gemma start failed (#1, backoff 20s): local-model: llama-server binary not found\n");
  now += 20s;
  EXPECT_EQ(tick(), "[watchdog] gemma start failed (#2, backoff 40s): local-model: llama-server binary not found\n");
  // Two real crashes would have set this flag. Failed starts share the 20 s and 40 s delays but
  // leave it alone.
  EXPECT_FALSE(cpu.load());
  now += 40s;
  EXPECT_EQ(tick(), "[watchdog] gemma (re)started\n");
}

TEST_F(Watchdog, AStopByTheCommandIsUndoneAtTheNextTick) {
  start_running();
  // Neither counter moves, so the watchdog sees no crash and no governor stop, and starts the
  // server without a delay.
  kitchen_stop(k);  // stop_local_server: no exit counted
  EXPECT_EQ(tick(), "[watchdog] gemma (re)started\n");
}

}  // namespace
