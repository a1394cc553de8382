// Child processes: each starts in its own process group with a parent-death
// signal, from one long-lived spawner thread, with an explicit environment.
#pragma once
#include <sys/types.h>

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

struct SpawnSpec {
  std::string program{};          // path of the executable; never looked up on PATH
  std::vector<std::string> args{};  // the arguments after the program name
  std::vector<std::string> env{};   // the child's whole environment, "NAME=value" each
  std::string cwd{};              // working folder; empty keeps the program's
  // Descriptors the child gets, as (child fd, parent fd); the parent's stay open.
  // Unlisted 0, 1 and 2 are /dev/null; no other descriptor is inherited.
  std::vector<std::pair<int, int>> fds{};
  // Processors the child may run on; empty keeps this process's set.
  std::vector<int> cpus{};
};

struct ExitStatus {
  bool signaled = false;
  int code = 0;  // exit code, or the signal number when signaled
  bool success() const { return !signaled && code == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

// A started child. Dropping it (or release()) neither ends nor waits for the
// process: a background reaper collects its exit later.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, pid_t pgid) : pid_(pid), pgid_(pgid) {}
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  pid_t pgid() const { return pgid_; }

  // Without blocking: the exit status once the child has ended (it is then
  // reaped and this object empty), nothing while it runs, or the system's
  // error text.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Blocks until the child ends.
  std::expected<ExitStatus, std::string> wait();
  // SIGKILL to the child's whole process group (and to the child itself).
  std::expected<void, std::string> kill_group() const;
  // Hands the process to the reaper; this object becomes empty.
  void release();

 private:
  pid_t pid_ = -1;
  pid_t pgid_ = -1;
};

// Starts a child. Fails with the system's error text (a missing program
// fails here, not later).
std::expected<ChildProcess, std::string> process_spawn(const SpawnSpec& spec);

struct CapturedRun {
  ExitStatus status;
  std::string out;  // everything the child wrote on standard output
};
// Runs a child to its end with standard output captured and standard error
// discarded (spec.fds is replaced).
std::expected<CapturedRun, std::string> process_run_capture(SpawnSpec spec);

// "NAME=value" for each of the names that this process's environment holds,
// to build a child's environment explicitly.
std::vector<std::string> env_pick(std::initializer_list<const char*> names);

// Kill-on-close for children: a small watcher process, made at the first
// assignment, ends every assigned process group when this process ends in any
// way (SIGKILL included). Failures are written to standard error only.
void job_assign_handle(const ChildProcess& child);
void job_assign_pid(pid_t pid);

}  // namespace korvane
