// Looks at running processes through /proc: members of a process group and
// children of a process that still run (zombies count as gone).
#pragma once
#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {

struct ProcStat {
  pid_t pid = 0;
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  std::string comm;
};

inline std::vector<ProcStat> live_processes() {
  std::vector<ProcStat> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    auto lp = stat.find('(');
    auto rp = stat.rfind(')');
    if (lp == std::string::npos || rp == std::string::npos) continue;
    ProcStat s;
    s.pid = static_cast<pid_t>(pid);
    s.comm = stat.substr(lp + 1, rp - lp - 1);
    std::istringstream rest(stat.substr(rp + 2));
    long ppid = 0, pgrp = 0;
    rest >> s.state >> ppid >> pgrp;
    s.ppid = static_cast<pid_t>(ppid);
    s.pgrp = static_cast<pid_t>(pgrp);
    if (s.state != 'Z' && s.state != 'X') out.push_back(s);
  }
  closedir(d);
  return out;
}

inline std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& p : live_processes()) {
    if (p.pgrp == pgid) out.push_back(p.pid);
  }
  return out;
}

// The processors a process may run on, as sched_getaffinity gives them; empty when it cannot be read.
inline std::vector<int> cpus_of(pid_t pid) {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(pid, sizeof set, &set) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) out.push_back(i);
  return out;
}

// A process's arguments, program name first.
inline std::vector<std::string> cmdline_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  for (std::string a; std::getline(f, a, '\0');) out.push_back(a);
  return out;
}

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace korvane::test
