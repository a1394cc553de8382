// korvane-invoke --batch driven one line at a time, so a test can carry a
// reply (a token) across later calls within one running process.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "desktop_peers.h"

namespace korvane::test {

class InvokeSession {
 public:
  InvokeSession(const std::filesystem::path& data_home, const std::filesystem::path& stderr_file)
      : err_file_(stderr_file.string()) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      setenv("XDG_DATA_HOME", data_home.c_str(), 1);
      execl(KORVANE_INVOKE, KORVANE_INVOKE, "--batch", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~InvokeSession() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) {
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }

  // Sends "NAME JSON" and returns the reply line ("ok <json>" / "err <text>").
  std::string call(const std::string& line) {
    if (!to_ || !from_) return "no session";
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
    std::string reply;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) reply += static_cast<char>(c);
    return reply;
  }
  // What the process wrote to standard error so far (events, diagnostics).
  std::string err() const { return read_file(err_file_); }

 private:
  std::string err_file_;
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace korvane::test
