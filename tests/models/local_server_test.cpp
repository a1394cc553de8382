// The chat server for real: korvane-invoke starts llama-server with the tiny
// chat model on port 49325, the key guards it, the child ends when the
// program is killed, and stop_local_server stops it.
#include "models/local_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "models/kitchen.h"
#include "models/chat_server_fixture.h"
#include "models/loopback_util.h"
#include "models/proc_util.h"
#include "support/invoke.h"

using namespace korvane;
using namespace korvane::test;
namespace fs = std::filesystem;

// Drives korvane-invoke as a separate process, so that its death, its environment and its error
// output can be tested from outside. Most tests keep one running on the fixture's private data
// folder, send it command lines, and look at its llama-server child through /proc, its process
// group and plain HTTP requests. The tests share the fixed port, so set-up waits until it is free,
// and the running program is killed when its test ends. The last test uses one-off runs, since it
// needs only their output.
extern char** environ;

namespace {

// One HTTP/1.0 GET on 127.0.0.1; the status code, or 0.
int http_status(uint16_t port, const std::string& path, const std::string& key) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return 0;
  }
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  // An empty key sends no Authorization header at all, which is how the refused request is made.
  if (!key.empty()) req += "Authorization: Bearer " + key + "\r\n";
  req += "\r\n";
  (void)!send(s, req.data(), req.size(), MSG_NOSIGNAL);
  // Only the status line is needed, so one short read will do. One byte is held back so that the
  // zeroed buffer stays terminated for sscanf; "HTTP/1.1 200 OK" gives 200.
  char buf[64] = {};
  ssize_t n = recv(s, buf, sizeof buf - 1, 0);
  close(s);
  int code = 0;
  if (n > 0) std::sscanf(buf, "HTTP/%*s %d", &code);
  return code;
}

// korvane-invoke --batch kept running: one command line in, one reply line out.
class LiveInvoke {
 public:
  // Starts the program with a pipe each for its input and output and a file for its errors. The
  // errors go to a file so that they can be read at any time and never fill a pipe that nobody
  // empties.
  LiveInvoke(const fs::path& home, const std::vector<std::string>& extra_env = {}) {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the program and its children; the copies
    // that dup2 makes as 0 and 1 do not carry the flag and stay open.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    err_path_ = home / "invoke.err";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // The inherited value is dropped rather than followed by a second one, because which of two
      // entries a program reads is not certain.
      if (!kv.starts_with("XDG_DATA_HOME=")) env.push_back(kv);
    }
    env.push_back("XDG_DATA_HOME=" + home.string());
    for (const auto& x : extra_env) env.push_back(x);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      std::vector<char*> ev;
      for (auto& s : env) ev.push_back(s.data());
      ev.push_back(nullptr);
      char* argv[] = {const_cast<char*>(KORVANE_INVOKE), const_cast<char*>("--batch"), nullptr};
      execve(KORVANE_INVOKE, argv, ev.data());
      // Reached only when execve fails. _exit skips the exit handlers and the buffered output
      // copied from the test process, which would otherwise run or be written twice.
      _exit(127);
    }
    // The parent must give up the child's ends: with its own copy of the output's write end open,
    // a read would never see the end of file after the program dies.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Does not rely on the program ending by itself when its input closes: it is killed, then waited
  // for so that no zombie is left. After kill9 there is no process to end, and only the pipes are
  // closed.
  ~LiveInvoke() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Blocks until a whole line or the end of file, so a program that dies gives back what it wrote
  // so far, perhaps nothing. Reading byte by byte leaves the next reply untouched in the pipe.
  std::string call(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    std::string reply;
    char c;
    while (read(from_, &c, 1) == 1 && c != '\n') reply += c;
    return reply;
  }
  void kill9() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // The pid may be given to another process once it is reaped, so the destructor must not signal
    // it again.
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  std::string err() const {
    std::ifstream f(err_path_);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  fs::path err_path_;
};

// The llama-server children of a process.
std::vector<ProcStat> servers_of(pid_t parent) {
  // Only direct children count, so a server that belongs to another program is not taken for this
  // one's.
  std::vector<ProcStat> out;
  for (const auto& p : live_processes()) {
    if (p.ppid == parent && p.comm == "llama-server") out.push_back(p);
  }
  return out;
}

// /proc separates the entries with NUL bytes; as newlines they can be searched and printed as
// text.
std::string environ_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  for (char& c : s) {
    if (c == '\0') c = '\n';
  }
  return s;
}

// The value starts 14 characters on, the length of "LLAMA_API_KEY=", and runs to the newline. With
// the name at 100 and the newline at 178, that is 178 - 100 - 14 = 64 characters. Without the
// variable the result is empty.
std::string key_of(pid_t pid) {
  std::string env = environ_of(pid);
  auto at = env.find("LLAMA_API_KEY=");
  if (at == std::string::npos) return "";
  return env.substr(at + 14, env.find('\n', at) - at - 14);
}

// Prepares the files and the port but starts no server; each test does that through the program.
class ChatServer : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(fs::path(KORVANE_BUILD_DIR) / "binaries" / "llama-server"))
        << "llama-server is missing from binaries/: run scripts/setup";
    ASSERT_TRUE(fs::exists(tiny_chat_model())) << "the tiny chat model is missing: run scripts/setup";
    ASSERT_TRUE(chat_port_freed()) << kChatPortBusy;
    std::error_code ec;
    install_tiny_chat_model(home_.path(), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  bool healthy_within(std::chrono::seconds s) {
    return within(s, [] { return health_probe(kChatPort) == HealthVerdict::Healthy; });
  }
  TempDataHome home_;
};

// The reply goes on after these fields, so the tests compare only its first kRunning.size()
// characters.
const std::string kRunning = "ok {\"running\":true,\"port\":49325,\"active_model_id\":\"gemma-4-E2B-tiny\"";

}  // namespace

TEST_F(ChatServer, StartsAnswersWithTheKeyAndEndsWhenTheProgramIsKilled) {
  // Both variables are planted in the program's own environment; the search for LLAMA_ARG_ below
  // shows that neither reaches the server.
  LiveInvoke inv(home_.path(), {"LLAMA_ARG_TOOLS=all", "LLAMA_ARG_ALIAS=planted"});
  EXPECT_EQ(inv.call("start_local_server {}").substr(0, kRunning.size()), kRunning);
  EXPECT_EQ(inv.call("server_status {}").substr(0, kRunning.size()), kRunning);
  ASSERT_TRUE(healthy_within(std::chrono::seconds(30))) << inv.err();

  auto servers = servers_of(inv.pid());
  ASSERT_EQ(servers.size(), 1u) << "one server, started once (set-up and command share the start)";
  pid_t server = servers[0].pid;
  std::string key = key_of(server);
  // This also proves that a key was found: with an empty one the next requests would carry no
  // header.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(http_status(kChatPort, "/health", key), 200);
  EXPECT_EQ(http_status(kChatPort, "/v1/models", key), 200);
  EXPECT_EQ(http_status(kChatPort, "/v1/models", ""), 401) << "the key guards the interface";
  std::string env = environ_of(server);
  EXPECT_EQ(env.find("LLAMA_ARG_"), std::string::npos) << "the child's environment is built, not inherited:\n" << env;

  // It keeps to its processors, writing with one thread and reading prompts with one per core of its own.
  EXPECT_EQ(cpus_of(server), server_cpus_for(this_machine_cores()).chat);
  auto args = cmdline_of(server);
  // A missing flag gives a text that equals no number, so the comparison fails instead of reading
  // past the last argument.
  auto after = [&](const std::string& flag) {
    auto at = std::find(args.begin(), args.end(), flag);
    return at != args.end() && at + 1 != args.end() ? *(at + 1) : std::string("(absent)");
  };
  EXPECT_EQ(after("--threads"), "1");
  EXPECT_EQ(after("--threads-batch"), std::to_string(server_threads_for(physical_cores()).chat_batch));

  std::string log;
  // Reads just the first word, enough to show that the log is not empty.
  std::ifstream(home_.path() / "Korvane AI" / "logs" / "llama-server.log") >> log;
  EXPECT_FALSE(log.empty()) << "the server's output goes to its log file";
  EXPECT_EQ(inv.err().find(key), std::string::npos) << "the key is never written to a log";

  // SIGKILL leaves the program no chance to run its own shutdown, so the server's end cannot
  // depend on that.
  inv.kill9();
  EXPECT_TRUE(within(std::chrono::seconds(1), [&] { return live_group_members(servers[0].pgrp).empty(); }))
      << "llama-server outlived the program";
  EXPECT_TRUE(within(std::chrono::seconds(2), [] { return port_free(kChatPort); }));
}

TEST_F(ChatServer, StopLocalServerStopsItAndAStartWhileRunningMakesNoSecond) {
  LiveInvoke inv(home_.path());
  EXPECT_EQ(inv.call("start_local_server {}").substr(0, kRunning.size()), kRunning);
  EXPECT_EQ(inv.call("start_local_server {}").substr(0, kRunning.size()), kRunning);
  ASSERT_TRUE(healthy_within(std::chrono::seconds(30))) << inv.err();
  auto servers = servers_of(inv.pid());
  ASSERT_EQ(servers.size(), 1u);

  std::string models = (home_.path() / "Korvane AI" / "models").string();
  // After a stop the port is still reported while the model id is null. The whole line is
  // compared, here and again for the later status call.
  std::string stopped = "ok {\"running\":false,\"port\":49325,\"active_model_id\":null,\"models_dir\":\"" + models + "\"}";
  EXPECT_EQ(inv.call("stop_local_server {}"), stopped);
  EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return live_group_members(servers[0].pgrp).empty(); }));
  EXPECT_EQ(inv.call("server_status {}"), stopped);
  EXPECT_TRUE(within(std::chrono::seconds(2), [] { return health_probe(kChatPort) == HealthVerdict::Unreachable; }));
  EXPECT_NE(inv.err().find("[korvane-harness] kitchen 'e2b' stopped\n"), std::string::npos);

  // And it starts again.
  EXPECT_EQ(inv.call("start_local_server {}").substr(0, kRunning.size()), kRunning);
  EXPECT_TRUE(healthy_within(std::chrono::seconds(30))) << inv.err();
}

// Another program (another account's copy, say) listening on 49325 before
// the start: the server starts on a free loopback port of its own, answers
// there, and the other program never receives the key or the prompt.
TEST_F(ChatServer, AProgramOnTheChatPortGetsNeitherKeyNorPrompt) {
  // It must listen before the program starts, so that the port is already taken when the server is
  // launched.
  Squatter squatter;
  ASSERT_TRUE(squatter.listen_on(kChatPort));
  LiveInvoke inv(home_.path());
  std::string started = inv.call("start_local_server {}");
  // Skips the three characters of "ok " to leave the JSON; the assertion after it checks the
  // prefix and the parse together.
  auto status = json_parse(started.substr(3));
  ASSERT_TRUE(started.starts_with("ok ") && status && status->is_object()) << started << inv.err();
  EXPECT_EQ(status->value("running", false), true);
  const uint16_t port = status->value("port", uint16_t{0});
  ASSERT_NE(port, kChatPort);
  ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return health_probe(port) == HealthVerdict::Healthy; }))
      << inv.err();
  std::string reply = inv.call(
      R"(local_chat_completion {"messages":[{"role":"user","content":"a private question about the till"}],"temperature":0})");
  EXPECT_TRUE(reply.starts_with("ok {\"text\":")) << reply;
  // Taken only after the chat reply, so that it covers both the start and the prompt.
  std::string seen = squatter.stop();
  EXPECT_EQ(seen.find("Bearer"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("private question"), std::string::npos) << seen;
  EXPECT_NE(inv.call("server_status {}").find("\"port\":" + std::to_string(port)), std::string::npos);
}

TEST_F(ChatServer, StartupLinesAndATemplateThatIsNotAFile) {
  auto r = invoke_batch(home_.path(), {"server_status {}"});
  EXPECT_NE(r.err.find("[korvane-harness] using on-disk variant 'gemma-4-E2B-tiny.gguf' (catalog recommends "
                       "'gemma-4-E2B_q4_0-it.gguf')\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[korvane-harness] auto-started local model: gemma-4-E2B-tiny\n"), std::string::npos);
  EXPECT_NE(r.err.find("[korvane-harness] child watcher created (kill-on-close)\n"), std::string::npos);

  // The data folder itself serves as the template path: it exists but is not a file, so the start
  // is refused.
  auto t = run_process({KORVANE_INVOKE, "start_local_server", "{}"},
                       {"XDG_DATA_HOME=" + home_.path().string(), "KORVANE_CHAT_TEMPLATE_FILE=" + home_.path().string()});
  // The prefix stands twice here because the error text already carries one; the log line below
  // shows that text with its single prefix.
  EXPECT_EQ(t.out, "local-model: local-model: KORVANE_CHAT_TEMPLATE_FILE is set but not a readable file: " +
                       home_.path().string() + "\n");
  EXPECT_NE(t.err.find("[korvane-harness] auto-start failed: local-model: KORVANE_CHAT_TEMPLATE_FILE is set but not a "
                       "readable file: "),
            std::string::npos);
  EXPECT_EQ(t.err.find("child watcher created"), std::string::npos) << "nothing was spawned";
}
