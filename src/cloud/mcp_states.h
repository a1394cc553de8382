// Application-wide state of the MCP sign-in code: one refresh lock per
// server, and the browser sign-ins still waiting for their redirect.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvane {

struct McpRefreshLocks {
  std::mutex mu;  // guards the map itself, never held while a server lock is awaited
  std::map<std::string, std::shared_ptr<std::mutex>> per_server;
};

// The server's own lock, created on first use and kept for the process.
std::shared_ptr<std::mutex> mcp_server_lock(McpRefreshLocks& locks, const std::string& server_id);

// A one-shot cancel signal: completes when sent, or when its sending side is
// dropped without sending.
struct CancelSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void complete() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
  }
  bool is_done() {
    std::lock_guard lk(mu);
    return done;
  }
};

class CancelSender {
 public:
  explicit CancelSender(std::shared_ptr<CancelSignal> s) : s_(std::move(s)) {}
  CancelSender(CancelSender&& o) noexcept : s_(std::move(o.s_)) {}
  CancelSender& operator=(CancelSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~CancelSender() { drop(); }
  void send() { drop(); }

 private:
  void drop() {
    if (s_) s_->complete();
    s_.reset();
  }
  std::shared_ptr<CancelSignal> s_;
};

struct PendingSignin {
  std::optional<CancelSender> cancel;  // present until a cancel takes it
  std::string url;                     // the sign-in address opened in the browser
  uint64_t generation = 0;
};

struct McpSigninWaits {
  std::atomic<uint64_t> next_generation{0};
  std::mutex mu;
  std::map<std::string, PendingSignin> pending;  // server id → its pending sign-in
};

}  // namespace korvane
