// An X display of this test process's own, for tests that press real keys and
// click through the X server: on the display that tests share, another test's
// window can lie over ours or take the focus, and the input goes there.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace korvane::test {

// Inside the test environment (scripts/test-env.sh), starts Xvfb and points
// DISPLAY at it; everything opened or started later (the toolkit, the tools,
// the program) uses it. It is never ended by hand: threads of the code under
// test may still hold a connection while statics go, and Xlib ends a process
// whose display goes away. It ends with this process instead (parent-death
// signal). When it cannot start, DISPLAY stays as it was.
inline void start_own_display() {
  if (!std::getenv("KORVANE_TEST_ENV")) return;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(p[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "1", "-screen", "0", "1920x1200x24", "-nolisten", "tcp", (char*)nullptr);
    _exit(127);
  }
  close(p[1]);
  std::string n;
  pollfd fd{p[0], POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pid > 0 && std::chrono::steady_clock::now() < end) {
    if (poll(&fd, 1, 50) <= 0) continue;
    char c;
    if (read(p[0], &c, 1) != 1 || c == '\n') break;
    n.push_back(c);
  }
  close(p[0]);
  if (!n.empty()) setenv("DISPLAY", (":" + n).c_str(), 1);
}

}  // namespace korvane::test
