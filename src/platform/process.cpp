/*
 * Starts child processes, waits for or kills them, and keeps a separate watcher process that kills
 * assigned children when this process ends. A spawn is handed to one long-lived thread that forks;
 * the child reports a failed setup or execve through a close-on-exec pipe, so the caller learns
 * the error at once. A child dropped without a wait goes to the same thread for reaping. When a
 * started child is reaped, the watcher is told to forget its pid, because the kernel may give that
 * number to another process.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace korvane {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

void job_forget(pid_t pid);

// ---- the spawner thread
//
// The parent-death signal fires when the *thread* that forked the child ends,
// so every child is forked from this one thread, which never ends. It also
// reaps children that were released without a wait.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner();  // never destroyed: the thread lives as long as the process
    return *s;
  }

  // Runs fn on the spawner thread and blocks for its result, so fn may capture the caller's locals
  // by reference. It must not be called from the spawner thread itself, which would then wait for
  // its own queue.
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    // std::function needs a copyable callable and packaged_task can only be moved, hence the
    // shared pointer.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    {
      std::lock_guard lk(mu_);
      jobs_.emplace_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return fut.get();
  }

  // Only queues the pid, so the caller never waits for the child to end.
  void release(pid_t pid) {
    {
      std::lock_guard lk(mu_);
      released_.push_back(pid);
    }
    cv_.notify_one();
  }

 private:
  Spawner() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      // With nothing to reap the thread sleeps until it is notified. With released children it
      // wakes about every 200 ms to poll them, so an ended child can stay a zombie for about that
      // long.
      if (released_.empty()) {
        cv_.wait(lk, [&] { return !jobs_.empty() || !released_.empty(); });
      } else {
        cv_.wait_for(lk, std::chrono::milliseconds(200), [&] { return !jobs_.empty(); });
      }
      while (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // The lock is dropped while the job runs, since a spawn blocks until the child has
        // executed or failed; other threads can keep queueing meanwhile.
        lk.unlock();
        job();
        lk.lock();
      }
      // Polls the listed pids one by one instead of waiting for any child, which would take the
      // status of children that a ChildProcess still waits for. After an erase the index stays:
      // with {10, 11, 12} and 11 ended, 12 moves into slot 1 and is looked at next. A waitpid
      // error also removes the entry.
      for (size_t i = 0; i < released_.size();) {
        int st = 0;
        pid_t r = waitpid(released_[i], &st, WNOHANG);
        if (r == 0) {
          ++i;
          continue;
        }
        job_forget(released_[i]);
        released_.erase(released_.begin() + static_cast<long>(i));
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<pid_t> released_;
};

// Runs in the forked child: only async-signal-safe calls until execve.
[[noreturn]] void child_exec(const char* program, char* const* argv, char* const* envp, const char* cwd,
                             const std::pair<int, int>* fds, size_t nfds, int devnull, int errfd, pid_t parent,
                             const cpu_set_t* cpus) {
  // Sends the error number up the pipe to spawn_on_this_thread. _exit skips the exit handlers and
  // the buffered output copied from the parent.
  auto die = [errfd](int e) {
    ssize_t w = write(errfd, &e, sizeof e);
    (void)w;
    _exit(127);
  };
  // The group id becomes the child's own pid, which lets kill_group reach its descendants in that
  // group too.
  setpgid(0, 0);
  // This must come before the getppid check: a parent that ends before prctl sends no signal, and
  // only the check then notices.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
  if (getppid() != parent) _exit(127);  // the parent already ended

  // A blocked mask and ignored signals both survive execve, so the program would otherwise start
  // with this process's choices.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
  }

  // Move every source out of the way first, so that mapping onto a number
  // that is itself a source cannot clobber it.
  int moved[64];
  // The array has a fixed size because allocating is not async-signal-safe; 64 mappings fit, 65
  // fail with EMFILE.
  if (nfds > 64) die(EMFILE);
  for (size_t i = 0; i < nfds; ++i) {
    // Take the swap {3 from 4, 4 from 3}: the sources become copies at 1024 or above, then go onto
    // 3 and 4. Direct dup2 calls would overwrite 3 before it was read.
    moved[i] = fcntl(fds[i].second, F_DUPFD_CLOEXEC, 1024);
    if (moved[i] < 0) die(errno);
  }
  int highest = 2;
  bool std_set[3] = {false, false, false};
  for (size_t i = 0; i < nfds; ++i) {
    int target = fds[i].first;
    // dup2 leaves the target without close-on-exec, so it survives execve while the moved copies
    // do not.
    if (dup2(moved[i], target) < 0) die(errno);
    if (target <= 2) std_set[target] = true;
    if (target > highest) highest = target;
  }
  for (int t = 0; t <= 2; ++t) {
    if (!std_set[t] && dup2(devnull, t) < 0) die(errno);
  }
  // Close everything above the mapped descriptors except the error pipe.
  unsigned lo = static_cast<unsigned>(highest) + 1;
  unsigned ef = static_cast<unsigned>(errfd);
  // With targets up to 2 and the error pipe at 7, lo is 3, so 3 to 6 and everything from 8 up are
  // closed. If the pipe is at 3 itself, the first range would be empty and is skipped.
  if (ef >= lo) {
    if (ef > lo) close_range(lo, ef - 1, 0);
    close_range(ef + 1, ~0U, 0);
  } else {
    close_range(lo, ~0U, 0);
  }
  // Happens before execve, so a relative program path is resolved against cwd.
  if (cwd && *cwd && chdir(cwd) != 0) die(errno);
  // Threads the program starts inherit it.
  if (cpus && sched_setaffinity(0, sizeof(cpu_set_t), cpus) != 0) die(errno);
  // Returns only on failure. On success close-on-exec shuts the error pipe, which the parent reads
  // as end of file.
  execve(program, argv, envp);
  die(errno);
  _exit(127);
}

std::expected<ChildProcess, std::string> spawn_on_this_thread(const SpawnSpec& spec) {
  // Everything the child needs is built before the fork, since it may not allocate afterwards.
  std::vector<std::string> argv_s;
  argv_s.push_back(spec.program);
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv, envp;
  // The pointers are taken once argv_s is complete; a later push_back could move the strings and
  // leave them dangling.
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = spec.env;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  cpu_set_t cpus;
  if (!spec.cpus.empty()) {
    CPU_ZERO(&cpus);
    for (int c : spec.cpus) {
      // CPU_SET on a number outside the fixed-size mask would write past it.
      if (c < 0 || c >= CPU_SETSIZE) return std::unexpected("processor " + std::to_string(c) + " does not exist");
      CPU_SET(c, &cpus);
    }
  }

  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return std::unexpected(errno_text(errno));
  int errpipe[2];
  if (pipe2(errpipe, O_CLOEXEC) != 0) {
    int e = errno;
    close(devnull);
    return std::unexpected(errno_text(e));
  }
  // Read before the fork so that the child can tell whether its parent is still this process.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(devnull);
    close(errpipe[0]);
    close(errpipe[1]);
    return std::unexpected(errno_text(e));
  }
  if (pid == 0) {
    close(errpipe[0]);
    child_exec(spec.program.c_str(), argv.data(), envp.data(), spec.cwd.c_str(), spec.fds.data(), spec.fds.size(),
               devnull, errpipe[1], parent, spec.cpus.empty() ? nullptr : &cpus);
  }
  setpgid(pid, pid);  // also here, so the group exists before anyone signals it
  close(devnull);
  // This end has to be closed before the read, or the read would never see end of file.
  close(errpipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    // Blocks until the child executes or fails: no bytes mean the pipe closed without a report, a
    // number is the errno from die.
    n = read(errpipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(errpipe[0]);
  if (n > 0) {
    int st = 0;
    // No ChildProcess is handed out for a failed start, so the child is reaped here.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_text(child_errno));
  }
  return ChildProcess(pid, pid);
}

// An exit with 3 gives {false, 3}; death by SIGKILL gives {true, 9}.
ExitStatus status_from(int st) {
  if (WIFSIGNALED(st)) return {true, WTERMSIG(st)};
  return {false, WIFEXITED(st) ? WEXITSTATUS(st) : 0};
}

// ---- the watcher: the kill-on-close job

struct WatchRecord {
  int32_t op;  // 1 assign, 2 forget
  int32_t pid;
  int32_t pgid;
  int32_t pad;
};

constexpr int kWatchCapacity = 4096;
// Static storage, because the watcher cannot allocate after the fork.
WatchRecord g_watch_table[kWatchCapacity];  // the watcher's own copy after fork

// The watcher process: reads records until the program's end of the socket
// closes, then kills every assigned group and process. Async-signal-safe only.
[[noreturn]] void watcher_main(int sock, int devnull) {
  setpgid(0, 0);  // out of the terminal's group: a Ctrl+C for the program must not end the watcher first
  signal(SIGPIPE, SIG_IGN);
  dup2(devnull, 0);
  dup2(devnull, 1);
  dup2(devnull, 2);
  // The /dev/null copies come first, since its descriptor may itself be 3. Closing from 4 up
  // matters because the watcher inherits the program's descriptors, and a pipe end kept here would
  // hide end of file from its reader.
  if (dup2(sock, 3) < 0) _exit(1);
  close_range(4, ~0U, 0);
  prctl(PR_SET_NAME, "korvane-watch");
  int count = 0;
  for (;;) {
    WatchRecord r;
    // The socket keeps message borders, so one recv gives one record. Zero means the program's end
    // has closed; an error other than EINTR ends the loop too, and a record of another size is
    // skipped.
    ssize_t n = recv(3, &r, sizeof r, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (n != sizeof r) continue;
    if (r.op == 1) {
      // Once the table is full, further assignments are ignored.
      if (count < kWatchCapacity) g_watch_table[count++] = r;
    } else if (r.op == 2) {
      for (int i = 0; i < count; ++i) {
        if (g_watch_table[i].pid == r.pid) {
          // Order does not matter, so the last entry fills the gap: removing entry 0 of 3 moves
          // entry 2 there and leaves 2.
          g_watch_table[i] = g_watch_table[--count];
          break;
        }
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    // The bounds matter: kill(-1) would signal every process it may, and kill(0) the watcher's own
    // group. A pgid of 0 marks a process that shares the program's group, so only its pid is
    // killed.
    if (g_watch_table[i].pgid > 1) kill(-g_watch_table[i].pgid, SIGKILL);
    if (g_watch_table[i].pid > 1) kill(g_watch_table[i].pid, SIGKILL);
  }
  _exit(0);
}

std::once_flag g_watch_once;
std::atomic<int> g_watch_sock{-1};  // the program's end; never closed, so it closes only with the process

void watcher_start() {
  int sv[2];
  // Close-on-exec keeps spawned programs from holding the program's end open, which would hide its
  // exit from the watcher.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    std::fprintf(stderr, "[korvane-harness] child watcher could not be created: %s\n", errno_text(errno).c_str());
    return;
  }
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  // The watcher gets no parent-death signal, as it has to outlive the program to do its work. A
  // failed open sets pid to -1 and shares the error path with a failed fork.
  pid_t pid = devnull < 0 ? -1 : fork();
  if (pid == 0) {
    close(sv[0]);
    watcher_main(sv[1], devnull);
  }
  int e = errno;
  if (devnull >= 0) close(devnull);
  close(sv[1]);
  if (pid < 0) {
    close(sv[0]);
    std::fprintf(stderr, "[korvane-harness] child watcher could not be created: %s\n", errno_text(e).c_str());
    return;
  }
  g_watch_sock = sv[0];
  std::fprintf(stderr, "[korvane-harness] child watcher created (kill-on-close)\n");
}

// False with the error text when the record could not be handed over.
bool watch_send(const WatchRecord& r, std::string& err) {
  std::call_once(g_watch_once, watcher_start);
  if (g_watch_sock < 0) return true;  // creation failed: silent from now on
  ssize_t n;
  do {
    // If the watcher is gone, MSG_NOSIGNAL turns the SIGPIPE that would end the program into an
    // EPIPE error.
    n = send(g_watch_sock, &r, sizeof r, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof r)) {
    err = n < 0 ? errno_text(errno) : "short write";
    return false;
  }
  return true;
}

// Tests the socket itself because watch_send would start a watcher merely to forget a pid.
void job_forget(pid_t pid) {
  if (g_watch_sock < 0) return;  // nothing was ever assigned
  std::string err;
  watch_send(WatchRecord{2, pid, 0, 0}, err);
}

}  // namespace

// ---- ExitStatus / ChildProcess

std::string ExitStatus::describe() const {
  if (!signaled) return "exit status: " + std::to_string(code);
  std::string s = "signal: " + std::to_string(code);
  // Signal 9 has the short name "KILL"; a number without a name gives null and stays plain, as in
  // "signal: 40".
  if (const char* name = sigabbrev_np(code)) s += std::string(" (SIG") + name + ")";
  return s;
}

// The source is emptied so that its destructor does not release the same pid a second time.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), pgid_(o.pgid_) {
  o.pid_ = -1;
  o.pgid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far goes to the reaper before its pid is overwritten. Without the
    // self-assignment test, an object would give away its own child.
    release();
    pid_ = o.pid_;
    pgid_ = o.pgid_;
    o.pid_ = -1;
    o.pgid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0) Spawner::get().release(pid_);
  pid_ = -1;
  pgid_ = -1;
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
  if (pid_ <= 0) return std::unexpected(std::string("no child process"));
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::optional<ExitStatus>{};
  if (r < 0) return std::unexpected(errno_text(errno));
  // Once reaped, the pid may be reused, so the watcher and this object both drop it. On an error
  // above, the object keeps its pid.
  job_forget(pid_);
  pid_ = -1;
  pgid_ = -1;
  return std::optional<ExitStatus>{status_from(st)};
}

std::expected<ExitStatus, std::string> ChildProcess::wait() {
  if (pid_ <= 0) return std::unexpected(std::string("no child process"));
  int st = 0;
  pid_t r;
  do {
    // Works from any thread, not just the spawner, because a child belongs to the whole process.
    r = waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno_text(errno));
  job_forget(pid_);
  pid_ = -1;
  pgid_ = -1;
  return status_from(st);
}

std::expected<void, std::string> ChildProcess::kill_group() const {
  if (pid_ <= 0) return std::unexpected(std::string("no child process"));
  // An error comes back only if both kills fail: when the group is gone but the child is still
  // reached, the call succeeds. The child still has to be waited for or released afterwards.
  int group_err = 0;
  if (pgid_ > 1 && kill(-pgid_, SIGKILL) != 0) group_err = errno;
  // The child itself too: it may have left its group.
  if (kill(pid_, SIGKILL) != 0 && group_err) return std::unexpected(errno_text(group_err));
  return {};
}

std::expected<ChildProcess, std::string> process_spawn(const SpawnSpec& spec) {
  return Spawner::get().run([&spec] { return spawn_on_this_thread(spec); });
}

std::expected<CapturedRun, std::string> process_run_capture(SpawnSpec spec) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  // Only standard output is mapped, so child_exec puts /dev/null on standard input and standard
  // error.
  spec.fds = {{1, out[1]}};
  auto child = process_spawn(spec);
  // The child has its own copy by now; keeping this one open would make the read loop below wait
  // forever.
  close(out[1]);
  if (!child) {
    close(out[0]);
    return std::unexpected(child.error());
  }
  CapturedRun run;
  char buf[4096];
  // Reads to end of file before waiting, since a child blocked on a full pipe would never exit.
  // The end comes only when every holder of the write end has closed it, including processes the
  // child started.
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  auto st = child->wait();
  if (!st) return std::unexpected(st.error());
  run.status = *st;
  return run;
}

std::vector<std::string> env_pick(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* name : names) {
    // An unset name is left out, while one set to nothing gives "NAME=".
    if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

// An empty child is skipped. If the watcher could not be created, watch_send reports success, so
// the failure is not printed again for each child.
void job_assign_handle(const ChildProcess& child) {
  if (!child.valid()) return;
  std::string err;
  if (!watch_send(WatchRecord{1, child.pid(), child.pgid(), 0}, err)) {
    std::fprintf(stderr, "[korvane-harness] child watcher assignment failed (pid %d): %s\n", child.pid(), err.c_str());
  }
}

// Takes a bare pid, so the group has to be looked up. The watcher is started first, which avoids
// the lookup when there is none.
void job_assign_pid(pid_t pid) {
  std::call_once(g_watch_once, watcher_start);
  if (g_watch_sock < 0) return;
  pid_t pgid = getpgid(pid);
  if (pgid < 0) {
    std::fprintf(stderr, "[korvane-harness] getpgid(pid %d) failed: %s\n", pid, errno_text(errno).c_str());
    return;
  }
  // The program's own group is never a target: only the process itself then.
  if (pgid == getpgrp()) pgid = 0;
  std::string err;
  if (!watch_send(WatchRecord{1, pid, pgid, 0}, err)) {
    std::fprintf(stderr, "[korvane-harness] child watcher assignment failed (pid %d): %s\n", pid, err.c_str());
  }
}

}  // namespace korvane
