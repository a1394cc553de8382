// The worker pool: threads started while every one is busy end again once
// idle, and a pool of one runs its jobs in posting order.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "common/thread_pool.h"

using namespace korvane;
using namespace std::chrono_literals;

TEST(ThreadPool, GrowsWhileBusyAndShrinksBackWhenIdle) {
  ThreadPool pool(2, 64, 20ms);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> running{0};
  for (int i = 0; i < 10; ++i) {
    pool.post([open, &running] {
      ++running;
      open.wait();
    });
  }
  // All ten run at once (the bound only keeps a broken pool from hanging the run).
  for (int t = 0; running.load() < 10 && t < 60000; ++t) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(running.load(), 10);
  EXPECT_EQ(pool.threads(), 10u);
  gate.set_value();
  for (int t = 0; pool.threads() > 2 && t < 12000; ++t) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.threads(), 2u);
  // Still takes work after the extra threads ended.
  std::promise<int> done;
  pool.post([&] { done.set_value(7); });
  EXPECT_EQ(done.get_future().get(), 7);
}

TEST(ThreadPool, ThrowingJobLeavesThePoolWorking) {
  ThreadPool lane(1);
  lane.post([] { throw std::runtime_error("boom"); });
  std::promise<int> done;
  lane.post([&] { done.set_value(1); });
  EXPECT_EQ(done.get_future().get(), 1);
}

TEST(ThreadPool, LaneOfOneKeepsPostingOrder) {
  std::vector<int> seen;
  {
    ThreadPool lane(1);
    for (int i = 0; i < 200; ++i) lane.post([&seen, i] { seen.push_back(i); });
  }  // the destructor finishes the queue
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
}
