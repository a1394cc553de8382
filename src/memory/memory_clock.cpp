/*
 * Gives the installed clock's time, or the process clock's when none is set; the mutex stays
 * locked during that call, so an installed clock must not call back into either function.
 */
#include "memory/memory_clock.h"

#include <mutex>

#include "kernel/helpers.h"

namespace korvane {

namespace {
std::mutex g_mu;
std::function<int64_t()> g_clock;
}  // namespace

int64_t memory_now_ms() {
  std::lock_guard lk(g_mu);
  return g_clock ? g_clock() : now_unix_ms();
}

void set_memory_clock(std::function<int64_t()> clock) {
  std::lock_guard lk(g_mu);
  g_clock = std::move(clock);
}

}  // namespace korvane
