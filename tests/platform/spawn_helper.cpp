// korvane-spawn-helper: starts `sh -c 'sleep 300 & sleep 300'` through the
// child-process layer from a thread that ends at once, assigns it to the
// watcher, prints "PID PGID" and then waits to be killed. Tests kill it with
// SIGKILL and check that the child's whole group went with it.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/process.h"

int main() {
  korvane::ChildProcess child;
  std::string err;
  std::thread([&] {
    auto c = korvane::process_spawn({.program = "/bin/sh",
                                     .args = {"-c", "sleep 300 & sleep 300"},
                                     .env = korvane::env_pick({"PATH"})});
    if (c) {
      korvane::job_assign_handle(*c);
      child = std::move(*c);
    } else {
      err = c.error();
    }
  }).join();
  if (!child.valid()) {
    std::fprintf(stderr, "spawn failed: %s\n", err.c_str());
    return 1;
  }
  std::printf("%d %d\n", child.pid(), child.pgid());
  std::fflush(stdout);
  for (;;) pause();
}
