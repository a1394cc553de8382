// The real coding-agent tool run offline, for the test binaries that need it:
// the Messages-API stand-in (tests/peers/messages_api.py) on loopback, started
// once per binary, and the wrapper put first on PATH that points the tool at
// it (a task run removes those variables by design) and traces every address
// the tool connects to.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "agent/agent_fixture.h"

namespace korvane::test {

namespace fs = std::filesystem;

inline const fs::path kTool = KORVANE_CLAUDE_TOOL;
inline constexpr const char* kToolVersion = "2.1.348";

struct MessagesApi {
  pid_t pid = -1;
  uint16_t port = 0;
  fs::path dir, log;
};
inline MessagesApi* g_api = nullptr;

// Register once per binary: ::testing::AddGlobalTestEnvironment(new MessagesApiEnv).
class MessagesApiEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!fs::exists(kTool)) return;
    char tmpl[] = "/tmp/korvane-messages-api-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    auto api = std::make_unique<MessagesApi>();
    api->dir = tmpl;
    api->log = api->dir / "requests.jsonl";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const std::string script = std::string(KORVANE_SOURCE_DIR) + "/tests/peers/messages_api.py";
    api->pid = fork();
    if (api->pid == 0) {
      dup2(out[1], 1);
      execl("/usr/bin/python3", "python3", script.c_str(), api->log.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1) line += c;
    close(out[0]);
    api->port = static_cast<uint16_t>(std::atoi(line.c_str()));
    if (api->port != 0) g_api = api.release();
  }
  void TearDown() override {
    if (!g_api) return;
    kill(g_api->pid, SIGTERM);
    waitpid(g_api->pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(g_api->dir, ec);
  }
};

// Tracing needs ptrace, which some containers forbid; without it the tool
// still runs and only the loopback check is left out.
inline bool strace_works() {
  static const bool ok = std::system("/usr/bin/strace -qq -o /dev/null /bin/true >/dev/null 2>&1") == 0;
  return ok;
}

// The `claude` that the runner finds on PATH: writes its pid (its process
// group) to trace_dir/tool-pid and each start's connections to trace_dir/net.<pid>.
inline void write_tool_wrapper(const fs::path& bin, const fs::path& trace_dir) {
  const std::string run =
      strace_works() ? "exec /usr/bin/strace -f -qq -e trace=connect,sendto,sendmsg -e signal=none -o '" +
                           (trace_dir / "net").string() + ".'$$ '" + kTool.string() + "' \"$@\"\n"
                     : "exec '" + kTool.string() + "' \"$@\"\n";
  write_file(bin / "claude",
             "#!/bin/sh\n"
             "echo $$ > '" + (trace_dir / "tool-pid").string() + "'\n"
             "export ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(g_api->port) +
                 " ANTHROPIC_API_KEY=sk-stand-in\n" + run,
             true);
}

// Every address in every trace under trace_dir is loopback.
inline void expect_only_loopback(const fs::path& trace_dir) {
  if (!strace_works()) {
    std::fprintf(stderr, "strace cannot trace here (no ptrace): the loopback-only check is left out\n");
    return;
  }
  static const std::regex v4(R"re(inet_addr\("([^"]*)"\))re"), v6(R"re(inet_pton\(AF_INET6, "([^"]*)")re");
  int traces = 0;
  for (const auto& e : fs::directory_iterator(trace_dir)) {
    if (e.path().filename().string().rfind("net.", 0) != 0) continue;
    ++traces;
    std::string text = read_file(e.path());
    for (std::sregex_iterator it(text.begin(), text.end(), v4), end; it != end; ++it)
      EXPECT_EQ((*it)[1].str().rfind("127.", 0), 0u) << "the tool reached " << (*it)[1];
    for (std::sregex_iterator it(text.begin(), text.end(), v6), end; it != end; ++it)
      EXPECT_TRUE((*it)[1] == "::1" || (*it)[1].str().rfind("::ffff:127.", 0) == 0) << "the tool reached " << (*it)[1];
  }
  EXPECT_GT(traces, 0) << "no trace of the tool was written";
}

}  // namespace korvane::test
