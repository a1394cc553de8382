// Application-wide state of the coding-agent tasks: running task id → its
// stop signal, and the one-shot stop signal itself.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvane {

// A one-shot signal without a value. The runner waits on fd() together with
// the tool's output, so a stop is seen at once, not at the next tick.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void fire();
  bool fired() const { return fired_.load(); }
  int fd() const { return fd_; }  // readable once fired

 private:
  int fd_ = -1;
  std::atomic<bool> fired_{false};
};

struct ProviderSessionEntry {
  uint64_t generation = 0;  // which start made this entry
  std::shared_ptr<StopSignal> stop;
};

struct ProviderSessions {
  std::mutex mu;
  std::map<std::string, ProviderSessionEntry> entries;
  uint64_t next_generation = 1;
};

// Inserts the id unless it is running; nothing when it is.
std::optional<ProviderSessionEntry> provider_sessions_insert(ProviderSessions& s, const std::string& task_id);
// Removes the id's entry only when it is still the one that start made: a
// restart under the same id after a stop must not lose its own entry when
// the old run finishes ending.
void provider_sessions_remove(ProviderSessions& s, const std::string& task_id, uint64_t generation);
// The operator's stop: removes the entry and fires its signal.
void provider_task_stop(ProviderSessions& s, const std::string& task_id);

}  // namespace korvane
