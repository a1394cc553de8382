// Start-up: from the process's start (the kernel's start time) to the first
// command the interface has answered, and the memory (PSS) of the program and
// its web view processes after ten idle seconds.
//
//   bench_startup [idle_seconds=10]   (needs a display)
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "proc_figures.h"
#include "window_bench.h"

using namespace korvane;
using namespace korvane::bench;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const double started = process_start_ms(getpid());
  const int idle_s = arg_or(argc, argv, 1, 10);
  const std::string tmpl = temp_root();
  if (tmpl.empty()) return 1;
  setenv("XDG_DATA_HOME", tmpl.c_str(), 1);

  std::atomic<double> first_answer{0};
  Window w;
  w.on_reply = [&] {
    double expected = 0;
    first_answer.compare_exchange_strong(expected, boot_ms());
  };
  if (!w.open(tmpl + "/webview")) return 1;
  const double window_built = boot_ms();
  // The loop runs as in the program (gtk_main); a thread of its own watches.
  w.run_while([&] {
    for (int i = 0; i < 60000 && first_answer.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (first_answer.load() == 0) {
      std::fprintf(stderr, "no command was answered (is the interface built into this binary?)\n");
    } else {
      std::printf("window built:            %8.1f ms after the process started\n", window_built - started);
      std::printf("first answered command:  %8.1f ms after the process started\n", first_answer.load() - started);
      std::this_thread::sleep_for(std::chrono::seconds(idle_s));
      print_family_pss(idle_s);
    }
  });
  std::fflush(stdout);
  fs::remove_all(tmpl);
  std::_Exit(0);
}
