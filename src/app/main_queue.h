// A queue of work for the main thread, for processes without a GUI loop
// (the headless invoker and tests).
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace korvane {

class MainQueue {
 public:
  void post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  // Runs queued work on the calling thread until done() holds.
  template <class Pred>
  void run_until(Pred done) {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        if (q_.empty()) {
          if (done()) return;
          cv_.wait(lk, [&] { return !q_.empty(); });
        }
        fn = std::move(q_.front());
        q_.pop_front();
      }
      fn();
    }
  }
  // Runs what is queued now, without waiting.
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        if (q_.empty()) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      fn();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
};

}  // namespace korvane
