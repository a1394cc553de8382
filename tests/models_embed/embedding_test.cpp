// The embedding client without a real server: the "too large" reply, the cut,
// the reply reader, the cut-and-resend loop, the single start and the
// readiness wait, with stand-in exchanges and a plain child process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "models/embedding_kitchen.h"
#include "models/kitchen.h"
#include "models/loopback_util.h"

namespace fs = std::filesystem;
using namespace korvane;
using korvane::test::listen_on_address;
using korvane::test::LoopbackListener;
using korvane::test::released_port;

namespace {

// Exercises the embedding client from its text helpers up to whole requests. The first tests give
// the error parser, the cut and the reply reader fixed strings; the next ones use real sockets and
// child processes to settle who holds a port. The FakeServer tests then replace the client's
// hooks, so that ensuring the server spawns a plain sleeping process and posted texts are answered
// by a function each test can change. The kitchen and the hooks are process-wide, so each
// FakeServer test stops the one and restores the other when it ends.
struct ParseCase {
  const char* name;
  std::string body;
  std::optional<std::pair<uint64_t, uint64_t>> want;
};

TEST(EmbeddingBatchErrorParse, Cases) {
  // The token count is read after the last "input (" that stands before the "too large" phrase,
  // and an unreadable count gives no result at all. The batch size is more lenient: absent, zero
  // or without digits, it falls back to 512. In the overflow case the number is above the 64-bit
  // limit of about 1.8e19, so it is refused, not clipped.
  const ParseCase cases[] = {
      {"tokens and batch", "input (3000 tokens) is too large to process. current batch size: 256", {{3000, 256}}},
      {"no batch phrase", "input (3000 tokens) is too large to process", {{3000, 512}}},
      {"batch zero", "input (3000 tokens) is too large to process. current batch size: 0", {{3000, 512}}},
      {"batch empty run", "input (3000 tokens) is too large to process. current batch size: x", {{3000, 512}}},
      {"plus sign", "input (+12 tokens) is too large to process", {{12, 512}}},
      {"last input before", "input (5 a) input (7 tokens) is too large to process", {{7, 512}}},
      {"the server's own reply",
       R"j({"error":{"code":500,"message":"input (12002 tokens) is too large to process. increase the physical batch size (current batch size: 512)","type":"server_error"}})j",
       {{12002, 512}}},
      {"no input before", "is too large to process input (3000 tokens)", std::nullopt},
      {"not a number", "input (lots of tokens) is too large to process", std::nullopt},
      {"nothing after input", "input ( ) is too large to process", std::nullopt},
      {"overflow", "input (99999999999999999999 tokens) is too large to process", std::nullopt},
      {"other error", "invalid api key", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = embedding_batch_error_parse(c.body);
    // Stops here on a mismatch, because the checks below read c.want whenever got has a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->input_tokens, c.want->first) << c.name;
      EXPECT_EQ(got->batch_size, c.want->second) << c.name;
    }
  }
}

// The space replaces a letter and does not lengthen the text, so its index must be below len.
std::string ascii_with_space_at(size_t len, std::optional<size_t> space) {
  std::string s(len, 'a');
  if (space) s[*space] = ' ';
  return s;
}

TEST(EmbeddingCutInput, Cases) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t tokens, batch;
    std::string want;
  };
  // The expected lengths fit characters * batch / tokens * 0.9. For 1000 characters that is 1000 *
  // 512 / 3000 * 0.9 = 153.6, cut down to 153. A space at 150 is close enough, so the text ends
  // just before it; one at 120 would lose too much, and the cut stays at 153.
  std::string t150 = ascii_with_space_at(1000, 150);
  std::string t120 = ascii_with_space_at(1000, 120);
  // A cut keeps at most three quarters of the text, so each resend is shorter even when the
  // reported numbers would allow more: 40 characters become 30. For a single character that limit
  // rounds down to nothing, and the empty result means that no cut is possible. Longer texts keep
  // at least one character.
  const Case cases[] = {
      {"white space near the cut", t150, 3000, 512, t150.substr(0, 150)},
      {"white space too far back", t120, 3000, 512, t120.substr(0, 153)},
      {"capped at three quarters", std::string(40, 'b'), 100, 512, std::string(30, 'b')},
      {"one character", "x", 3000, 512, ""},
      {"zero tokens count as one", std::string(8, 'c'), 0, 512, std::string(6, 'c')},
      {"wanted zero keeps one", std::string(10, 'd'), 1000000, 1, "d"},
      // Characters, not bytes: 10 two-byte characters, wanted 4.5 -> 4 characters, 8 bytes.
      {"counts characters", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 900, 450,
       "\u00e9\u00e9\u00e9\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(embedding_cut_input(c.text, c.tokens, c.batch), c.want) << c.name;
}

TEST(EmbeddingReply, BlobAndErrors) {
  // Only the first entry of data is used; the 9 in the second one leaves no trace in the blob.
  auto blob = embedding_blob_from_reply(R"({"data":[{"embedding":[1.0,-2.0]},{"embedding":[9]}],"model":"m"})");
  ASSERT_TRUE(blob.has_value());
  // Each number becomes a 4-byte little-endian float: 1.0 is 0x3F800000, stored as 00 00 80 3F,
  // and -2.0 is 0xC0000000.
  EXPECT_EQ(*blob, (Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));

  struct Case {
    const char* name;
    const char* body;
    const char* want_prefix;
  };
  // Only the start of each message is compared, which leaves the JSON parser free to word its own
  // detail.
  const Case bad[] = {
      {"not json", "<html>", "embedding: could not parse embedding response: "},
      {"no data", R"({"x":1})", "embedding: could not parse embedding response: missing field `data`"},
      {"no embedding", R"({"data":[{}]})", "embedding: could not parse embedding response: missing field `embedding`"},
      {"empty data", R"({"data":[]})", "embedding: embedding-server returned no embeddings"},
      {"not numbers", R"({"data":[{"embedding":["a"]}]})", "embedding: could not parse embedding response: "},
  };
  for (const auto& c : bad) {
    auto r = embedding_blob_from_reply(c.body);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(app_error_text(r.error()).starts_with(c.want_prefix)) << c.name << ": " << app_error_text(r.error());
  }
}

TEST(EmbeddingServer, ArgumentsAndModelSearch) {
  // Comparing the whole vector fixes the order too, which matters because each option is followed
  // by its value as a separate element.
  EXPECT_EQ(embedding_server_args("/m/e.gguf", 49328),
            (std::vector<std::string>{"--model", "/m/e.gguf", "--port", "49328", "--host", "127.0.0.1", "--embedding",
                                      "--ctx-size", "2048", "--device", "none", "--fit", "off", "--n-gpu-layers", "0",
                                      "--parallel", "1"}));

  // The process id keeps test processes that run at the same time out of each other's folders.
  fs::path root = fs::temp_directory_path() / ("embed-search-" + std::to_string(::getpid()));
  fs::create_directories(root / "models");
  fs::create_directories(root / "prog" / "models");
  EXPECT_EQ(embedding_model_path_in(root / "models", root / "prog"), std::nullopt);
  std::ofstream(root / "prog" / "models" / kEmbedModelFile) << "x";
  // The program's own models folder is the fallback. Once the first folder has the file as well,
  // that copy wins, as the next check shows.
  EXPECT_EQ(embedding_model_path_in(root / "models", root / "prog"), root / "prog" / "models" / kEmbedModelFile);
  std::ofstream(root / "models" / kEmbedModelFile) << "x";
  EXPECT_EQ(embedding_model_path_in(root / "models", root / "prog"), root / "models" / kEmbedModelFile);
  // The program's parent folders are not searched.
  EXPECT_EQ(embedding_model_path_in(std::nullopt, root / "prog" / "bin"), std::nullopt);
  fs::remove_all(root);
}

// A real process that does nothing for 60 seconds, so that starting, owning and stopping a child
// can be tested without a server program. The caller takes over the handle.
ChildProcess sleeper() {
  auto c = process_spawn({.program = "/bin/sleep", .args = {"60"}});
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Only a listener where the program's connections to 127.0.0.1 arrive
// counts: one on 127.0.0.2 or ::1 neither holds the port nor moves a server.
TEST(EmbeddingServer, ListenersThatCount) {
  struct Case {
    const char* addr;
    bool counts;
  } cases[] = {{"127.0.0.1", true}, {"127.0.0.2", false}, {"::1", false}};
  for (const auto& c : cases) {
    const uint16_t port = released_port();
    int fd = listen_on_address(c.addr, port);
    ASSERT_GE(fd, 0) << c.addr;
    auto listeners = loopback_listeners(port);
    ASSERT_TRUE(listeners.has_value()) << c.addr;
    EXPECT_EQ(!listeners->empty(), c.counts) << c.addr;
    EXPECT_EQ(port_listener_owned_by(::getpid(), port), c.counts) << c.addr;
    // A counted listener means the port is taken, so a different one must come back. The other two
    // addresses leave the wanted port in use.
    EXPECT_EQ(server_port_to_use(port) == port, !c.counts) << c.addr;
    ::close(fd);
  }
}

// A server that ended leaves its closed connections in TIME_WAIT on the
// port; they take no connection, and the next server (binding as llama-server
// does, SO_REUSEADDR) gets the port, so it is not moved.
TEST(EmbeddingServer, ConnectionsLeftInTimeWaitDoNotMoveTheServer) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The same port number serves for the listener here and for the question at the end, after every
  // socket on it has been closed.
  const uint16_t port = released_port();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  for (int i = 0; i < 3; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int served = ::accept(lfd, nullptr, nullptr);
    ::close(served);  // the server's side closes first: it is the one left in TIME_WAIT
    // This read returns once the server's close has arrived, which makes sure the client closes
    // second. Were the client first, the waiting state would be on its side of the connection.
    char b;
    (void)::recv(c, &b, 1, 0);
    ::close(c);
  }
  ::close(lfd);
  EXPECT_EQ(server_port_to_use(port), port);
}

TEST(EmbeddingServer, PortOwnerCheck) {
  LoopbackListener l;  // owned by this process
  EXPECT_TRUE(port_listener_owned_by(::getpid(), l.port));
  // Alive but listening on nothing, so a port check that ignored the process id would wrongly
  // accept it.
  ChildProcess other = sleeper();
  EXPECT_FALSE(port_listener_owned_by(other.pid(), l.port)) << "a listener of another process";
  (void)other.kill_group();
  (void)other.wait();
  // The number is copied before the listener closes, so that the last check asks about the same
  // port.
  uint16_t free_port = l.port;
  l.close();
  EXPECT_FALSE(port_listener_owned_by(::getpid(), free_port)) << "nobody listens";
}

// Swaps the client's hooks for the test and puts everything back afterwards.
class FakeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from the default hooks, so whatever is not replaced below keeps its normal behaviour.
    EmbedHooks h = default_embed_hooks();
    // No file is needed at this path, since the spawn hook ignores it and starts the sleeper.
    h.model_path = [] { return std::optional<fs::path>("/nowhere/" + std::string(kEmbedModelFile)); };
    h.spawn = [this](const fs::path&, uint16_t) -> Result<ChildProcess> {
      spawns.fetch_add(1);
      return sleeper();
    };
    h.port_owned_by = [this](pid_t, uint16_t) { return owned.load(); };
    h.key = [] { return std::optional<std::string>("k"); };
    h.health = [this](uint16_t) -> LocalHttpResult {
      // fetch_add gives the count before this call. With ready_after at 3, calls 0, 1 and 2 get
      // 503 and the fourth gets 200.
      int n = health_calls.fetch_add(1);
      return LocalHttpReply{n < ready_after ? 503 : 200, "", ""};
    };
    h.post_embeddings = [this](uint16_t, pid_t, const std::string& body, const std::string&) -> LocalHttpResult {
      // bodies has no lock, unlike the atomic counters, so the tests send their texts from one
      // thread.
      bodies.push_back(body);
      return reply(body);
    };
    // Keeps the tests of a server that never gets ready down to a fraction of a second.
    h.ready_wait = std::chrono::milliseconds(300);
    h.ready_poll = std::chrono::milliseconds(1);
    old = set_embed_hooks(h);
  }
  void TearDown() override {
    // The child is stopped while the test's hooks are still in place. They must then be swapped
    // out, because they capture this fixture, which is about to be destroyed.
    kitchen_stop(embed_kitchen());
    set_embed_hooks(old);
  }
  EmbedHooks old;
  std::atomic<int> spawns{0};
  std::atomic<int> health_calls{0};
  int ready_after = 0;
  std::atomic<bool> owned{true};
  std::vector<std::string> bodies;
  // The default answer holds three floats, which makes a 12-byte blob.
  std::function<LocalHttpResult(const std::string&)> reply = [](const std::string&) -> LocalHttpResult {
    return LocalHttpReply{200, "OK", R"({"data":[{"embedding":[0.5,0.25,1.0]}]})"};
  };
};

TEST_F(FakeServer, EnsureStartsOnceAndWaitsForReady) {
  ready_after = 3;  // 503 while loading, then 200
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  // Four threads ask at once while nothing is running. One of them starts the child and the rest
  // must wait for that same start and get its port.
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      auto port = embedding_sidecar_ensure();
      if (port && *port == kEmbedPort) ok.fetch_add(1);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(spawns.load(), 1);
  // Three 503 replies and one 200, all from a single readiness wait. Callers that each probed for
  // themselves would push the count higher.
  EXPECT_EQ(health_calls.load(), 4);
  EXPECT_TRUE(embedding_status().running);

  // Already running: no probe, no start.
  ASSERT_TRUE(embedding_sidecar_ensure().has_value());
  EXPECT_EQ(spawns.load(), 1);
  EXPECT_EQ(health_calls.load(), 4);
}

TEST_F(FakeServer, NotReadyStopsTheChild) {
  // Far more probes than fit into the 300 ms wait, so the server stays at 503 throughout.
  ready_after = 1 << 30;
  auto port = embedding_sidecar_ensure();
  ASSERT_FALSE(port.has_value());
  // The "30s" is fixed text and does not follow the shorter ready_wait set by the fixture.
  EXPECT_EQ(app_error_text(port.error()), "embedding: embedding sidecar not ready within 30s (still loading weights)");
  EXPECT_FALSE(embedding_status().running);
}

// Readiness takes both a 200 and a listener owned by the child. Here the first probe already
// answers 200, so ownership alone decides.
TEST_F(FakeServer, ASquatterOnThePortNeverCountsAsReady) {
  owned = false;  // health answers 200, but the listener is not our child
  auto port = embedding_sidecar_ensure();
  ASSERT_FALSE(port.has_value());
  EXPECT_FALSE(embedding_status().running);
}

TEST_F(FakeServer, NoHttpClient) {
  // Swapping in empty hooks is the way to get hold of the current ones. They have to be put back
  // before the client is used again, with just the one under test changed.
  EmbedHooks h = set_embed_hooks({});
  h.health = [](uint16_t) -> LocalHttpResult {
    // The prefix marks an HTTP client that could not be created, as opposed to a server that is
    // not ready yet. What follows it ends up in the brackets of the message.
    return std::unexpected(std::string(kLocalHttpNoClient) + "out of handles");
  };
  set_embed_hooks(h);
  auto port = embedding_sidecar_ensure();
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(app_error_text(port.error()),
            "embedding: Korvane couldn't get search ready. Close the app and open it again (out of handles)");
  EXPECT_FALSE(embedding_status().running) << "the new child is stopped";
}

TEST_F(FakeServer, NoModelFile) {
  EmbedHooks h = set_embed_hooks({});
  h.model_path = [] { return std::optional<fs::path>(); };
  set_embed_hooks(h);
  auto port = embedding_sidecar_ensure();
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(app_error_text(port.error()),
            "embedding: embedding model file not found on disk: nomic-embed-text-v1.5.Q4_K_M.gguf");
  // The model search comes before the spawn, so without a file no process is started.
  EXPECT_EQ(spawns.load(), 0);
}

TEST_F(FakeServer, EmbedTextRepliesTheBlobForEitherTask) {
  // No ensure call comes first: embed_text takes no port from its caller.
  auto q = embed_text("same text", std::nullopt, std::nullopt);
  auto d = embed_text("same text", std::string("document"), true);
  ASSERT_TRUE(q.has_value());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(q->size(), 12u);
  EXPECT_EQ(*q, *d);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"({"input":"same text"})");
  // Neither the task nor the third argument changes what is sent; the text goes out without any
  // prefix.
  EXPECT_EQ(bodies[0], bodies[1]);
}

TEST_F(FakeServer, CutAndResend) {
  const std::string too_large =
      R"j({"error":{"code":500,"message":"input (3000 tokens) is too large to process. increase the physical batch size (current batch size: 512)"}})j";
  // 400 times 5 characters gives 2000. By the reported 3000 tokens and batch of 512, the first cut
  // wants 2000 * 512 / 3000 * 0.9 = 307 characters, well under the 1000-byte limit of the reply
  // below, so the second request is accepted.
  std::string text;
  for (int i = 0; i < 400; ++i) text += "word ";
  ASSERT_TRUE(embedding_sidecar_ensure().has_value());

  // Accepted after the first cut.
  reply = [&](const std::string& body) -> LocalHttpResult {
    if (body.size() > 1000) return LocalHttpReply{500, "Internal Server Error", too_large};
    return LocalHttpReply{200, "OK", R"({"data":[{"embedding":[1]}]})"};
  };
  auto blob = embedding_sidecar_embed(text, "query", kEmbedPort);
  ASSERT_TRUE(blob.has_value());
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_LT(bodies[1].size(), bodies[0].size());

  // Rejected every time: four requests, then the last answer.
  bodies.clear();
  // The reply claims 3000 tokens however short the text has become, so every resend is cut to
  // about 15 percent of the one before.
  reply = [&](const std::string&) -> LocalHttpResult {
    return LocalHttpReply{500, "Internal Server Error", too_large};
  };
  auto failed = embedding_sidecar_embed(text, "query", kEmbedPort);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(bodies.size(), 4u);
  EXPECT_EQ(app_error_text(failed.error()),
            "embedding: embedding-server returned 500 Internal Server Error: " + too_large);

  // A one-character text is not cut.
  bodies.clear();
  // The cut of one character is empty, and an empty text is not sent, so the first refusal is
  // final.
  EXPECT_FALSE(embedding_sidecar_embed("x", "query", kEmbedPort).has_value());
  EXPECT_EQ(bodies.size(), 1u);

  // Another error is not cut either.
  bodies.clear();
  reply = [&](const std::string&) -> LocalHttpResult { return LocalHttpReply{401, "Unauthorized", "no"}; };
  auto unauthorized = embedding_sidecar_embed(text, "query", kEmbedPort);
  ASSERT_FALSE(unauthorized.has_value());
  EXPECT_EQ(app_error_text(unauthorized.error()), "embedding: embedding-server returned 401 Unauthorized: no");
  EXPECT_EQ(bodies.size(), 1u);
}

// The port is looked at once per server, and again after a failed
// connection; a port found not ours then takes no text.
TEST_F(FakeServer, EmbedRefusesWhenThePortIsNotOurs) {
  ASSERT_TRUE(embedding_sidecar_ensure().has_value());
  // Counts only the looks made after the start, since the counting hook goes in once the server is
  // already running.
  std::atomic<int> looks{0};
  EmbedHooks h = set_embed_hooks({});
  h.port_owned_by = [&](pid_t, uint16_t) {
    looks.fetch_add(1);
    return owned.load();
  };
  set_embed_hooks(h);
  ASSERT_TRUE(embedding_sidecar_embed("one", "query", kEmbedPort).has_value());
  ASSERT_TRUE(embedding_sidecar_embed("two", "query", kEmbedPort).has_value());
  EXPECT_EQ(looks.load(), 0) << "a server seen holding its port is not looked at per call";
  owned = false;
  // Withdraws the earlier finding that this child holds the port, so the next request has to look
  // again before it sends.
  kitchen_port_doubt(embed_kitchen(), embed_kitchen().owned_pid);
  // The two accepted texts are cleared away, so an empty list at the end proves that the third
  // never left.
  bodies.clear();
  auto r = embedding_sidecar_embed("secret text", "query", kEmbedPort);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(app_error_text(r.error()),
            "embedding: embedding request failed: port 49328 is held by a process other than the embedding server");
  EXPECT_EQ(looks.load(), 1);
  EXPECT_TRUE(bodies.empty()) << "nothing was sent";
}

TEST_F(FakeServer, TransportFailure) {
  ASSERT_TRUE(embedding_sidecar_ensure().has_value());
  // An error here means that no HTTP reply came at all, so there is no status to report and the
  // transport's own text is passed on.
  reply = [](const std::string&) -> LocalHttpResult { return std::unexpected(std::string("Timeout was reached")); };
  auto r = embedding_sidecar_embed("t", "query", kEmbedPort);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(app_error_text(r.error()), "embedding: embedding request failed: Timeout was reached");
}

TEST_F(FakeServer, StatusAndStop) {
  // Stopping is allowed when nothing runs. It returns the resulting status, with the port still
  // filled in and no model file.
  EmbeddingStatus down = stop_embedding_server();
  Json j = down;
  EXPECT_EQ(json_dump(j), R"({"running":false,"port":49328,"active_model_file":null})");
  ASSERT_TRUE(embedding_sidecar_ensure().has_value());
  Json up = embedding_status();
  EXPECT_EQ(json_dump(up), R"({"running":true,"port":49328,"active_model_file":"nomic-embed-text-v1.5.Q4_K_M.gguf"})");
  // After a real run, stopping gives exactly the status from before the start, so no model file
  // name is left behind.
  EXPECT_EQ(json_dump(Json(stop_embedding_server())), json_dump(j));
}

}  // namespace
