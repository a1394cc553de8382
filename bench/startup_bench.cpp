// Start-up: from the process's start (the kernel's start time) to the first
// command the interface has answered, and the memory (PSS) of the program and
// its web view processes after ten idle seconds.
//
//   bench_startup [idle_seconds=10]   (needs a display)
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "window_bench.h"

using namespace korvane;
using namespace korvane::bench;
namespace fs = std::filesystem;

namespace {

// Milliseconds since boot (the clock /proc's start times count on).
double boot_ms() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Field n (1-based) of /proc/<pid>/stat, after the command name.
std::string stat_field(pid_t pid, int n) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::string v;
  for (int i = 3; i <= n && rest >> v; ++i) {
  }
  return v;
}

double process_start_ms(pid_t pid) { return std::stod(stat_field(pid, 22)) * 1000.0 / sysconf(_SC_CLK_TCK); }

// This process and every process below it.
std::set<pid_t> family(pid_t root) {
  std::set<pid_t> out{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& e : fs::directory_iterator("/proc")) {
      pid_t pid = std::atoi(e.path().filename().c_str());
      if (pid <= 0 || out.count(pid)) continue;
      std::string ppid = stat_field(pid, 4);
      if (!ppid.empty() && out.count(std::atoi(ppid.c_str()))) {
        out.insert(pid);
        grew = true;
      }
    }
  }
  return out;
}

long pss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (f >> key) {
    if (key == "Pss:") {
      f >> value;
      return value;
    }
    f.ignore(1 << 20, '\n');
  }
  return 0;
}

std::string name_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string n;
  std::getline(f, n);
  return n;
}

}  // namespace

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
      long total = 0;
      std::printf("PSS after %d idle seconds:\n", idle_s);
      for (pid_t pid : family(getpid())) {
        long kb = pss_kb(pid);
        total += kb;
        std::printf("  %-24s %8.1f MB\n", name_of(pid).c_str(), kb / 1024.0);
      }
      std::printf("  %-24s %8.1f MB\n", "total", total / 1024.0);
    }
  });
  std::fflush(stdout);
  fs::remove_all(tmpl);
  std::_Exit(0);
}
