/*
 * Lets one copy of the program run per user and has a later launch ask the first to show its
 * window. A file lock in the runtime folder decides who is first, and a Unix socket beside it
 * carries the request and the answer. The winner holds the lock as long as its object lives and
 * answers from a detached thread; the loser gets no object, only an outcome saying whether the
 * window was already there.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace korvane {

std::string SingleInstance::runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // A relative or empty XDG_RUNTIME_DIR is ignored; user 1000 then gets
  // "/tmp/korvane-1000/korvane". The base is created here because mkdir makes only one level.
  std::string base = (xdg && *xdg == '/') ? std::string(xdg) : "/tmp/korvane-" + std::to_string(getuid());
  if (!(xdg && *xdg == '/')) mkdir(base.c_str(), 0700);
  return base + "/korvane";
}

namespace {
// How long a second launch waits to hear whether the first has its window.
constexpr time_t kAnswerWaitSeconds = 3;

sockaddr_un socket_addr(const std::string& dir) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = dir + "/focus.sock";
  // The struct starts zeroed and the copy stops one byte short, so the path stays null-terminated.
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  return a;
}
}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::acquire(Outcome* outcome, std::function<bool()> on_focus,
                                                        std::string* error, int wait_ms) {
  std::string dir = runtime_dir();
  mkdir(dir.c_str(), 0700);
  struct stat st{};
  // The mkdir result is ignored, since the folder usually exists; this check decides. lstat does
  // not follow a symbolic link, so a link fails it even when it points to a folder.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    *outcome = Outcome::Failed;
    if (error) *error = "instance folder " + dir + " is not ours";
    return nullptr;
  }
  int fd = open((dir + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *outcome = Outcome::Failed;
    if (error) *error = std::string("instance lock: ") + std::strerror(errno);
    return nullptr;
  }
  // The kernel drops the lock when its holder ends, even by a crash, so a lock file left on disk
  // blocks nobody.
  auto try_lock = [fd] { return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; };
  int busy = try_lock();
  if (busy == EWOULDBLOCK && wait_ms > 0) {
    std::fprintf(stderr, "[korvane-harness] another copy still holds the instance lock; waiting for it to end\n");
    // Tries again every 50 ms, so a wait of 200 ms gives about four more tries. An error other
    // than a held lock ends the loop early.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
         busy == EWOULDBLOCK && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      busy = try_lock();
    }
  }
  const bool locked = busy == 0;
  if (!locked) {
    close(fd);
    // Someone runs: ask it to show its window. If it is not listening yet,
    // it has only just started: the hand-over counts, and it is starting.
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = socket_addr(dir);
    bool starting = true;
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && write(s, "focus\n", 6) == 6) {
      // Limits the read below: after three seconds without an answer it fails, and the result is
      // HandedOver.
      timeval limit{kAnswerWaitSeconds, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char reply[16] = {};
      ssize_t n = read(s, reply, sizeof reply - 1);
      // An instance that answers nothing (an older one) has its window.
      starting = n > 0 && std::strncmp(reply, "starting", 8) == 0;
    }
    if (s >= 0) close(s);
    *outcome = starting ? Outcome::HandedOverStarting : Outcome::HandedOver;
    return nullptr;
  }
  auto self = std::unique_ptr<SingleInstance>(new SingleInstance());
  self->lock_fd_ = fd;
  sockaddr_un a = socket_addr(dir);
  // A socket file left by an ended copy would make bind fail. Removing it is right only because
  // the lock is already held.
  unlink(a.sun_path);
  int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A failure here is not fatal: this copy is still Primary but hears no requests, and later
  // launches then report HandedOverStarting.
  if (ls >= 0 && bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(ls, 4) == 0) {
    chmod(a.sun_path, 0600);
    self->listen_fd_ = ls;
    // Captures the descriptor and the callback by value and not the object, which may be gone
    // first. on_focus therefore runs on this thread, one request at a time.
    std::thread([ls, on_focus] {
      for (;;) {
        int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR) continue;
          return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        // Only a launch by the same user may bring the window forward.
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid()) {
          char buf[16];
          ssize_t n = read(c, buf, sizeof buf);
          // Any bytes count as a request; their text is not compared. Without a callback the
          // window is reported as shown.
          if (n > 0) {
            bool shown = on_focus ? on_focus() : true;
            (void)!write(c, shown ? "focused\n" : "starting\n", shown ? 8 : 9);
          }
        }
        close(c);
      }
    }).detach();
  } else if (ls >= 0) {
    close(ls);
  }
  *outcome = Outcome::Primary;
  return self;
}

// Closing the lock's descriptor lets the next launch become Primary. The socket file stays behind,
// and that launch unlinks it.
SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) close(listen_fd_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

}  // namespace korvane
