/*
 * Keeps track of the two local model servers: which child runs, on which port, since when it is
 * idle and how often it ended. Each record's lock guards its child, port and checked pid, and the
 * counters are atomics that can be read without it. Starters store a child with kitchen_set_child,
 * users ask kitchen_owned_port before connecting, and the RAM governor reaches both servers
 * through the registry, which has a lock of its own.
 */
#include "models/kitchen.h"

#include <cstdio>

#include "kernel/helpers.h"
#include "models/local_server.h"

namespace korvane {

namespace {

uint64_t now_ms() {
  int64_t ms = now_unix_ms();
  // A negative time cast to unsigned would become an enormous one, so it reads as 0.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

std::mutex g_registry_mu;
std::vector<KitchenEntry>& registry() {
  static std::vector<KitchenEntry> r;
  return r;
}

}  // namespace

Kitchen& chat_kitchen() {
  static Kitchen k("e2b", 2800);
  return k;
}

Kitchen& embed_kitchen() {
  static Kitchen k("embed", 250);
  return k;
}

KitchenRun kitchen_try_wait(Kitchen& k) {
  std::lock_guard lk(k.mu);
  if (!k.child.valid()) return {};
  auto st = k.child.try_wait();
  // An outer value without an exit status inside means the child is still running; an outer error
  // means the wait itself failed.
  if (st && !st->has_value()) return {true, k.port};
  if (st) {
    std::fprintf(stderr, "[korvane-harness] kitchen '%s' exited (%s) — reaped\n", k.name.c_str(),
                 (*st)->describe().c_str());
  } else {
    std::fprintf(stderr, "[korvane-harness] kitchen '%s' try_wait failed (%s) — reaped\n", k.name.c_str(),
                 st.error().c_str());
  }
  // Both an exit and a failed wait end here, so either one counts as an exit and leaves the
  // kitchen free for a new start.
  k.child.release();
  k.exits.fetch_add(1);
  return {};
}

namespace {
// With the kitchen's lock held and a child stored.
void stop_locked(Kitchen& k) {
  ChildProcess child = std::move(k.child);
  (void)child.kill_group();  // a failed request is ignored: the child is treated as gone
  std::fprintf(stderr, "[korvane-harness] kitchen '%s' stopped\n", k.name.c_str());
  child.release();  // the reaper collects its exit
}
}  // namespace

bool kitchen_stop(Kitchen& k) {
  std::lock_guard lk(k.mu);
  if (!k.child.valid()) return false;
  stop_locked(k);
  return true;
}

bool kitchen_stop_child(Kitchen& k, pid_t pid) {
  std::lock_guard lk(k.mu);
  // The caller's pid may be out of date: if another child was stored meanwhile, that one is left
  // running.
  if (!k.child.valid() || k.child.pid() != pid) return false;
  stop_locked(k);
  return true;
}

void kitchen_set_child(Kitchen& k, ChildProcess child, uint16_t port) {
  std::lock_guard lk(k.mu);
  k.child = std::move(child);  // a child still stored is released, not ended
  k.port = port;
  // The system can hand out a pid again, so a new child must not inherit the check made for an
  // earlier one.
  k.owned_pid = 0;
  k.last_used_ms.store(now_ms());
}

std::expected<OwnedPort, PortRefusal> kitchen_owned_port(Kitchen& k,
                                                         const std::function<bool(pid_t, uint16_t)>& owned_by) {
  // Takes and releases the lock itself, so it has to come before the block below; the mutex isn't
  // recursive.
  if (!kitchen_try_wait(k).running) return std::unexpected(PortRefusal::NotRunning);
  pid_t pid;
  uint16_t port;
  {
    std::lock_guard lk(k.mu);
    if (!k.child.valid()) return std::unexpected(PortRefusal::NotRunning);
    pid = k.child.pid();
    port = k.port;
    if (k.owned_pid == pid) return OwnedPort{port, pid};
  }
  // Outside the lock: the look reads the system's socket table.
  if (!owned_by(pid, port)) return std::unexpected(PortRefusal::Foreign);
  std::lock_guard lk(k.mu);
  // The child may have been stopped or replaced during the look, and the finding holds just for
  // the pid that was looked at.
  if (!k.child.valid() || k.child.pid() != pid) return std::unexpected(PortRefusal::NotRunning);
  k.owned_pid = pid;
  return OwnedPort{port, pid};
}

void kitchen_port_doubt(Kitchen& k, pid_t pid) {
  std::lock_guard lk(k.mu);
  // A late complaint about an earlier child leaves the check of the current one standing.
  if (k.owned_pid == pid) k.owned_pid = 0;
}

void kitchen_touch(Kitchen& k) { k.last_used_ms.store(now_ms()); }

bool kitchen_governor_stop(Kitchen& k) {
  bool stopped = kitchen_stop(k);
  if (stopped) {
    k.exits.fetch_add(1);
    k.governor_stops.fetch_add(1);
    std::fprintf(stderr, "[korvane-harness] kitchen '%s' killed by the RAM governor (counted)\n", k.name.c_str());
  }
  return stopped;
}

void kitchen_register(KitchenEntry entry) {
  std::lock_guard lk(g_registry_mu);
  registry().push_back(std::move(entry));
}

void with_kitchen_registry(const std::function<void(const std::vector<KitchenEntry>&)>& fn) {
  // Still held while fn runs, so fn must not call kitchen_register or this function again.
  std::lock_guard lk(g_registry_mu);
  fn(registry());
}

uint64_t kitchen_idle_s(const Kitchen& k, bool running, uint64_t now) {
  if (!running) return 0;
  uint64_t last = k.last_used_ms.load();
  // Another thread may stamp a use after now was taken, and the unsigned difference would then
  // wrap. With now 10500 and last 8000 the result is 2.
  return now > last ? (now - last) / 1000 : 0;
}

KitchenStatus kitchen_fixed_status(Kitchen& k) {
  bool running = kitchen_try_wait(k).running;
  return {k.name, kitchen_idle_s(k, running, now_ms()), k.ram_mb, k.ram_mb, running};
}

KitchenStatus e2b_kitchen_status() {
  Kitchen& k = chat_kitchen();
  bool running = kitchen_try_wait(k).running;
  bool cpu = !gpu_choice().has_value();
  // The figures depend on the GPU choice, not on the record's ram_mb: 2800 held and 1400
  // reclaimable without a GPU, 1700 and 250 with one.
  return {k.name, kitchen_idle_s(k, running, now_ms()), cpu ? 2800u : 1700u, cpu ? 1400u : 250u, running};
}

bool e2b_kitchen_stop() { return kitchen_governor_stop(chat_kitchen()); }

KitchenStatus embed_kitchen_status() { return kitchen_fixed_status(embed_kitchen()); }

bool embed_kitchen_stop() { return kitchen_governor_stop(embed_kitchen()); }

void register_fixed_kitchens() {
  kitchen_register({"e2b", e2b_kitchen_status, e2b_kitchen_stop});
  kitchen_register({"embed", embed_kitchen_status, embed_kitchen_stop});
}

}  // namespace korvane
