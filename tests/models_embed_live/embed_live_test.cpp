// Against the real llama-server with the tiny test models: the embedding
// server on its fixed port (start once, blob size, cut-and-resend, a squatter
// on the port), the embed_text command through the invoker, and the watchdog
// bringing back a chat server killed with SIGKILL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "models/loopback_util.h"
#include "models/proc_util.h"
#include "models/embedding_kitchen.h"
#include "models/kitchen.h"
#include "models/local_server.h"
#include "models/watchdog.h"
#include "support/invoke.h"

namespace fs = std::filesystem;
using namespace korvane;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kTinyEmbedDim = 48;

// A stopped server's socket closes when the killed process is gone, shortly after the stop.
bool port_free(uint16_t port) {
  for (int i = 0; i < 250; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc != 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

fs::path test_model(const char* name) { return fs::path(KORVANE_BUILD_DIR) / "test-models" / name; }

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(KORVANE_BUILD_DIR) / "binaries" / "llama-server") ||
        !fs::exists(test_model("tiny-embed.gguf"))) {
      GTEST_FAIL() << "llama-server or the tiny models are missing: run scripts/setup";
    }
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    models = home.path() / "Korvane AI" / "models";
    fs::create_directories(models);
    fs::copy_file(test_model("tiny-embed.gguf"), models / kEmbedModelFile);
    old = default_embed_hooks();
    EmbedHooks h = old;
    h.spawn = [this](const fs::path& m, uint16_t port) {
      spawns.fetch_add(1);
      return embedding_server_spawn(m, port);
    };
    h.post_embeddings = [this](uint16_t port, pid_t server, const std::string& body, const std::string& key) {
      posts.fetch_add(1);
      return old.post_embeddings(port, server, body, key);
    };
    set_embed_hooks(h);
  }
  void TearDown() override {
    stop_embedding_server();
    kitchen_stop(chat_kitchen());
    set_embed_hooks(default_embed_hooks());
    EXPECT_TRUE(port_free(kEmbedPort));
    EXPECT_TRUE(port_free(kChatPort));
  }
  test::TempDataHome home;
  fs::path models;
  EmbedHooks old;
  std::atomic<int> spawns{0};
  std::atomic<int> posts{0};
};

TEST_F(Live, TwoFirstCallsStartOneServerAndGetTheBlob) {
  std::optional<Result<Bytes>> a, b;
  std::thread ta([&] { a = embed_text("the cat sat on the mat", std::nullopt, std::nullopt); });
  std::thread tb([&] { b = embed_text("invoice for order 42", std::string("document"), true); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a->has_value()) << app_error_text(a->error());
  ASSERT_TRUE(b->has_value()) << app_error_text(b->error());
  EXPECT_EQ((*a)->size(), 4 * kTinyEmbedDim);
  EXPECT_EQ((*b)->size(), 4 * kTinyEmbedDim);
  EXPECT_EQ(spawns.load(), 1);
  EmbeddingStatus s = embedding_status();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.port, 49328);

  // Same text, either task: the same vector.
  auto q = embed_text("the cat sat on the mat", std::string("document"), std::nullopt);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q, **a);
}

// The real server runs on the processors chosen for it, apart from the chat
// server's, with one thread.
TEST_F(Live, TheServerKeepsToItsOwnProcessors) {
  ASSERT_TRUE(embed_text("one", std::nullopt, std::nullopt).has_value());
  pid_t pid;
  {
    std::lock_guard lk(embed_kitchen().mu);
    ASSERT_TRUE(embed_kitchen().child.valid());
    pid = embed_kitchen().child.pid();
  }
  ServerCpus want = server_cpus_for(this_machine_cores());
  EXPECT_EQ(test::cpus_of(pid), want.embed);
  if (this_machine_cores().size() >= 2) {
    for (int c : want.embed) EXPECT_EQ(std::count(want.chat.begin(), want.chat.end(), c), 0) << c;
  }
  auto args = test::cmdline_of(pid);
  auto at = std::find(args.begin(), args.end(), "--threads");
  ASSERT_NE(at, args.end());
  ASSERT_NE(at + 1, args.end());
  EXPECT_EQ(*(at + 1), "1");
}

TEST_F(Live, ALongInputIsCutUntilTheBatchTakesIt) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "word" + std::to_string(i % 97) + " ";
  auto blob = embed_text(text, std::nullopt, std::nullopt);
  ASSERT_TRUE(blob.has_value()) << app_error_text(blob.error());
  EXPECT_EQ(blob->size(), 4 * kTinyEmbedDim);
  EXPECT_GE(posts.load(), 2) << "the first request was refused as too large";
}

TEST_F(Live, StopAndStartAgainOnDemand) {
  ASSERT_TRUE(embed_text("one", std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(json_dump(Json(stop_embedding_server())), R"({"running":false,"port":49328,"active_model_file":null})");
  ASSERT_TRUE(port_free(kEmbedPort));
  ASSERT_TRUE(embed_text("two", std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(spawns.load(), 2);
}

// A frozen embedding server (SIGSTOP: alive, never answering) is not kept:
// the call that timed out on it fails with the reason, the frozen server is
// ended with its group, and the next call starts a fresh one and gets its vector.
TEST_F(Live, AFrozenServerFailsOneCallAndTheNextStartsAFreshOne) {
  ASSERT_TRUE(embed_text("one", std::nullopt, std::nullopt).has_value());
  EmbedHooks h = default_embed_hooks();
  h.spawn = [this](const fs::path& m, uint16_t port) {
    spawns.fetch_add(1);
    return embedding_server_spawn(m, port);
  };
  h.post_embeddings = [](uint16_t port, pid_t server, const std::string& body, const std::string& key) {
    return loopback_exchange(port, "/v1/embeddings", &body, &key, 500ms, server);  // the 30 s limit, shortened
  };
  set_embed_hooks(h);
  pid_t frozen = 0;
  {
    std::lock_guard lk(embed_kitchen().mu);
    frozen = embed_kitchen().child.pid();
  }
  ASSERT_EQ(kill(frozen, SIGSTOP), 0);
  auto r = embed_text("two", std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(app_error_text(r.error()).starts_with("embedding: embedding request failed: ")) << app_error_text(r.error());
  auto again = embed_text("three", std::nullopt, std::nullopt);
  ASSERT_TRUE(again.has_value()) << app_error_text(again.error());
  EXPECT_EQ(again->size(), 4 * kTinyEmbedDim);
  EXPECT_EQ(spawns.load(), 2);
  bool gone = false;  // reaped a moment after its kill
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = ::kill(frozen, 0) != 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the frozen server still lives";
}

using test::Squatter;

// Another program on the fixed port (a second account on this computer, say):
// memory still works on a free port of the program's own, and the other
// program never receives the key or a text.
TEST_F(Live, ASquatterOnThePortGetsNothingAndMemoryStillWorks) {
  Squatter squatter;
  ASSERT_TRUE(squatter.listen_on(kEmbedPort)) << "port 49328 is taken";
  auto r = embed_text("a private text", std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value()) << app_error_text(r.error());
  EXPECT_EQ(r->size(), 4 * kTinyEmbedDim);
  const auto status = embedding_status();
  EXPECT_TRUE(status.running);
  EXPECT_NE(status.port, kEmbedPort);
  squatter.done = true;
  EXPECT_EQ(squatter.seen.find("Bearer"), std::string::npos) << squatter.seen;
  EXPECT_EQ(squatter.seen.find("a private text"), std::string::npos) << squatter.seen;
  stop_embedding_server();
  EXPECT_TRUE(port_free(status.port));
}

// Listeners on the same port at addresses the program never connects to
// (127.0.0.2, ::1) take none of its connections: memory goes on working on
// the fixed port, and they receive nothing.
TEST_F(Live, ListenersOnOtherLoopbackAddressesDoNotStopMemory) {
  ASSERT_TRUE(embed_text("before", std::nullopt, std::nullopt).has_value());
  ASSERT_EQ(embedding_status().port, kEmbedPort);
  for (const char* addr : {"127.0.0.2", "::1"}) {
    int fd = test::listen_on_address(addr, kEmbedPort);
    ASSERT_GE(fd, 0) << addr;
    // A failed connection has the port looked at again, with the listener there.
    kitchen_port_doubt(embed_kitchen(), embed_kitchen().owned_pid);
    auto r = embed_text("a private text", std::nullopt, std::nullopt);
    EXPECT_TRUE(r.has_value()) << addr << ": " << app_error_text(r.error());
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << addr << " was connected to";
    ::close(fd);
  }
  EXPECT_EQ(spawns.load(), 1);
}

// A program that takes the port just as the server starts gets nothing either,
// and the refusal says what happened in words, without a port number.
TEST_F(Live, APortTakenAsTheServerStartsGetsNothing) {
  Squatter squatter;
  EmbedHooks h = old;
  h.spawn = [&](const fs::path& m, uint16_t port) {
    EXPECT_TRUE(squatter.listen_on(port));
    return embedding_server_spawn(m, port);
  };
  set_embed_hooks(h);
  auto r = embed_text("a private text", std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  const std::string text = app_error_text(r.error());
  EXPECT_EQ(text, "embedding: the embedding server could not start: another program took its connection as it started. "
                  "Only a readiness check reached it, with neither the key nor any text; try again");
  squatter.done = true;
  EXPECT_EQ(squatter.seen.find("Bearer"), std::string::npos) << squatter.seen;
  EXPECT_EQ(squatter.seen.find("a private text"), std::string::npos) << squatter.seen;
  EXPECT_FALSE(embedding_status().running);
}

TEST_F(Live, TheCommandThroughTheInvoker) {
  auto r = test::invoke(home.path(), "embed_text", R"({"text":"hello there","task":"query"})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = json_parse(r.out);
  ASSERT_TRUE(j && j->is_array()) << r.out;
  EXPECT_EQ(j->size(), 4 * kTinyEmbedDim);
  for (const auto& v : *j) ASSERT_TRUE(v.is_number_unsigned() && v.get<int>() <= 255);

  ASSERT_TRUE(port_free(kEmbedPort)) << "the invoker's server ends with the invoker";
  auto status = test::invoke(home.path(), "embedding_status", "{}");
  EXPECT_EQ(status.out, "{\"running\":false,\"port\":49328,\"active_model_file\":null}\n");
  auto stop = test::invoke(home.path(), "stop_embedding_server", "{}");
  EXPECT_EQ(stop.out, status.out);

  auto mem = json_parse(test::invoke(home.path(), "mem_status", "{}").out);
  ASSERT_TRUE(mem && mem->is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : mem->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"used_pct", "avail_mb", "cap_pct", "over_cap"}));
  EXPECT_EQ(test::invoke(home.path(), "ram_budget_enforce", "{}").out, "[]\n");
}

TEST_F(Live, TheWatchdogBringsBackAKilledChatServer) {
  fs::copy_file(test_model("tiny-chat.gguf"), models / kDefaultChatModelFile);
  LocalServerState state;
  WatchdogState st;
  std::atomic<bool> cpu{false};
  WatchdogHooks hooks = default_watchdog_hooks(state);
  auto now = WatchdogClock::now();
  hooks.now = [&] { return now; };
  hooks.force_cpu = &cpu;

  local_watchdog_tick(st, hooks);
  auto pid_of = [] {
    std::lock_guard lk(chat_kitchen().mu);
    return chat_kitchen().child.valid() ? chat_kitchen().child.pid() : -1;
  };
  pid_t first = pid_of();
  ASSERT_GT(first, 0) << "the first tick started the server";

  ::kill(first, SIGKILL);
  for (int i = 0; i < 1000; ++i) {
    siginfo_t info{};
    if (::waitid(P_PID, first, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == first) break;
    std::this_thread::sleep_for(2ms);
  }
  testing::internal::CaptureStderr();
  local_watchdog_tick(st, hooks);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[watchdog] gemma exited \u2014 backoff 20s before respawn (#1)"), std::string::npos) << err;
  EXPECT_EQ(pid_of(), -1);

  now += 20s;
  local_watchdog_tick(st, hooks);
  pid_t second = pid_of();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  bool healthy = false;
  for (int i = 0; i < 300 && !healthy; ++i) {
    healthy = health_probe(kChatPort) == HealthVerdict::Healthy;
    if (!healthy) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(healthy) << "the restarted server answers";
}

}  // namespace
