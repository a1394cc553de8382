/*
 * Starts a child program with its three standard streams on pipes and gives back its exit code,
 * both outputs and its peak memory. The two invoke calls only build an argument list and an
 * XDG_DATA_HOME entry; the process work sits in one routine. That routine goes in a fixed order:
 * pipes, merged environment, fork, feed the input, drain both outputs, reap the child.
 */
#include "support/invoke.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace korvane::test {

TempDataHome::TempDataHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDataHome::~TempDataHome() {
  // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  // Keeps a last line that has no line end: "a\nb" and "a\nb\n" both give two entries, and empty
  // text gives none.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

InvokeResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& stdin_text) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool overridden = false;
    // Names are compared with their '=', so an entry for HOME= does not displace HOMEDIR=.
    for (const auto& x : env)
      if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) overridden = true;
    if (!overridden) envs.push_back(kv);
  }
  for (const auto& x : env) envs.push_back(x);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  // The parent must drop its copies of the write ends, or the reads below would never see end of
  // file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!stdin_text.empty()) {
    size_t off = 0;
    while (off < stdin_text.size()) {
      ssize_t n = write(in[1], stdin_text.data() + off, stdin_text.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  close(in[1]);
  InvokeResult r;
  // Both outputs are watched together, so a child that fills one pipe is not stuck while we wait
  // on the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[8192];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips a negative descriptor, so the index still tells output from error.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  r.max_rss_kb = usage.ru_maxrss;
  // A child ended by signal 9 reports 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

InvokeResult invoke(const std::filesystem::path& home, const std::string& name, const std::string& json) {
  return run_process({KORVANE_INVOKE, name, json}, {"XDG_DATA_HOME=" + home.string()});
}

InvokeResult invoke_batch(const std::filesystem::path& home, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return run_process({KORVANE_INVOKE, "--batch"}, {"XDG_DATA_HOME=" + home.string()}, text);
}

}  // namespace korvane::test
