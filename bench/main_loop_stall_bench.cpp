// How long the main loop (the thread that paints the window) stalls while the
// page's snapshot command runs on a store of the given size. A ticker thread
// posts a stamped job to the main queue every millisecond; the longest delay
// between a job's posting and its run is the longest stall. The same run
// routes the command on the main thread itself, as the baseline.
//
//   bench_main_loop_stall [size_mb=100] [rounds=3]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app/main_queue.h"
#include "bench_store.h"
#include "app/runtime.h"
#include "app/startup.h"
#include "store/db_state.h"

using namespace korvane;
namespace fs = std::filesystem;
using bench::Clock;
using bench::ms;

namespace {

class BenchApp : public AppHandle {
 public:
  explicit BenchApp(MainQueue& q) : q_(q) {}
  void emit(const std::string&, const Json&) override {}
  void channel_send(uint64_t, const Json&) override {}
  void post_main(std::function<void()> fn) override { q_.post(std::move(fn)); }
  void exit(int code) override { std::_Exit(code); }

 private:
  MainQueue& q_;
};

struct Outcome {
  double command_ms = 0;
  double longest_stall_ms = 0;
};

// Runs one call while the ticker measures the main queue; inline routes the
// command on the main thread (the way sync commands ran before the lane).
Outcome measured_call(Runtime& rt, MainQueue& q, const std::string& cmd, bool on_main_thread) {
  std::atomic<bool> stop{false};
  double longest = 0;  // main thread only
  std::thread ticker([&] {
    while (!stop) {
      auto posted = Clock::now();
      q.post([&longest, posted] { longest = std::max(longest, ms(Clock::now() - posted)); });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::optional<Reply> reply;
  auto respond = [&q, &reply](Reply r) { q.post([&reply, r] { reply = r; }); };
  auto t0 = Clock::now();
  q.post([&] {
    if (on_main_thread) {
      rt.router->route(cmd, Json::object(), CallContext{cmd, &rt.states, rt.app}, respond, *rt.pool, nullptr);
    } else {
      dispatch_call(rt, cmd, Json::object(), respond);
    }
  });
  q.run_until([&] { return reply.has_value(); });
  double total = ms(Clock::now() - t0);
  stop = true;
  ticker.join();
  q.drain();
  if (!reply->ok) std::fprintf(stderr, "%s failed: %s\n", cmd.c_str(), reply->text().c_str());
  return {total, longest};
}

}  // namespace

int main(int argc, char** argv) {
  const int size_mb = bench::arg_or(argc, argv, 1, 100);
  const int rounds = bench::arg_or(argc, argv, 2, 3);
  const fs::path root = bench::temp_root();
  if (root.empty()) return 1;
  setenv("XDG_DATA_HOME", root.c_str(), 1);

  MainQueue q;
  BenchApp app(q);
  auto rt = make_runtime(&app);
  register_states(rt->states);
  app_setup(*rt, SetupOptions{.window = false, .window_state = {}, .main_window_id = {}});
  q.drain();
  DbState& db = *rt->states.get<DbState>();
  auto filled = with_db(db, [&](Sqlite& c) { return bench::fill_store_mb(c, size_mb); });
  if (!filled) {
    std::fprintf(stderr, "fill failed: %s\n", filled.error().message.c_str());
    return 1;
  }
  fs::path data = root / "Korvane AI" / "data";
  double store_mb = static_cast<double>(fs::file_size(data / "dirurar.db")) / 1e6;

  std::printf("store: %.1f MB, %d rounds, command db_backup_now\n", store_mb, rounds);
  std::printf("%-34s %12s %20s\n", "routed", "command ms", "longest stall ms");
  for (int r = 0; r < rounds; ++r) {
    Outcome lane = measured_call(*rt, q, "db_backup_now", false);
    std::printf("%-34s %12.1f %20.2f\n", "serial lane (the program)", lane.command_ms, lane.longest_stall_ms);
    Outcome inline_ = measured_call(*rt, q, "db_backup_now", true);
    std::printf("%-34s %12.1f %20.2f\n", "on the main thread (baseline)", inline_.command_ms, inline_.longest_stall_ms);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "backups", ec)) fs::remove(e.path(), ec);
  }
  std::fflush(stdout);
  fs::remove_all(root);
  std::_Exit(0);  // the runtime's background threads live for the process
}
