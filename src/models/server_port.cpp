#include "models/server_port.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace korvane {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Where an IPv4 connection to 127.0.0.1 can land: 127.0.0.1 or 0.0.0.0.
bool v4_reaches_loopback(uint32_t addr_be) { return addr_be == htonl(INADDR_LOOPBACK) || addr_be == 0; }

// An IPv6 socket takes IPv4 connections when it is not IPv6-only and is bound
// to :: or to the IPv4-mapped form of an address above.
bool v6_reaches_loopback(const uint32_t a[4], bool v6only) {
  if (v6only) return false;
  if (a[0] != 0 || a[1] != 0) return false;
  if (a[2] == 0 && a[3] == 0) return true;
  return a[2] == htonl(0xFFFF) && v4_reaches_loopback(a[3]);
}

// The kernel's socket table over netlink: only the listeners, and only their
// few fields, so a look costs the same however many connections are open.
bool diag_listeners(int family, uint16_t port, std::vector<uint64_t>& out) {
  Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.fd < 0) return false;
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.r.sdiag_family = static_cast<uint8_t>(family);
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(m->id.idiag_sport) != port) continue;
      bool reaches;
      if (m->idiag_family == AF_INET) {
        reaches = v4_reaches_loopback(m->id.idiag_src[0]);
      } else {
        bool v6only = false;
        int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
        for (auto* a = reinterpret_cast<rtattr*>(m + 1); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
          if (a->rta_type == INET_DIAG_SKV6ONLY) v6only = *static_cast<uint8_t*>(RTA_DATA(a)) != 0;
        }
        reaches = v6_reaches_loopback(m->id.idiag_src, v6only);
      }
      if (reaches) out.push_back(m->idiag_inode);
    }
  }
}

// The same from /proc/net/tcp{,6}, where netlink is not to be had. It cannot
// tell an IPv6-only socket, so every listener on :: counts.
bool proc_listeners(uint16_t port, std::vector<uint64_t>& out) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    if (!f) return false;
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      if (!(in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) return false;
      if (st != "0A") continue;  // LISTEN
      auto colon = local.rfind(':');
      if (colon == std::string::npos || std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      // The address as the kernel's 32-bit words in hex, each in host order.
      std::string hex = local.substr(0, colon);
      uint32_t words[4] = {};
      size_t count = hex.size() / 8;
      for (size_t i = 0; i < count && i < 4; ++i) words[i] = std::strtoul(hex.substr(i * 8, 8).c_str(), nullptr, 16);
      bool reaches = count == 1 ? v4_reaches_loopback(words[0]) : v6_reaches_loopback(words, false);
      if (reaches) out.push_back(std::strtoull(inode.c_str(), nullptr, 10));
    }
  }
  return true;
}

std::optional<uint16_t> free_loopback_port() {
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return std::nullopt;
  return ntohs(a.sin_port);
}

}  // namespace

std::optional<std::vector<uint64_t>> loopback_listeners(uint16_t port) {
  std::vector<uint64_t> out;
  if (diag_listeners(AF_INET, port, out) && diag_listeners(AF_INET6, port, out)) return out;
  out.clear();
  if (proc_listeners(port, out)) return out;
  return std::nullopt;
}

bool port_listener_owned_by(pid_t pid, uint16_t port) {
  auto inodes = loopback_listeners(port);
  if (!inodes || inodes->empty()) return false;
  std::set<uint64_t> owned;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    char target[128];
    std::string link = dir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<size_t>(n));
    if (t.starts_with("socket:[") && t.ends_with("]"))
      owned.insert(std::strtoull(std::string(t.substr(8, t.size() - 9)).c_str(), nullptr, 10));
  }
  ::closedir(d);
  for (uint64_t i : *inodes) {
    if (!owned.contains(i)) return false;
  }
  return true;
}

uint16_t server_port_to_use(uint16_t fixed) {
  // Nothing listens where the connections arrive, and the server's own bind
  // will succeed: it binds with SO_REUSEADDR, as here, so the connections an
  // earlier server of the port left in TIME_WAIT do not keep it off its port.
  auto listeners = loopback_listeners(fixed);
  if (listeners && listeners->empty()) {
    Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int one = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(fixed);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s.fd >= 0 && ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fixed;
  }
  return free_loopback_port().value_or(fixed);
}

bool child_still_running(pid_t pid) {
  if (pid <= 0) return false;
  siginfo_t info{};
  // WNOWAIT: the kitchen reaps it, not this look.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

}  // namespace korvane
