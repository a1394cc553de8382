/*
 * Keeps the chat server running by checking it tick by tick. A tick first deals with exits counted
 * since the last one, then probes a running server, and otherwise starts a stopped one once its
 * wait is over. WatchdogState carries the crash count, strikes and next attempt time between
 * ticks, while the hooks supply the clock, probe and start.
 */
#include "models/watchdog.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "models/ram_governor.h"

namespace korvane {

// Doubles from 20 seconds and stops growing at the fourth crash: 1 gives 20, 2 gives 40, 3 gives
// 80, 4 and above give 160. A count of 0 is treated as 1, which keeps the shift from going
// negative.
std::chrono::seconds crash_backoff(uint32_t crash_count) {
  uint32_t n = std::clamp<uint32_t>(crash_count, 1, 4);
  return std::chrono::seconds(20 << (n - 1));
}

WatchdogHooks default_watchdog_hooks(LocalServerState& server) {
  WatchdogHooks h;
  h.now = [] { return WatchdogClock::now(); };
  h.kitchen = &chat_kitchen();
  h.auto_start = [&server] { return local_server_auto_start(server); };
  h.probe = health_probe;
  h.force_cpu = &force_cpu();
  return h;
}

void local_watchdog_tick(WatchdogState& st, const WatchdogHooks& h) {
  Kitchen& k = *h.kitchen;
  KitchenRun run = kitchen_try_wait(k);
  uint64_t exits = k.exits.load();
  uint64_t gov = k.governor_stops.load();
  auto now = h.now();

  std::lock_guard lk(st.mu);
  if (exits > st.seen_exits) {
    uint64_t new_exits = exits - st.seen_exits;
    uint64_t new_gov = gov > st.seen_governor_stops ? gov - st.seen_governor_stops : 0;
    st.seen_exits = exits;
    st.seen_governor_stops = gov;
    std::chrono::seconds delay;
    // Exits are put down to the governor only if its stops cover all of them: 1 exit with 1 stop
    // is a hold, 2 exits with 1 stop is a crash, counted once.
    bool governor = new_gov >= new_exits;
    if (governor) {
      delay = kGovernorHold;
    } else {
      if (st.crash_count != UINT32_MAX) ++st.crash_count;
      delay = crash_backoff(st.crash_count);
      // From the second crash on, the shared flag is set, and nothing in the watchdog clears it.
      if (!h.force_cpu->load() && st.crash_count >= 2) {
        std::fprintf(stderr, "[watchdog] gemma exited %ux \u2014 forcing CPU fallback\n", st.crash_count);
        h.force_cpu->store(true);
      }
    }
    st.started_at.reset();
    st.next_attempt = now + delay;
    if (governor) {
      std::fprintf(stderr,
                   "[watchdog] gemma was stopped by the RAM governor \u2014 holding %lds before it comes back\n",
                   static_cast<long>(kGovernorHold.count()));
    } else {
      std::fprintf(stderr, "[watchdog] gemma exited \u2014 backoff %lds before respawn (#%u)\n",
                   static_cast<long>(delay.count()), st.crash_count);
    }
    return;
  }

  if (run.running) {
    if (!st.started_at) {
      st.started_at = now;
      return;
    }
    auto since = now - *st.started_at;
    if (since < kLoadGrace) return;
    // Asked again to get the current port; kChatPort is used if the child has gone in the
    // meantime.
    KitchenRun again = kitchen_try_wait(k);
    HealthVerdict v = h.probe(again.running ? again.port : kChatPort);
    if (v == HealthVerdict::Healthy) {
      st.unhealthy_strikes = 0;
      if (since >= kCrashForgiveAfter && st.crash_count != 0) st.crash_count = 0;
      return;
    }
    // Two bad probes are only counted; the third in a row stops the server. A healthy one in
    // between starts the count again.
    if (st.unhealthy_strikes < 2) {
      ++st.unhealthy_strikes;
      return;
    }
    std::fprintf(stderr, "[watchdog] gemma alive but unhealthy past load grace \u2014 killing to respawn\n");
    kitchen_stop(k);
    st.started_at.reset();
    st.unhealthy_strikes = 0;
    st.next_attempt = now;
    return;
  }

  // With no attempt time set, as on the first tick, the start is tried at once.
  if (st.next_attempt && now < *st.next_attempt) return;
  AutoStartOutcome out = h.auto_start();
  switch (out.kind) {
    case AutoStartOutcome::Running:
      st.started_at = now;
      st.unhealthy_strikes = 0;
      st.next_attempt.reset();
      std::fprintf(stderr, "[watchdog] gemma (re)started\n");
      break;
    case AutoStartOutcome::Deferred:
      st.next_attempt = now + kDeferredRetry;
      std::fprintf(stderr, "[watchdog] gemma start deferred: %lluMB free < %lluMB \u2014 retrying in %lds\n",
                   static_cast<unsigned long long>(out.have_mb), static_cast<unsigned long long>(out.need_mb),
                   static_cast<long>(kDeferredRetry.count()));
      break;
    case AutoStartOutcome::NoModel:
      st.next_attempt = now + kNoModelRetry;
      break;
    case AutoStartOutcome::Failed: {
      // A failed start lengthens the backoff like a crash, but the CPU switch is tested only when
      // an exit is seen.
      if (st.crash_count != UINT32_MAX) ++st.crash_count;
      auto delay = crash_backoff(st.crash_count);
      st.next_attempt = now + delay;
      std::fprintf(stderr, "[watchdog] gemma start failed (#%u, backoff %lds): %s\n", st.crash_count,
                   static_cast<long>(delay.count()), out.text.c_str());
      break;
    }
  }
}

void local_watchdog_thread(LocalServerState& server) {
  WatchdogState st;  // kept from tick to tick for the life of the thread
  WatchdogHooks hooks = default_watchdog_hooks(server);
  tick_loop([](std::chrono::seconds s) { std::this_thread::sleep_for(s); }, [&] { local_watchdog_tick(st, hooks); });
}

// The thread is detached and holds server by reference, so server must outlive it.
void local_watchdog_start(LocalServerState& server) {
  std::thread([&server] { local_watchdog_thread(server); }).detach();
}

}  // namespace korvane
