// Worker threads that run queued jobs; the runtime on which asynchronous
// commands and background work run. A pool keeps its base threads for good and
// starts more, up to its cap, whenever a job arrives while every thread is
// busy, so jobs that wait for a long time (a download, a mail connection)
// never hold up the short ones behind them. Threads above the base end after
// they have been idle for a while. A pool with a cap of one is a serial lane:
// jobs run one at a time in the order they were posted.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace korvane {

class ThreadPool {
 public:
  explicit ThreadPool(size_t base, size_t cap = 0, std::chrono::milliseconds idle_end = std::chrono::seconds(30));
  ~ThreadPool();  // finishes queued jobs, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);
  // Threads alive now (base threads plus those started on demand).
  size_t threads() const;

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;
  };
  void start_worker_locked();
  void run(std::list<Worker>::iterator self);

  const size_t base_;
  const size_t cap_;
  const std::chrono::milliseconds idle_end_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  size_t idle_ = 0;
  size_t live_ = 0;
  std::list<Worker> workers_;
};

}  // namespace korvane
