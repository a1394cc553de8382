// Start-to-healthy time of the local chat server: the program's own start
// (model search, metadata reads, the one-time device listing, the launch
// through the child-process layer) against llama-server started by hand with
// the same arguments and environment, both timed until /health answers 200.
//
//   bench_chat_server_start [--runs N] [--model FILE]   pairs A/B in turn, prints medians and the ratio
//   bench_chat_server_start --once program|direct       one start, for timing the whole process from outside
//
// The model defaults to test-models/tiny-chat.gguf beside this program;
// llama-server is the one in binaries/ beside it. Uses port 49325.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "models/kitchen.h"
#include "models/local_server.h"

using namespace korvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool wait_for(HealthVerdict want, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (health_probe(kChatPort) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A: the program's start, as start_local_server runs it.
double start_program(LocalServerState& state) {
  auto t0 = Clock::now();
  auto out = local_server_auto_start(state);
  if (out.kind != AutoStartOutcome::Running) {
    std::fprintf(stderr, "the program did not start the server (%s)\n", out.text.c_str());
    std::exit(1);
  }
  if (!wait_for(HealthVerdict::Healthy, std::chrono::seconds(120))) std::exit(1);
  double ms = ms_since(t0);
  kitchen_stop(chat_kitchen());
  wait_for(HealthVerdict::Unreachable, std::chrono::seconds(10));
  return ms;
}

// B: llama-server by hand, with the argument list and environment the program builds.
double start_direct(const fs::path& server, const ChatServerLaunch& l) {
  std::vector<std::string> argv_s = {server.string()};
  argv_s.insert(argv_s.end(), l.args.begin(), l.args.end());
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = l.env;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  if (!wait_for(HealthVerdict::Healthy, std::chrono::seconds(120))) std::exit(1);
  double ms = ms_since(t0);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  wait_for(HealthVerdict::Unreachable, std::chrono::seconds(10));
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string once;
  auto here = program_dir().value_or(".");
  fs::path model = here / "test-models" / "tiny-chat.gguf";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--model" && i + 1 < argc) model = argv[++i];
    else if (a == "--once" && i + 1 < argc) once = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--runs N] [--model FILE] [--once program|direct]\n", argv[0]);
      return 2;
    }
  }
  auto server = find_server_binary();
  if (!server || !fs::exists(model)) {
    std::fprintf(stderr, "needs binaries/llama-server and %s (run scripts/setup and build)\n", model.c_str());
    return 1;
  }
  if (health_probe(kChatPort) != HealthVerdict::Unreachable) {
    std::fprintf(stderr, "port 49325 is in use\n");
    return 1;
  }
  // A private data folder holding the model, as the program would find it.
  char tmpl[] = "/tmp/korvane-bench-XXXXXX";
  fs::path home = mkdtemp(tmpl);
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  fs::create_directories(home / "Korvane AI" / "models");
  fs::path installed = home / "Korvane AI" / "models" / "gemma-4-E2B-bench.gguf";
  fs::copy_file(model, installed);

  LocalServerState state;
  if (once == "program") {  // nothing computed ahead: the device listing is part of the start
    std::printf("%.1f\n", start_program(state));
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
  }
  ChatServerLaunchInputs in;
  in.model = installed;
  in.key = sidecar_key();
  in.total_ram_bytes = total_ram_bytes().value_or(0);
  in.projector = find_projector(installed);
  in.device = gpu_choice();
  in.base_env = server_base_env();
  auto launch = build_chat_server_launch(in);
  if (!launch) return 1;

  int rc = 0;
  if (once == "direct") {
    std::printf("%.1f\n", start_direct(*server, *launch));
  } else if (!once.empty()) {
    rc = 2;
  } else {
    std::vector<double> a, b, ratio;
    start_direct(*server, *launch);  // warm-up: file cache, the one-time device listing above
    for (int i = 0; i < runs; ++i) {
      double ta = start_program(state);
      double tb = start_direct(*server, *launch);
      a.push_back(ta);
      b.push_back(tb);
      ratio.push_back(ta / tb);
      std::printf("run %d: program %.1f ms, by hand %.1f ms\n", i + 1, ta, tb);
    }
    std::printf("start to healthy, median of %d: program %.1f ms, by hand %.1f ms, ratio program/by hand %.3f\n", runs,
                median(a), median(b), median(ratio));
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return rc;
}
