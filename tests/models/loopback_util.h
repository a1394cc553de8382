// Loopback sockets for the model tests: a listener on an ephemeral port, a
// port nothing listens on, whether a fixed port can be taken, and another
// program squatting a port.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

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

// A listener on a loopback address other than 127.0.0.1 ("127.0.0.2" or
// "::1"), at a given port; -1 when it cannot be had.
inline int listen_on_address(const char* addr, uint16_t port) {
  const bool v6 = std::string(addr).find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, addr, &a.sin6_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Another program on a loopback port (127.0.0.1): answers 200 to anything
// and keeps what it is sent.
struct Squatter {
  std::unique_ptr<LoopbackListener> sock;
  std::atomic<bool> done{false};
  std::string seen;
  std::thread th;
  bool listen_on(uint16_t port) {
    sock = std::make_unique<LoopbackListener>(8, port);
    if (!sock->ok) return false;
    th = std::thread([this, fd = sock->fd] {
      while (!done) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 200) == 1) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n > 0) seen.append(buf, static_cast<size_t>(n));
        }
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
    return true;
  }
  // What it was sent, once it no longer listens.
  std::string stop() {
    done = true;
    if (th.joinable()) th.join();
    sock.reset();
    return seen;
  }
  ~Squatter() { stop(); }
};

}  // namespace korvane::test
