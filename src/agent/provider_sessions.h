// Application-wide state of the coding-agent tasks: running task id → its
// stop signal.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace korvane {

struct ProviderSessions {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> stops;
};

}  // namespace korvane
