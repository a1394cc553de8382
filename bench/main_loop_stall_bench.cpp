// How long the main loop (the thread that paints the window) stalls while the
// page's snapshot command runs on a store of the given size. A ticker thread
// posts a stamped job to the main queue every millisecond; the longest delay
// between a job's posting and its run is the longest stall. The same run
// routes the command on the main thread itself, as the baseline.
//
// Then, when there is a display, the same measure on the real window's loop
// while the page sends one large call: a text argument, a picture, and
// arguments nested 100,000 deep; each as the program sends it now (through
// the interface's bridge: a picture as base64, a long call in pieces, parsed
// on the intake lane) and as it was sent before (whole, a picture as an array
// of numbers, parsed on the main thread). The target: no stall past 50 ms.
// A call with a one-letter argument gives the stall the loop has anyway; for
// the longest stall of each call the benchmark also shows how much of it the
// loop's thread was ready but got no CPU (the machine's load) and asleep
// (the toolkit waiting on the X server, a lock, the script heap), apart from
// the time it ran.
//
//   bench_main_loop_stall [size_mb=100] [rounds=3] [argument_mb=10]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/main_queue.h"
#include "app/runtime.h"
#include "app/startup.h"
#include "bench_store.h"
#include "store/db_state.h"
#include "window_bench.h"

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

// How the loop's thread spent a stretch of time, from the kernel's scheduler
// statistics: running, ready but waiting for a CPU (other programs' load),
// and the rest asleep (waiting on the X server, a lock, the script heap).
struct ThreadTimes {
  double running_ms = 0, waiting_ms = 0;
};

// The process's main thread, which runs the window's loop here.
ThreadTimes main_thread_times() {
  ThreadTimes t;
  static const std::string path = "/proc/self/task/" + std::to_string(getpid()) + "/schedstat";
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    unsigned long long run = 0, wait = 0;
    if (std::fscanf(f, "%llu %llu", &run, &wait) == 2) t = {run / 1e6, wait / 1e6};
    std::fclose(f);
  }
  return t;
}

struct Stall {
  double longest_ms = 0;
  double no_cpu_ms = 0;  // of it, ready to run but given no CPU
  double asleep_ms = 0;  // of it, neither running nor ready
};

// The longest delay of a job posted to the window's loop every millisecond
// while the page runs script (which sends one call and awaits its reply),
// with how the loop's thread spent it; the script's answer goes to *answer.
Stall window_stall(bench::Window& w, const std::string& script, std::string* answer) {
  std::atomic<bool> stop{false};
  Stall worst;  // main thread only until the last tick has run
  std::thread ticker([&] {
    while (!stop) {
      ThreadTimes at_post = main_thread_times();
      auto posted = Clock::now();
      w.shell->post_main([&worst, posted, at_post] {
        double d = ms(Clock::now() - posted);
        if (d <= worst.longest_ms) return;
        ThreadTimes now = main_thread_times();
        // The counters are read a moment apart from the stamps: keep the parts within the stall.
        double no_cpu = std::min(d, now.waiting_ms - at_post.waiting_ms);
        double running = now.running_ms - at_post.running_ms;
        worst = {d, no_cpu, std::max(0.0, d - running - no_cpu)};
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::promise<std::string> done;
  w.shell->post_main([&] { w.shell->evaluate(script, [&](std::string r) { done.set_value(std::move(r)); }); });
  *answer = done.get_future().get();
  stop = true;
  ticker.join();
  std::promise<void> drained;  // the ticks still queued run first
  w.shell->post_main([&] { drained.set_value(); });
  drained.get_future().get();
  return worst;
}

void large_arguments(const std::string& root, int argument_mb, int rounds) {
  bench::Window w;
  std::vector<CommandEntry> rows = {
      sync_cmd(
          "bench_text_size", [](std::string t) { return t.size(); }, Arg<std::string>{"text"}),
      sync_cmd(
          "bench_png_size", [](Bytes b) { return b.size(); }, Arg<Bytes>{"png"}),
  };
  if (!w.open(root + "/webview", std::move(rows))) return;
  if (!w.page_ready()) {
    std::fprintf(stderr, "the page did not load (is the interface built into this binary?)\n");
    return;
  }
  const std::string bytes = std::to_string(static_cast<int64_t>(argument_mb) << 20);
  // Each case the way the program sends it now (through the interface's own
  // bridge, or posted whole when no bridge would build it) with the call
  // parsed on the intake lane, and the way it was sent and parsed before.
  struct Case {
    const char* name;
    std::string now;     // script whose value is the reply, as the program sends the call
    std::string before;  // script that sets `call`, the text posted whole and parsed on the main thread
  };
  const std::string bridge = "return await window.__korvaneTest.invoke";
  const std::string post = "return await window.webkit.messageHandlers.korvane.postMessage(call);";
  const std::string deep = "const call = '{\"cmd\":\"bench_text_size\",\"args\":{\"text\":' + "
                           "'['.repeat(100000) + ']'.repeat(100000) + '}}';";
  const Case cases[] = {
      // What the loop stalls anyway while a call goes to and fro; in the
      // first round also the page's own start-up (its first paint, icons).
      {"small call (baseline)", bridge + "('bench_text_size', {text: 'a'});",
       "const call = JSON.stringify({cmd:'bench_text_size',args:{text:'a'}});"},
      {"text argument", bridge + "('bench_text_size', {text: 'a'.repeat(" + bytes + ")});",
       "const call = JSON.stringify({cmd:'bench_text_size',args:{text:'a'.repeat(" + bytes + ")}});"},
      {"picture", bridge + "('bench_png_size', {png: 'AAAA'.repeat(" + bytes + " / 3)});",
       "const call = '{\"cmd\":\"bench_png_size\",\"args\":{\"png\":[' + new Array(" + bytes +
           ").fill(137).join(',') + ']}}';"},
      {"nesting 100,000 deep", deep + post, deep},
  };
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("\nthe window's loop while the page sends one call (%d MB arguments, load %.1f): longest stall ms;\n"
              "of it, the loop's thread ready but given no CPU, and asleep (the X server, a lock, the script heap)\n",
              argument_mb, load[0]);
  std::printf("%-24s %10s %8s %8s %12s  %s\n", "argument", "now", "no CPU", "asleep", "before", "reply now");
  w.run_while([&] {
    std::string ignored;
    window_stall(w, "while (!window.__korvaneTest) await new Promise((r) => setTimeout(r, 50)); return 1", &ignored);
    for (int r = 0; r < rounds; ++r) {
      for (const auto& c : cases) {
        std::string answer;
        w.parse_on_main = false;
        Stall now = window_stall(w, "try { " + c.now + " } catch (e) { return 'refused: ' + e }", &answer);
        w.parse_on_main = true;
        Stall before = window_stall(w, c.before + post, &ignored);
        if (answer.size() > 60) answer = answer.substr(0, 57) + "...";
        std::printf("%-24s %10.2f %8.2f %8.2f %12.2f  %s\n", c.name, now.longest_ms, now.no_cpu_ms, now.asleep_ms,
                    before.longest_ms, answer.c_str());
      }
    }
  });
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
  if (std::getenv("DISPLAY")) {
    large_arguments(root, bench::arg_or(argc, argv, 3, 10), rounds);
  } else {
    std::printf("\nno display: the large-argument part needs the window\n");
  }
  std::fflush(stdout);
  fs::remove_all(root);
  std::_Exit(0);  // the runtime's background threads live for the process
}
