/*
 * Keeps the running tasks by id under one mutex and gives each a stop signal whose eventfd a
 * runner can wait on.
 */
#include "agent/provider_sessions.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace korvane {

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) close(fd_);
}

void StopSignal::fire() {
  // Only the first call gets past this, so the eventfd is written at most once.
  if (fired_.exchange(true)) return;
  if (fd_ >= 0) {
    uint64_t one = 1;
    ssize_t w = write(fd_, &one, sizeof one);
    (void)w;
  }
}

std::optional<ProviderSessionEntry> provider_sessions_insert(ProviderSessions& s, const std::string& task_id) {
  std::lock_guard lk(s.mu);
  if (s.entries.count(task_id)) return std::nullopt;
  // The copy handed back shares its StopSignal with the map's entry, so a caller holding it can
  // still see the signal after provider_task_stop erases the entry.
  ProviderSessionEntry e{s.next_generation++, std::make_shared<StopSignal>()};
  s.entries.emplace(task_id, e);
  return e;
}

void provider_sessions_remove(ProviderSessions& s, const std::string& task_id, uint64_t generation) {
  std::lock_guard lk(s.mu);
  auto it = s.entries.find(task_id);
  if (it != s.entries.end() && it->second.generation == generation) s.entries.erase(it);
}

void provider_task_stop(ProviderSessions& s, const std::string& task_id) {
  std::lock_guard lk(s.mu);
  auto it = s.entries.find(task_id);
  if (it == s.entries.end()) return;
  it->second.stop->fire();
  s.entries.erase(it);
}

}  // namespace korvane
