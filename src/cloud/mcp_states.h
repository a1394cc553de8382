// Application-wide state of the MCP sign-in code: one refresh lock per
// server, and the browser sign-ins still waiting for their redirect.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace korvane {

struct McpRefreshLocks {
  std::mutex mu;  // guards the map itself
  std::map<std::string, std::shared_ptr<std::mutex>> per_server;
};

struct McpSigninWaits {
  std::mutex mu;
  std::map<std::string, int64_t> pending;  // server id → started at (ms)
};

}  // namespace korvane
