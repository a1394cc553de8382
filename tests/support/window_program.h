// The real program as a child process of a test: the window driver started on
// a data home, scripts run in its page over its standard streams, followed
// across a restart of the program, and ended by closing its input or killed
// outright as a crash would end it.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "support/invoke.h"

namespace korvane::test {

// Whether the process has ended: reaped when it is a child of this process,
// otherwise no longer there or a zombie its own parent has yet to reap.
inline bool process_ended(pid_t pid) {
  int st = 0;
  pid_t r = waitpid(pid, &st, WNOHANG);
  if (r == pid) return true;
  if (r == 0) return false;  // a child still running
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// Every running process started for this data home, as "pid command line":
// those that inherited XDG_DATA_HOME pointing at it (the program, its browser
// engine's helpers, its child watcher) and those named by a path inside it
// (the model servers, given their model files there).
inline std::vector<std::string> processes_of(const std::filesystem::path& home) {
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string root = home.string();
  const std::string env_entry = std::string("XDG_DATA_HOME=") + root + '\0';
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit) || std::stoi(name) == getpid()) continue;
    std::string cmdline = slurp(e.path() / "cmdline");
    if (cmdline.empty()) continue;  // ended, or a kernel thread
    const std::string env = slurp(e.path() / "environ") + '\0';
    if (cmdline.find(root) == std::string::npos && env.find(env_entry) == std::string::npos) continue;
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    out.push_back(name + " " + cmdline);
  }
  return out;
}

class WindowProgram {
 public:
  // The program's standard error is appended to log_name in the build folder,
  // kept for reading after a failure.
  WindowProgram(const TempDataHome& home, const std::string& runtime, const std::string& log_name) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    const std::string log_path = std::string(KORVANE_BUILD_DIR) + "/" + log_name;
    const pid_t test = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      // A test that dies takes the program with it; the program's own watcher then ends its children.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != test) _exit(127);
      dup2(in[0], 0);
      dup2(out[1], 1);
      int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (log >= 0) dup2(log, 2);
      setenv("XDG_DATA_HOME", home.path().c_str(), 1);
      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      execl(KORVANE_WINDOW_DRIVER, KORVANE_WINDOW_DRIVER, nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
      close(in[1]);
      close(out[0]);
      return;
    }
    to_ = in[1];
    from_ = out[0];
    first_ = pid;
  }
  ~WindowProgram() {
    if (to_ >= 0) close(to_);  // end of input closes the window
    // The running program, then the first one when a restart replaced it.
    for (pid_t p : {pid_, first_ == pid_ ? 0 : first_}) {
      if (p <= 0) continue;
      if (!ends_within(p, std::chrono::seconds(5))) {
        kill(p, SIGKILL);
        ends_within(p, std::chrono::seconds(10));
      }
    }
    if (from_ >= 0) close(from_);
  }
  WindowProgram(const WindowProgram&) = delete;
  WindowProgram& operator=(const WindowProgram&) = delete;

  // One line of output, or nothing after the limit or at the end of output.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || from_ < 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Waits for a start of the program: its pid. A restart first waits for the
  // old process to end and then starts a whole window, slow on a busy machine.
  pid_t ready(std::chrono::milliseconds limit = std::chrono::seconds(180)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (auto l = line(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()),
                                  std::chrono::milliseconds(1)))) {
      if (l->rfind("ready ", 0) == 0) {
        pid_ = std::stoi(l->substr(6));
        return pid_;
      }
    }
    return 0;
  }

  // The running program's pid (0 before it is ready).
  pid_t pid() const { return pid_; }

  // Ends the running program at once with SIGKILL, as a crash or a power cut
  // would, and waits until it has gone; false when it did not go.
  bool kill_now() {
    if (pid_ <= 0) return false;
    if (kill(pid_, SIGKILL) != 0 && errno != ESRCH) return false;
    return ends_within(pid_, std::chrono::seconds(30));
  }

  // Runs script in the page; the JSON text of its result.
  std::string eval(const std::string& script) {
    if (!send(script)) return "!write";
    auto got = line();
    if (!got) return "!timeout";
    auto text = json_parse(*got);
    return text && text->is_string() ? text->get<std::string>() : "!unreadable";
  }
  // The limit only bounds a failure: a loaded machine is slow to render.
  bool wait_for(const std::string& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (eval("return !!(" + condition + ")") == "true") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Clicks what the selector finds once it is there (a view may be between two renders).
  void click(const std::string& selector) { eval(present(selector) + "?.click(); return true"); }
  // Clicks what ends the running program (confirming a restore restarts it)
  // without waiting for the answer: the process may exit before it gives
  // one, and a wait would then take the next start's "ready" line for it.
  // ready() passes over the answer when it does come.
  void click_ending(const std::string& selector) { send(present(selector) + "?.click(); return true"); }
  // A command through the page's own bridge; the reply as JSON, or {refused} when refused.
  Json call(const std::string& cmd, const Json& args) {
    auto r = json_parse(eval("try { return await window.__korvaneTest.invoke(" + json_dump(Json(cmd)) + ", " +
                             json_dump(args) + "); } catch (e) { return { refused: String(e) }; }"));
    return r ? *r : Json();
  }
  std::string text(const std::string& selector) {
    auto r = json_parse(eval("return document.querySelector(" + json_dump(Json(selector)) + ")?.textContent ?? null"));
    return r && r->is_string() ? r->get<std::string>() : "";
  }

 private:
  // The page's expression for what selector finds, once it is there.
  std::string present(const std::string& selector) {
    const std::string target = "document.querySelector(" + json_dump(Json(selector)) + ")";
    EXPECT_TRUE(wait_for(target)) << "nothing to click: " << selector;
    return target;
  }
  // Hands script to the page, one line on the program's input.
  bool send(const std::string& script) {
    std::string l = json_dump(Json(script)) + "\n";
    return to_ >= 0 && write(to_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // Whether the process ended within the limit (reaping it when it is a child).
  static bool ends_within(pid_t p, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!process_ended(p)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  int to_ = -1, from_ = -1;
  pid_t first_ = 0, pid_ = 0;
  std::string buf_;
};

}  // namespace korvane::test
