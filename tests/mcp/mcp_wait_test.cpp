// The loopback listener of a browser sign-in, driven with raw connections as
// a browser would make them, and the pending sign-ins that cancel, reopen
// and replace one another.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "cloud/mcp_browser.h"
#include "cloud/mcp_signin.h"

using namespace korvane;
using namespace std::chrono_literals;

namespace {

// Owns a listening socket on the loopback address. The kernel queues connections from listen() on,
// so a test may connect before the waiting thread has begun to accept. In the tests the future is
// declared after the listener and thus destroyed first, which joins the wait before the socket
// closes.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    // The address was bound with port 0, which lets the kernel pick a free one. getsockname reads
    // back which it was.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  // The caller owns the returned socket and must close it.
  int connect() const {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return c;
  }
  // One request, the whole answer.
  std::string ask(const std::string& request) const {
    int c = connect();
    ::send(c, request.data(), request.size(), MSG_NOSIGNAL);
    // Reads until the other end closes, so this returns only when the listener drops the
    // connection after its answer. A connection closed without an answer gives an empty string.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(c);
    return out;
  }
  int fd = -1;
  uint16_t port = 0;
};

// A smallest complete request. The empty line at the end marks the end of the headers.
std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Gives each way a wait can end its own text, so one comparison checks both the kind and its
// content. The error is read only for Failed.
std::string end_text(const CallbackWaitEnd& e) {
  switch (e.kind) {
    case CallbackWaitEnd::Code: return "code " + e.code;
    case CallbackWaitEnd::TimedOut: return "timed out";
    case CallbackWaitEnd::Cancelled: return "cancelled";
    case CallbackWaitEnd::Failed: return app_error_text(*e.error);
  }
  return "?";
}

// Takes the text of the first h2 heading: from <h2 class="t">Done.</h2> it returns Done. Searching
// for the closing bracket separately allows for attributes in the tag. An answer without a heading
// gives an empty string.
std::string title_of(const std::string& answer) {
  auto a = answer.find("<h2");
  auto b = answer.find('>', a);
  auto c = answer.find("</h2>", b);
  return a == std::string::npos ? "" : answer.substr(b + 1, c - b - 1);
}

}  // namespace

TEST(SigninListener, OnlyTheRightCallbackEndsTheWait) {
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> before;  // requests answered 404 first
    std::string last;
    std::string title;
    std::string end;
  };
  // STATE-x begins with the right state, so a comparison of the start alone would wrongly accept
  // it. In the last case both code and error are present, and the error wins.
  const Case cases[] = {
      {"icon, wrong state, no state, garbage, then the code",
       {get("/favicon.ico"), get("/callback?code=c&state=STATE-x"), get("/callback?code=c"), "\x01\x02 nonsense"},
       get("/callback?code=c1&state=STATE"), "Done.", "code c1"},
      {"declined", {}, get("/callback?state=STATE&error=access_denied"), "Not connected.", "mcp-signin-declined: declined in the browser"},
      {"server error", {}, get("/callback?state=STATE&error=server_error"), "Sign-in did not finish.",
       "mcp: authorization error: server_error"},
      {"empty code", {}, get("/callback?state=STATE&code="), "Sign-in did not finish.",
       "mcp: no authorization code in the callback"},
      {"error decides over code", {}, get("/callback?state=STATE&code=c&error=x"), "Sign-in did not finish.",
       "mcp: authorization error: x"},
  };
  for (const auto& c : cases) {
    Listener l;
    CancelSignal never;
    // The 60 s limit the whole wait, the 5 s a single connection. The wait runs on its own thread
    // because this one plays the browser.
    auto wait = std::async(std::launch::async, [&] { return oauth_callback_wait(l.fd, "STATE", 60s, never, 5s); });
    // Each 404 must leave the wait running, or the real callback that follows would find nobody to
    // answer it.
    for (const auto& r : c.before) EXPECT_EQ(l.ask(r), not_found) << c.name;
    EXPECT_EQ(title_of(l.ask(c.last)), c.title) << c.name;
    EXPECT_EQ(end_text(wait.get()), c.end) << c.name;
  }
}

TEST(SigninListener, SilentConnectionIsDroppedAndTheCallbackStillServed) {
  Listener l;
  CancelSignal never;
  // Here a connection gets just 300 ms, so the silent one is dropped long before the 60 s of the
  // whole wait are up.
  auto wait = std::async(std::launch::async, [&] { return oauth_callback_wait(l.fd, "S", 60s, never, 300ms); });
  // Connects and sends nothing. The read below blocks until the listener gives up on the
  // connection.
  int silent = l.connect();
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = ::read(silent, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(silent);
  EXPECT_EQ(got, "") << "closed without an answer";
  EXPECT_EQ(title_of(l.ask(get("/callback?code=k&state=S"))), "Done.");
  EXPECT_EQ(end_text(wait.get()), "code k");
}

TEST(SigninListener, TimerAndCancelEndTheWait) {
  Listener l;
  CancelSignal never;
  // Nothing connects and nothing cancels, so the 200 ms run out. The call can run on this thread
  // because it ends by itself.
  EXPECT_EQ(end_text(oauth_callback_wait(l.fd, "S", 200ms, never, 100ms)), "timed out");
  CancelSignal sig;
  auto wait = std::async(std::launch::async, [&] { return oauth_callback_wait(l.fd, "S", 60s, sig, 5s); });
  // This may come before or after the other thread has begun to wait. Both must end as cancelled,
  // since a completed signal stays completed.
  sig.complete();
  EXPECT_EQ(end_text(wait.get()), "cancelled");
}

TEST(PendingSignins, CancelReopenAndReplace) {
  const auto dir = std::filesystem::path(KORVANE_SOURCE_DIR) / "tests" / "mcp" / "fake-browser";
  const auto log = std::filesystem::temp_directory_path() / ("korvane-browser-" + std::to_string(getpid()));
  const auto mode = log.string() + ".mode";
  // In this mode the fake browser does not follow the page, so the addresses below are noted in
  // the log but not visited.
  std::ofstream(mode) << "none";
  setenv("PATH", (dir.string() + ":" + std::getenv("PATH")).c_str(), 1);
  setenv("KORVANE_FAKE_BROWSER_LOG", log.c_str(), 1);
  setenv("KORVANE_FAKE_BROWSER_MODE", mode.c_str(), 1);

  McpSigninWaits waits;
  EXPECT_FALSE(mcp_oauth_cancel(waits, "s1")) << "nothing pending";
  // The result holds false when there is no page to open, which is not an error.
  EXPECT_FALSE(*mcp_oauth_reopen(waits, "s1"));

  auto first = signin_wait_register(waits, "s1", "https://as.example/one");
  EXPECT_TRUE(*mcp_oauth_reopen(waits, "s1"));
  EXPECT_TRUE(mcp_oauth_cancel(waits, "s1"));
  // Cancel only completes the signal. The entry stays until the sign-in itself releases it, which
  // is why reopening still works below while a second cancel returns false.
  EXPECT_TRUE(first.cancelled->is_done());
  EXPECT_FALSE(mcp_oauth_cancel(waits, "s1")) << "a second cancel of the same sign-in";
  EXPECT_TRUE(*mcp_oauth_reopen(waits, "s1")) << "a cancelled sign-in not yet released still reopens";
  signin_wait_release(waits, first.guard);
  EXPECT_FALSE(*mcp_oauth_reopen(waits, "s1"));

  auto a = signin_wait_register(waits, "s2", "https://as.example/a");
  auto b = signin_wait_register(waits, "s2", "https://as.example/b");
  EXPECT_TRUE(a.cancelled->is_done()) << "the newer sign-in pushes the older one aside";
  EXPECT_FALSE(b.cancelled->is_done());
  // The guard stands for one registration, not for the server id. If release went by id, the
  // replaced sign-in would remove the newer one's entry as it ended.
  signin_wait_release(waits, a.guard);
  EXPECT_TRUE(*mcp_oauth_reopen(waits, "s2")) << "the older release leaves the newer entry";
  EXPECT_TRUE(mcp_oauth_cancel(waits, "s2"));
  EXPECT_TRUE(b.cancelled->is_done());
  signin_wait_release(waits, b.guard);

  ASSERT_TRUE(open_korvane_page("/a/b-c/d_e9"));
  ASSERT_TRUE(open_korvane_page("/" + std::string(64, 'x')));

  // The browser was asked for the pages, each address as one argument. The
  // launcher runs on its own, so wait for its notes rather than for a time.
  const std::vector<std::string> wanted = {"https://as.example/one\n", "https://as.example/b\n",
                                           std::string(kKorvaneSite) + "/a/b-c/d_e9\n",
                                           std::string(kKorvaneSite) + "/" + std::string(64, 'x') + "\n"};
  std::string all;
  // Reads the whole log anew each time. A log that does not exist yet reads as empty and simply
  // counts as not finished.
  auto has_all = [&] {
    std::ifstream in(log);
    all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    for (const auto& w : wanted) {
      if (all.find(w) == std::string::npos) return false;
    }
    return true;
  };
  // Polls for up to 1500 x 20 ms = 30 s and stops as soon as all addresses are there. The checks
  // after it then name any that is missing.
  for (int i = 0; i < 1500 && !has_all(); ++i) std::this_thread::sleep_for(20ms);
  for (const auto& w : wanted) EXPECT_NE(all.find(w), std::string::npos) << w;
  std::filesystem::remove(log);
  std::filesystem::remove(mode);
}
