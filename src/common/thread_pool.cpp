#include "common/thread_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

namespace korvane {

ThreadPool::ThreadPool(size_t base, size_t cap, std::chrono::milliseconds idle_end)
    : base_(std::max<size_t>(base, 1)), cap_(std::max(cap, base_)), idle_end_(idle_end) {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < base_; ++i) start_worker_locked();
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Workers never start others once stopping, so the list no longer grows.
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void ThreadPool::start_worker_locked() {
  // Reap threads that ended on their own before starting another.
  std::vector<std::thread> ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->ended) {
      ended.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto self = workers_.emplace(workers_.end());
  try {
    self->thread = std::thread([this, self] { run(self); });
    ++live_;
    ++idle_;
  } catch (const std::system_error& e) {
    // No thread to be had: the job waits for a busy one.
    workers_.erase(self);
    std::fprintf(stderr, "[korvane-harness] worker thread could not start: %s\n", e.what());
  }
  // Each has returned from run() already; joining only collects it.
  for (auto& t : ended) t.join();
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && live_ < cap_ && !stopping_) start_worker_locked();
  }
  cv_.notify_one();
}

size_t ThreadPool::threads() const {
  std::lock_guard lk(mu_);
  return live_;
}

void ThreadPool::run(std::list<Worker>::iterator self) {
  // idle_ counts this thread from its start until it takes a job, and again
  // after each job: a job posted meanwhile finds it and starts no other.
  std::unique_lock lk(mu_);
  for (;;) {
    bool timed_out = false;
    if (live_ > base_) {
      timed_out = !cv_.wait_for(lk, idle_end_, [this] { return stopping_ || !jobs_.empty(); });
    } else {
      cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
    }
    if (jobs_.empty()) {
      if (stopping_ || (timed_out && live_ > base_)) {
        --idle_;
        --live_;
        self->ended = true;
        return;
      }
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    --idle_;
    lk.unlock();
    // A job that throws must not end the process; the command layer answers
    // its own failures, so anything arriving here is background work.
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[korvane-harness] background work failed with an internal error: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[korvane-harness] background work failed with an internal error\n");
    }
    job = nullptr;
    lk.lock();
    ++idle_;
  }
}

}  // namespace korvane
