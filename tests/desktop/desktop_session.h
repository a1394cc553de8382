// The desktop the live tests run on: an X display of this test process's own
// (inside scripts/test-env.sh; other tests' windows and clicks on the shared
// display would get in the way of focus, stacking and picks), a real window
// manager (openbox, started once per test binary when none runs) and our own
// fixture windows.
#pragma once
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/invoke.h"
#include "support/own_display.h"

namespace korvane::test {

inline bool wait_until(const std::function<bool()>& cond, int limit_ms = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A child process that the test ends (SIGTERM, then reaps) when it goes.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, bool capture_stdout) { start(argv, capture_stdout); }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept : pid_(o.pid_), out_(o.out_), in_(o.in_) { o.pid_ = -1, o.out_ = -1, o.in_ = -1; }

  // feed_stdin: the child reads what write_line() sends.
  void start(const std::vector<std::string>& argv, bool capture_stdout, bool feed_stdin = false) {
    int p[2] = {-1, -1};
    int q[2] = {-1, -1};
    if (capture_stdout && pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (feed_stdin && pipe2(q, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      if (capture_stdout) dup2(p[1], 1);
      if (feed_stdin) dup2(q[0], 0);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
    if (capture_stdout) {
      close(p[1]);
      out_ = p[0];
    }
    if (feed_stdin) {
      close(q[0]);
      in_ = q[1];
    }
  }
  bool write_line(const std::string& line) {
    std::string s = line + "\n";
    return in_ >= 0 && write(in_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
  // One line of the child's standard output (without its end), or "" after limit_ms.
  std::string read_line(int limit_ms = 10000) {
    std::string line;
    pollfd fd{out_, POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (poll(&fd, 1, 50) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return "";
  }
  void stop() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

class DesktopSession {
 public:
  static DesktopSession& get() {
    static DesktopSession s;
    return s;
  }
  Display* dpy() const { return dpy_; }
  bool ready() const { return dpy_ != nullptr && wm_ok_; }

  std::vector<unsigned long> client_list() const {
    std::vector<unsigned long> out;
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_CLIENT_LIST", False), 0, 4096,
                           False, XA_WINDOW, &actual, &format, &n, &after, &data) == Success &&
        data) {
      auto* v = reinterpret_cast<unsigned long*>(data);
      out.assign(v, v + n);
    }
    if (data) XFree(data);
    return out;
  }
  bool viewable(unsigned long id) const {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, id, &a) && a.map_state == IsViewable;
  }
  // The window the window manager has made the active one.
  unsigned long active() const {
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    unsigned long out = 0;
    if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                           XA_WINDOW, &actual, &format, &n, &after, &data) == Success &&
        data && n == 1) {
      out = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) XFree(data);
    return out;
  }
  bool managed(unsigned long id) const {
    for (auto w : client_list())
      if (w == id) return true;
    return false;
  }

 private:
  DesktopSession() {
    start_own_display();
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    if (!wm_running()) {
      wm_.start({"openbox", "--sm-disable"}, false);
      wm_ok_ = wait_until([&] { return wm_running(); });
      // The check window comes before openbox manages new windows: a window
      // mapped in between is never shown. Give it its start-up.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } else {
      wm_ok_ = true;
    }
  }
  ~DesktopSession() {
    wm_.stop();
    if (dpy_) XCloseDisplay(dpy_);
  }
  // A window manager runs when the root names a check window that still
  // exists: a manager that was ended leaves the root's property behind.
  bool wm_running() const {
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    Window check = 0;
    if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False), 0, 1,
                           False, XA_WINDOW, &actual, &format, &n, &after, &data) == Success &&
        data && n == 1) {
      check = *reinterpret_cast<Window*>(data);
    }
    if (data) XFree(data);
    if (check == 0) return false;
    static bool failed;
    failed = false;
    XSync(dpy_, False);
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) -> int {
      failed = true;
      return 0;
    });
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, check, &a);
    XSync(dpy_, False);
    XSetErrorHandler(previous);
    return !failed;
  }
  Display* dpy_ = nullptr;
  bool wm_ok_ = false;
  Child wm_;
};

// One fixture window, managed by the window manager before the constructor returns.
class FixtureWindow {
 public:
  FixtureWindow(const std::string& title, const std::string& cls, int w, int h, const std::string& grid = "",
                std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {KORVANE_FIXTURE_WINDOW, title, cls, std::to_string(w), std::to_string(h)};
    if (!grid.empty()) {
      // "COLS ROWS GREYS"
      size_t a = grid.find(' '), b = grid.find(' ', a + 1);
      argv.push_back(grid.substr(0, a));
      argv.push_back(grid.substr(a + 1, b - a - 1));
      argv.push_back(grid.substr(b + 1));
    }
    for (auto& e : extra) argv.push_back(e);
    child_.start(argv, true);
    std::string line = child_.read_line();
    id_ = line.empty() ? 0 : std::stoul(line);
    bool unmanaged = false;
    for (auto& e : extra) unmanaged = unmanaged || e == "--unmanaged";
    if (id_ != 0 && !unmanaged) {
      wait_until([&] { return DesktopSession::get().managed(id_); });
      // The window manager maps it after managing it.
      wait_until([&] { return DesktopSession::get().viewable(id_); });
    }
  }
  unsigned long id() const { return id_; }
  pid_t pid() const { return child_.pid(); }

 private:
  Child child_;
  unsigned long id_ = 0;
};

}  // namespace korvane::test
