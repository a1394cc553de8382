// The bridge's HTTP endpoint over a real loopback connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/card_bridge_http.h"
#include "agent_fixture.h"
#include "models/loopback_util.h"

namespace korvane::test {
namespace {

int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Everything the server writes until it closes the connection.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends the bytes; when end_after, says that nothing more comes, so that a
// connection the server keeps open ends after its answers.
std::string talk(uint16_t port, const std::string& bytes, bool end_after = true) {
  int fd = connect_to(port);
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (end_after) shutdown(fd, SHUT_WR);
  std::string out = read_to_end(fd);
  close(fd);
  return out;
}

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

const std::string k202 = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";
const std::string k400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
const std::string k404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
const std::string k405 = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
const std::string k408 = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n";
const std::string k413 = "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\n\r\n";
const std::string k431 = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n\r\n";

class BridgeHttpTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    auto& r = card_bridge_registry();
    r.read_timeout = std::chrono::milliseconds(300);
    auto p = card_bridge_listener_port(r);
    ASSERT_TRUE(p) << p.error();
    port = *p;
    auto t = card_bridge_register_task(r, "http-task", root, [](const BridgeEvent&) {}, [] { return false; });
    ASSERT_TRUE(t);
    token = *t;
  }
  void TearDown() override {
    card_bridge_release_token(card_bridge_registry(), token, "test over");
    AgentTest::TearDown();
  }
  uint16_t port = 0;
  std::string token;
};

TEST_F(BridgeHttpTest, FramingAndRoutingTable) {
  const std::string live = "/mcp/" + token;
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  const std::string next = post(live, note);  // a second request: answered only on a kept connection
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  };
  std::vector<Case> cases = {
      {"notification, query dropped", post(live + "?x=1", note), k202},
      {"two requests in one packet", post(live, note) + next, k202 + k202},
      {"initialize", post(live, R"({"id":1,"method":"initialize"})"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 144\r\n\r\n"
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"dirurar","version":"0.5.0"}}})"},
      {"GET to a live token, kept", "GET " + live + " HTTP/1.1\r\n\r\n" + next, k405 + k202},
      {"lower-case post, kept", "post " + live + " HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}" + next, k405 + k202},
      {"no body is not JSON, kept", "POST " + live + " HTTP/1.1\r\n\r\n" + next, k400 + k202},
      {"bare /mcp/", post("/mcp/", note), k404},
      {"further segment", post(live + "/x", note), k404},
      {"capital MCP", post("/MCP/" + token, note), k404},
      {"unknown token", "GET /mcp/nope HTTP/1.1\r\n\r\n", k404},
      {"no target", "POST\r\n\r\n", k400},
      {"negative length", "POST " + live + " HTTP/1.1\r\nContent-Length: -1\r\n\r\n" + next, k400},
      {"exponent length", "POST " + live + " HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", k400},
      {"empty length", "POST " + live + " HTTP/1.1\r\nContent-Length:\r\n\r\n", k400},
      {"plus sign, blanks, last line counts",
       "POST " + live + " HTTP/1.1\r\nContent-Length: 99\r\ncontent-length:  +2 \r\n\r\n{}", k202},
      {"body just too large", "POST " + live + " HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n", k413},
      {"expect continue in capitals", post(live, note, "Expect: 100-CONTINUE\r\n"),
       "HTTP/1.1 100 Continue\r\n\r\n" + k202},
      {"end of stream inside the body", "POST " + live + " HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}", k400},
      {"head too large", "POST " + live + " HTTP/1.1\r\nX: " + std::string(17000, 'a'), k431},
      {"body nested deeper than any parse accepts, kept",
       post(live, std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']')) + next, k400 + k202},
  };
  for (const auto& c : cases) EXPECT_EQ(talk(port, c.request), c.want) << c.name;
}

TEST_F(BridgeHttpTest, LargestBodyIsRead) {
  std::string body = std::string(R"({"pad":")") + std::string(kBridgeBodyMax - 10, 'a') + "\"}";
  ASSERT_EQ(body.size(), kBridgeBodyMax);
  EXPECT_EQ(talk(port, post("/mcp/" + token, body)), k202);
}

TEST_F(BridgeHttpTest, SlowAndIdleConnections) {
  // Nothing sent: closed without an answer once the read limit passes.
  EXPECT_EQ(talk(port, "", false), "");
  // Half a head, then silence.
  EXPECT_EQ(talk(port, "POST /mcp/" + token + " HTTP/1.1\r\nHost", false), k408);
  // Without a live token the request is answered right after its first line,
  // before the rest of the head arrives.
  EXPECT_EQ(talk(port, "POST /mcp/not-a-token HTTP/1.1\r\nHo", false), k404);
}

// A local process without a token cannot keep a connection by trickling a
// head: the whole head has one time limit.
TEST_F(BridgeHttpTest, TricklingHeadEndsAtTheHeadLimit) {
  int fd = connect_to(port);
  std::string line = "POST /mcp/" + token + " HTTP/1.1\r\n";
  send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string got;
  for (int i = 0; i < 40; ++i) {
    if (send(fd, "X: y\r\n", 6, MSG_NOSIGNAL) <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) break;
  }
  got = read_to_end(fd);
  close(fd);
  EXPECT_EQ(got, k408);
}

// Connections from another local user are closed before they count: however
// many such a user holds open, the task's own tool still gets in.
TEST_F(BridgeHttpTest, OtherUsersCannotTakeTheConnections) {
  // Our own connection is told apart as ours.
  LoopbackListener own;
  ASSERT_TRUE(own.ok);
  int cfd = connect_to(own.port);
  int afd = accept(own.fd, nullptr, nullptr);
  EXPECT_EQ(loopback_peer_uid(afd), PeerOwner::Self);
  close(afd);
  close(cfd);
  own.close();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    // As nobody: take more connections than the bridge has, and hold them.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    for (int i = 0; i < kBridgeConnections + 8; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
    }
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the other user could not connect";
  close(ready[0]);
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  EXPECT_EQ(talk(port, post("/mcp/" + token, note)), k202);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST_F(BridgeHttpTest, ReleasedTokenAnswers404) {
  card_bridge_release_token(card_bridge_registry(), token, "ended");
  EXPECT_EQ(talk(port, post("/mcp/" + token, "{}")), k404);
}

}  // namespace
}  // namespace korvane::test
