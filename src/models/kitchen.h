// Kitchens: the process-wide record of each local model server child (its
// port, last use and exit counters), and the registry the RAM governor walks.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

namespace korvane {

struct Kitchen {
  Kitchen(std::string n, uint64_t ram) : name(std::move(n)), ram_mb(ram) {}
  const std::string name;
  const uint64_t ram_mb;  // static estimate of what a running server holds
  std::mutex mu;          // guards child and port
  ChildProcess child;     // empty: none started, or stopped, or reaped
  uint16_t port = 0;      // port given with the last stored child
  // The stored child once it was seen holding every listener that the
  // program's connections to its port can reach; 0 until then.
  pid_t owned_pid = 0;
  // Held across a whole start (check, spawn, store) so two starters never
  // both spawn a server for one kitchen. Taken before `mu`, never inside it.
  std::mutex start_lock;
  std::atomic<uint64_t> last_used_ms{0};
  std::atomic<uint64_t> exits{0};           // children reaped + governor stops
  std::atomic<uint64_t> governor_stops{0};  // stops made by the RAM governor
};

inline constexpr uint16_t kChatPort = 49325;
inline constexpr uint16_t kEmbedPort = 49328;

Kitchen& chat_kitchen();   // "e2b", 2800 MB
Kitchen& embed_kitchen();  // "embed", 250 MB

struct KitchenRun {
  bool running = false;
  uint16_t port = 0;
};

// Reaps a child that has exited (line, exits + 1); running and its port otherwise.
KitchenRun kitchen_try_wait(Kitchen& k);
// SIGKILL to the child's group without waiting; counts nothing. True when there was a child.
bool kitchen_stop(Kitchen& k);
// kitchen_stop, only while the stored child is still the process pid (not one started since).
bool kitchen_stop_child(Kitchen& k, pid_t pid);
// Stores a new child (a stored one is released, not ended) and stamps last use.
void kitchen_set_child(Kitchen& k, ChildProcess child, uint16_t port);
void kitchen_touch(Kitchen& k);

// The port of the kitchen's live child, to which the key and texts may go.
// Ownership is looked at once per child (while the child lives and holds the
// port, no other account can listen where those connections arrive) and
// again after kitchen_port_doubt; each connection then checks only that the
// child still runs (OwnedPort::pid, see child_still_running).
struct OwnedPort {
  uint16_t port = 0;
  pid_t pid = 0;
};
enum class PortRefusal { NotRunning, Foreign };
std::expected<OwnedPort, PortRefusal> kitchen_owned_port(Kitchen& k,
                                                         const std::function<bool(pid_t, uint16_t)>& owned_by);
// A connection to the child failed: its port is looked at again next time.
void kitchen_port_doubt(Kitchen& k, pid_t pid);

struct KitchenStatus {
  std::string name;
  uint64_t idle_s = 0;
  uint64_t ram_mb = 0;
  uint64_t reclaim_mb = 0;
  bool running = false;
};

struct KitchenEntry {
  std::string name;
  std::function<KitchenStatus()> status;
  std::function<bool()> stop;  // true when a child was stopped
};

void kitchen_register(KitchenEntry entry);
// Runs fn with the registry locked; entries in registration order.
void with_kitchen_registry(const std::function<void(const std::vector<KitchenEntry>&)>& fn);

// Whole seconds since last use while running, else 0.
uint64_t kitchen_idle_s(const Kitchen& k, bool running, uint64_t now_ms);
// The status of a kitchen whose server always holds its static estimate (both RAM figures ram_mb).
KitchenStatus kitchen_fixed_status(Kitchen& k);
// The RAM governor's stop: counted as an exit and as a governor stop, with its line.
bool kitchen_governor_stop(Kitchen& k);

// The registry entries of the two fixed kitchens.
KitchenStatus e2b_kitchen_status();
bool e2b_kitchen_stop();
KitchenStatus embed_kitchen_status();
bool embed_kitchen_stop();
// Registers "e2b" then "embed" (start-up).
void register_fixed_kitchens();

}  // namespace korvane
