// The child-process layer: explicit environment, descriptors, exit statuses,
// and children that end with the program even when it is killed.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "models/proc_util.h"

using namespace korvane;
using test::within;

// The helper runs as a process of its own so that it can be killed without ending the test. What
// it prints comes back through two pipes.
TEST(ChildProcess, GroupEndsWithinASecondWhenTheOwnerIsKilled) {
  int out[2], err[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  std::string helper = std::string(KORVANE_BUILD_DIR) + "/korvane-spawn-helper";
  pid_t owner = fork();
  if (owner == 0) {
    // dup2 clears close-on-exec on the copy, so descriptors 1 and 2 survive the exec while the
    // pipe ends themselves close.
    dup2(out[1], 1);
    dup2(err[1], 2);
    execl(helper.c_str(), helper.c_str(), nullptr);
    _exit(127);
  }
  // With its own write ends still open, the test would never see end of file, not even from a
  // helper that died.
  close(out[1]);
  close(err[1]);
  // Read byte by byte up to the newline: the helper keeps stdout open and pauses, so waiting for
  // end of file here would hang.
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  int pid = 0, pgid = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &pid, &pgid), 2) << "helper printed: " << line;
  // The child leads its own group, so this group number covers the shell and its sleeps but not
  // the helper.
  EXPECT_EQ(pid, pgid);

  // sh and its two sleeps, still running although the thread that asked for
  // the spawn has ended.
  ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return test::live_group_members(pgid).size() == 3; }));
  // A single count could come just before a late kill, so the three must still be there 200 ms on.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(test::live_group_members(pgid).size(), 3u);

  // Only the owner is signalled, and SIGKILL cannot be caught: no cleanup code of the helper can
  // be what ends the group.
  ASSERT_EQ(kill(owner, SIGKILL), 0);
  int st = 0;
  // Reaps the owner, which is this process's child. The group's members are not, so they are
  // polled for instead of waited for.
  waitpid(owner, &st, 0);
  EXPECT_TRUE(within(std::chrono::seconds(1), [&] { return test::live_group_members(pgid).empty(); }))
      << test::live_group_members(pgid).size() << " processes of the group still run";

  // End of file comes only when no process holds the write end any more, so this read has to
  // follow the kill.
  std::string errtext;
  char buf[512];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) errtext.append(buf, static_cast<size_t>(n));
  close(err[0]);
  EXPECT_EQ(errtext, "[korvane-harness] child watcher created (kill-on-close)\n");
}

TEST(ChildProcess, EnvironmentIsExactlyTheOneGiven) {
  setenv("LLAMA_ARG_TOOLS", "all", 1);  // present here, must not reach the child
  auto run = process_run_capture({.program = "/usr/bin/env", .env = {"A=1", "LLAMA_API_KEY=k"}});
  // Removed before the first assertion, so a failure cannot leave it set for later tests.
  unsetenv("LLAMA_ARG_TOOLS");
  ASSERT_TRUE(run) << run.error();
  // The whole output is compared, so one inherited variable, or a changed order, fails the test.
  EXPECT_EQ(run->out, "A=1\nLLAMA_API_KEY=k\n");
  EXPECT_TRUE(run->status.success());
}

TEST(ChildProcess, DescriptorsAreMappedAndNothingElseLeaks) {
  // Takes the lowest free descriptor from 50 up. A plain fork and exec would pass it on, which
  // makes it the bait for the check at the end.
  int leaked = fcntl(2, F_DUPFD, 50);  // no close-on-exec flag
  ASSERT_GE(leaked, 0);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // "hi" arrives only if descriptor 3 is the pipe. $$ is the pid of the spawned process, so the
  // listing shows what that process holds.
  auto child = process_spawn(
      {.program = "/bin/sh", .args = {"-c", "echo hi >&3; ls /proc/$$/fd >&3"}, .env = {}, .fds = {{3, p[1]}}});
  close(p[1]);
  ASSERT_TRUE(child) << child.error();
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  close(leaked);
  // Waited for only after the pipe is drained: a child blocked on a full pipe would never exit.
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(got.substr(0, 3), "hi\n");
  std::istringstream fds(got.substr(3));
  for (std::string fd; fds >> fd;) EXPECT_NE(fd, std::to_string(leaked)) << "descriptor leaked into the child";
}

TEST(ChildProcess, ExitStatusesAndFailures) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string want;  // describe() of the exit, or the spawn error
  } cases[] = {
      {"clean exit", "/bin/sh", {"-c", "exit 0"}, "exit status: 0"},
      {"exit code", "/bin/sh", {"-c", "exit 3"}, "exit status: 3"},
      {"killed", "/bin/sh", {"-c", "kill -9 $$"}, "signal: 9 (SIGKILL)"},
      {"missing program", "/nonexistent/llama-server", {}, "No such file or directory"},
      {"not executable", "/etc/passwd", {}, "Permission denied"},
  };
  // A program that cannot be executed is reported by the spawn itself, with the system's error
  // text, and not as an exit code of a started child. The last two rows therefore end in the first
  // branch, the other three go on to wait().
  for (const auto& c : cases) {
    auto child = process_spawn({.program = c.program, .args = c.args, .env = {}});
    if (!child) {
      EXPECT_EQ(child.error(), c.want) << c.name;
      continue;
    }
    auto st = child->wait();
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(st->describe(), c.want) << c.name;
  }
}

// The processors given at the spawn hold for the child and for what it
// starts in turn; ones it cannot have fail the spawn.
TEST(ChildProcess, Processors) {
  auto allowed = test::cpus_of(0);
  ASSERT_FALSE(allowed.empty());
  // Taken from the processors this process may use, since a fixed number could be outside them on
  // a restricted machine.
  int cpu = allowed.back();
  std::string one = "Cpus_allowed_list:\t" + std::to_string(cpu);
  // Copied from the kernel's own line, so the expected text has its notation, for instance a range
  // such as 0-7.
  std::string own_list;
  {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
      if (line.starts_with("Cpus_allowed_list:")) own_list = line;
  }
  struct Case {
    const char* name;
    std::vector<int> cpus;
    std::string want;  // what the child printed, or the spawn error
  } cases[] = {
      {"as the parent", {}, own_list + "|" + own_list + "\n"},
      {"one processor", {cpu}, one + "|" + one + "\n"},
      {"a processor past the set's size", {CPU_SETSIZE}, "processor 1024 does not exist"},
      {"a processor this machine lacks", {CPU_SETSIZE - 1}, "Invalid argument"},
  };
  for (const auto& c : cases) {
    // The first grep reads the shell's line, the second its own, which shows that the setting is
    // inherited. tr turns the first newline into a bar: for processor 5 both halves read 5, joined
    // by "|".
    auto run = process_run_capture({.program = "/bin/sh",
                                    .args = {"-c", "grep Cpus_allowed_list /proc/$$/status | tr '\\n' '|'; "
                                                   "grep Cpus_allowed_list /proc/self/status"},
                                    .env = env_pick({"PATH"}),
                                    .cpus = c.cpus});
    // CPU_SETSIZE is 1024, so 1024 does not fit the set at all, while 1023 fits and is refused
    // only because the machine has no such processor.
    if (!run) {
      EXPECT_EQ(run.error(), c.want) << c.name;
      continue;
    }
    EXPECT_TRUE(run->status.success()) << c.name;
    EXPECT_EQ(run->out, c.want) << c.name;
  }
}

TEST(ChildProcess, KillGroupEndsGrandchildrenAndTryWaitReapsOnce) {
  auto child = process_spawn({.program = "/bin/sh", .args = {"-c", "sleep 300 & sleep 300"}, .env = env_pick({"PATH"})});
  ASSERT_TRUE(child) << child.error();
  // Copied now because the handle is no longer valid once the exit has been collected, and the
  // group is still looked up after that.
  pid_t pgid = child->pgid();
  // Waits for the shell and both sleeps, so that the kill really has grandchildren to end.
  ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return test::live_group_members(pgid).size() == 3; }));
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  // Two layers: the call succeeded, and the empty optional inside says that the child is still
  // running.
  EXPECT_FALSE(running->has_value());

  ASSERT_TRUE(child->kill_group());
  std::optional<ExitStatus> exited;
  ASSERT_TRUE(within(std::chrono::seconds(2), [&] {
    auto r = child->try_wait();
    // The status can be collected only once, so it is kept outside the lambda when it appears.
    if (r && r->has_value()) exited = **r;
    return exited.has_value();
  }));
  EXPECT_EQ(exited->describe(), "signal: 9 (SIGKILL)");
  EXPECT_FALSE(child->valid());
  EXPECT_TRUE(within(std::chrono::seconds(1), [&] { return test::live_group_members(pgid).empty(); }));
}
