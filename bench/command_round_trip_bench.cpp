// The command round trip page → core → page through the real web view and
// its message handler, for a command whose handler does nothing: the page
// times each awaited call; the handler's own time is measured in the core.
// Sync (the serial lane) and async (the pool) commands are timed in turn.
//
//   bench_command_round_trip [calls=2000] [rounds=3]   (needs a display)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "window_bench.h"

using namespace korvane;
using namespace korvane::bench;
namespace fs = std::filesystem;

namespace {

constexpr int kBatch = 50;
std::mutex g_mu;
std::vector<double> g_handler_ms;

Json noop() {
  auto t0 = Clock::now();
  Json v(nullptr);
  double d = ms(Clock::now() - t0);
  std::lock_guard lk(g_mu);
  g_handler_ms.push_back(d);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = arg_or(argc, argv, 1, 2000);
  const int rounds = arg_or(argc, argv, 2, 3);
  const std::string tmpl = temp_root();
  if (tmpl.empty()) return 1;
  setenv("XDG_DATA_HOME", tmpl.c_str(), 1);

  Window w;
  if (!w.open(tmpl + "/webview", {sync_cmd("bench_noop_sync", noop), async_cmd("bench_noop_async", noop)})) return 1;
  if (!w.page_ready()) {
    std::fprintf(stderr, "the page did not load (is the interface built into this binary?)\n");
    return 1;
  }
  // The page's clock is coarse (whole milliseconds here), so it times
  // batches of awaited calls one after another: the median and 90th
  // percentile of the batches' time per call. The window's loop runs as in the program (gtk_main),
  // driven from this thread.
  auto timed = [&](const char* cmd) {
    std::string script =
        "const msg = JSON.stringify({cmd:'" + std::string(cmd) + "',args:{}});"
        "const h = window.webkit.messageHandlers.korvane; const t = [];"
        "for (let b = 0; b < " + std::to_string(calls / kBatch) + "; b++) {"
        "  const t0 = performance.now();"
        "  for (let i = 0; i < " + std::to_string(kBatch) + "; i++) await h.postMessage(msg);"
        "  t.push((performance.now() - t0) / " + std::to_string(kBatch) + "); }"
        "t.sort((a, b) => a - b); return [t[Math.floor(t.length / 2)], t[Math.floor(t.length * 0.9)]];";
    {
      std::lock_guard lk(g_mu);
      g_handler_ms.clear();
    }
    std::promise<std::string> answered;
    w.shell->post_main([&] { w.shell->evaluate(script, [&](std::string r) { answered.set_value(r); }); });
    auto r = json_parse(answered.get_future().get());
    double handler;
    {
      std::lock_guard lk(g_mu);
      handler = median(g_handler_ms);
    }
    if (!r || !r->is_array() || r->size() != 2) {
      std::fprintf(stderr, "the page's timing failed\n");
      return std::array<double, 3>{0, 0, 0};
    }
    return std::array<double, 3>{(*r)[0].get<double>(), (*r)[1].get<double>(), handler};
  };
  w.run_while([&] {
    std::printf("%d calls a round in batches of %d, %d rounds; per call:\n", calls, kBatch, rounds);
    std::printf("%-22s %14s %14s %16s %14s\n", "command", "median ms", "p90 ms", "handler ms", "overhead ms");
    for (int r = 0; r < rounds; ++r) {
      for (const char* cmd : {"bench_noop_sync", "bench_noop_async"}) {
        auto [med, p90, handler] = timed(cmd);
        std::printf("%-22s %14.3f %14.3f %16.5f %14.3f\n", cmd, med, p90, handler, med - handler);
      }
    }
  });
  std::fflush(stdout);
  fs::remove_all(tmpl);
  std::_Exit(0);
}
