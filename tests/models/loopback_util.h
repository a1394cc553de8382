// Loopback sockets for the model tests: a listener on an ephemeral port, a
// port nothing listens on, and whether a fixed port can be taken.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace korvane::test {

// Binds fd to 127.0.0.1 at port (0: one the kernel picks); false when taken.
inline bool bind_loopback(int fd, uint16_t port) {
  int one = 1;
  if (port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A socket on 127.0.0.1 with the given port, or one the kernel picked;
// listening unless backlog is 0.
struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
  bool ok = false;  // bound, and listening when asked
  explicit LoopbackListener(int backlog = 4, uint16_t fixed = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = bind_loopback(fd, fixed) && (backlog == 0 || ::listen(fd, backlog) == 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A loopback port just released: nothing listens on it.
inline uint16_t released_port() { return LoopbackListener(0).port; }

// Whether this process could bind the loopback port now.
inline bool port_free(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = bind_loopback(s, port);
  ::close(s);
  return ok;
}

}  // namespace korvane::test
