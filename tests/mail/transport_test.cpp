// Reading big mail over a slow link. The byte pipe's progress rule, against a
// loopback stand-in for a mail server that sends at a chosen pace: a slow but
// steady server is read to the end however long that takes, one that
// trickles or stops is cut off. And the whole texts of a read are fetched in
// bounded pages.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "mail/listing.h"
#include "mail/transport.h"

using namespace korvane;

namespace {

// Accepts one connection and sends `total` bytes in chunks of `chunk`, one
// chunk every `every`, then closes it, or with `hold` keeps it open, silent,
// until the client closes it.
class PacedServer {
 public:
  PacedServer(size_t total, size_t chunk, std::chrono::milliseconds every, bool hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([=, this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string piece(chunk, 'x');
      for (size_t sent = 0; sent < total; sent += chunk) {
        if (::send(c, piece.data(), std::min(chunk, total - sent), MSG_NOSIGNAL) < 0) break;
        std::this_thread::sleep_for(every);
      }
      char b;
      if (hold) (void)::recv(c, &b, 1, 0);
      ::close(c);
    });
  }
  ~PacedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace

TEST(MailTransportProgress, SlowServersAreReadTrickledOrStoppedOnesCutOff) {
  using std::chrono::milliseconds;
  // A 1 s window that must carry 1 KiB; the read time-out is far away, so
  // only the progress rule can end a read.
  MailNetOptions net("", 5000, 60000, 1000, 1024);
  struct Case {
    const char* name;
    size_t total, chunk;
    milliseconds every;
    bool hold, cut_off;
  } cases[] = {
      {"steady 50 kB/s for well over a window", 128 * 1024, 1024, milliseconds(20), false, false},
      {"one byte every 100 ms", 40, 1, milliseconds(100), false, true},
      {"stops sending and holds the connection", 8 * 1024, 1024, milliseconds(0), true, true},
  };
  for (const auto& c : cases) {
    PacedServer server(c.total, c.chunk, c.every, c.hold);
    auto t = MailTransport::connect("127.0.0.1", server.port(), net);
    ASSERT_TRUE(t) << c.name;
    size_t got = 0;
    char buf[4096];
    ssize_t r;
    while ((r = (*t)->read_some(buf, sizeof buf)) > 0) got += static_cast<size_t>(r);
    if (c.cut_off) {
      EXPECT_LT(r, 0) << c.name;
      EXPECT_TRUE((*t)->timed_out()) << c.name;
    } else {
      EXPECT_EQ(r, 0) << c.name;
      EXPECT_FALSE((*t)->timed_out()) << c.name;
      EXPECT_EQ(got, c.total) << c.name;
    }
  }
}

TEST(MailReadPaging, WholeTextsAreFetchedInBoundedPages) {
  auto metas = [](std::vector<uint32_t> sizes) {
    std::vector<MailMeta> out;
    uint32_t uid = 1;
    for (uint32_t s : sizes) {
      MailMeta m;
      m.uid = uid++;
      m.size_bytes = s;
      out.push_back(m);
    }
    return out;
  };
  const uint32_t mb = 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<uint32_t> sizes;
    std::vector<std::vector<uint32_t>> pages;
  } cases[] = {
      {"small mail in one page", {10, 20, 30}, {{1, 2, 3}}},
      {"big mail two to a page", {2 * mb - 1, 2 * mb - 1, 2 * mb - 1}, {{1, 2}, {3}}},
      {"over the budget: not fetched", {3 * mb, 10, 2 * mb + 1}, {{2}}},
      {"size not reported counts as 0", {0, 2 * mb, 0, 2 * mb, 0}, {{1, 2, 3, 4, 5}}},
      {"nothing to fetch", {3 * mb}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_fetch_pages(metas(c.sizes)), c.pages) << c.name;
}
