// Figures read from /proc for the start-up benchmarks: when a process
// started, the processes below it, and their proportional memory (PSS).
#pragma once
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace korvane::bench {

// Milliseconds since boot (the clock /proc's start times count on).
inline double boot_ms() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Field n (1-based) of /proc/<pid>/stat, after the command name.
inline std::string stat_field(pid_t pid, int n) {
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

inline double process_start_ms(pid_t pid) { return std::stod(stat_field(pid, 22)) * 1000.0 / sysconf(_SC_CLK_TCK); }

// This process and every process below it.
inline std::set<pid_t> family(pid_t root) {
  std::set<pid_t> out{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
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

inline long pss_kb(pid_t pid) {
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

inline std::string name_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string n;
  std::getline(f, n);
  return n;
}

// Prints the PSS of this process and its children, one line each and the
// total last (the line the pairing script reads).
inline void print_family_pss(int idle_s) {
  long total = 0;
  std::printf("PSS after %d idle seconds:\n", idle_s);
  for (pid_t pid : family(getpid())) {
    long kb = pss_kb(pid);
    total += kb;
    std::printf("  %-24s %8.1f MB\n", name_of(pid).c_str(), kb / 1024.0);
  }
  std::printf("  %-24s %8.1f MB\n", "total", total / 1024.0);
}

}  // namespace korvane::bench
