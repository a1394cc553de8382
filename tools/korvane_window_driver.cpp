// The real program, driven through its standard streams (a test tool, not
// shipped): it starts exactly as korvane does, prints "ready " and its pid
// once the window is up, then reads one JSON string a line, runs it in the
// page as the body of an async function and prints the JSON-quoted result
// text, one line per script. A restart of the program (confirming a restore)
// starts this same tool again on the same streams, so a test can follow the
// program across it. End of input closes the window.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/app_run.h"
#include "common/json.h"
#include "platform/window_shell.h"

namespace {

std::mutex out_mu;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  return korvane::app_run(argc, argv, [](korvane::WindowShell& shell) {
    say("ready " + std::to_string(::getpid()));
    std::thread([&shell] {
      std::string line;
      while (std::getline(std::cin, line)) {
        auto script = korvane::json_parse(line);
        if (!script || !script->is_string()) {
          say(korvane::json_dump(korvane::Json("!not a JSON string")));
          continue;
        }
        shell.post_main([&shell, s = script->get<std::string>()] {
          shell.evaluate(s, [](std::string result) { say(korvane::json_dump(korvane::Json(result))); });
        });
      }
      shell.post_main([&shell] { shell.exit(0); });
    }).detach();
  });
}
