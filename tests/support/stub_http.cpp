/*
 * Serves HTTP on loopback with answers made by a handler function the test supplies, and offers
 * helpers for reading form-encoded text. An accepting thread starts one thread per connection,
 * which reads a whole request, records it, calls the handler and writes the response, optionally
 * delayed or in repeated chunks. The mutex guards the recorded requests and the list of threads,
 * while a stop flag cuts the waits and loops short at destruction.
 */
#include "support/stub_http.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace korvane::test {

StubHttpServer::StubHttpServer(Handler h) : handler_(std::move(h)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left at zero, so the kernel chooses a free one and getsockname below tells which.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ::listen(listen_fd_, 64);
  acceptor_ = std::thread([this] { accept_loop(); });
}

StubHttpServer::~StubHttpServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // The threads are moved out under the lock but joined without it: serve takes the same mutex to
  // record its request, so joining while holding it could deadlock.
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

void StubHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit brings the loop back to check the stop flag even when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void StubHttpServer::serve(int fd) {
  std::string in;
  char buf[8192];
  size_t head_end = std::string::npos;
  size_t want = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Five seconds without data end the reading. If the head is complete by then, the request is
    // still handled with whatever part of the body arrived.
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos) {
      head_end = in.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      auto lower = in.substr(0, head_end);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // The line end in the pattern ties the match to the start of a header, so a name that merely
      // ends in content-length does not match. The pattern is 17 characters long, which puts the
      // number right after it.
      auto cl = lower.find("\r\ncontent-length:");
      if (cl != std::string::npos) want = std::stoul(lower.substr(cl + 17));
    }
    // The 4 is the blank-line marker between head and body. Without a Content-Length, want stays 0
    // and the request is complete as soon as the head is.
    if (in.size() >= head_end + 4 + want) break;
  }
  if (head_end == std::string::npos) {
    ::close(fd);
    return;
  }
  StubRequest r;
  std::string head = in.substr(0, head_end);
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  // Splitting at the first and last space turns "GET /a?b=1 HTTP/1.1" into method GET and target
  // "/a?b=1".
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // The head was cut before its closing blank line, so the last header has no line end of its
    // own.
    if (e == std::string::npos) e = head.size();
    std::string h = head.substr(pos, e - pos);
    auto c = h.find(':');
    if (c != std::string::npos) {
      std::string name = h.substr(0, c), value = h.substr(c + 1);
      value.erase(0, value.find_first_not_of(' '));
      // The list keeps names as sent, in order and with repeats. The map below uses lower-case
      // names and joins repeats, so values "a" and "b" become "a, b".
      r.header_list.push_back({name, value});
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      auto& slot = r.headers[name];
      slot = slot.empty() ? value : slot + ", " + value;
    }
    pos = e + 2;
  }
  r.body = in.substr(head_end + 4, want);
  {
    std::lock_guard lk(mu_);
    requests_.push_back(r);
  }
  // Called without the lock, so a handler may itself ask for requests() or count(), and will find
  // the current request included. Handlers for different connections can run at the same time.
  StubResponse resp = handler_(r);
  if (resp.delay.count() > 0) {
    auto until = std::chrono::steady_clock::now() + resp.delay;
    while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + stub_reason(resp.status) + "\r\n";
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  // The length covers the body and all repeats: a body of 10 with a chunk of 4 repeated 3 times
  // gives 22. A close-delimited answer leaves it out, and the client reads until the connection
  // ends.
  if (!resp.close_delimited) {
    out += "Content-Length: " + std::to_string(resp.body.size() + resp.chunk.size() * resp.repeat) + "\r\n";
  }
  out += "Connection: close\r\n\r\n" + resp.body;
  auto send_all = [&](const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  };
  bool open = send_all(out);
  // Stops early when the client is gone or the server is being destroyed, in which case fewer
  // bytes arrive than the length announced.
  for (size_t i = 0; open && i < resp.repeat && !stopping_; ++i) {
    if (resp.gap.count() > 0) std::this_thread::sleep_for(resp.gap);
    open = send_all(resp.chunk);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

std::vector<StubRequest> StubHttpServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t StubHttpServer::count(const std::string& path) const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                           [&](const StubRequest& r) { return r.path() == path; }));
}

void StubHttpServer::clear() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

std::string stub_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// '+' becomes a space and "%41" becomes 'A'. A '%' without two hex digits after it is kept as it
// stands.
std::string form_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_fields(const std::string& s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t amp = s.find('&', pos);
    if (amp == std::string::npos) amp = s.size();
    std::string piece = s.substr(pos, amp - pos);
    auto eq = piece.find('=');
    // Decoded only after the split, so "a=1%262" is one field with the value "1&2". Pieces without
    // '=' are dropped.
    if (eq != std::string::npos) out.push_back({form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1))});
    pos = amp + 1;
  }
  return out;
}

// The first field of that name wins; a missing field and an empty one both give an empty string.
std::string form_field(const std::string& s, const std::string& name) {
  for (const auto& [k, v] : form_fields(s)) {
    if (k == name) return v;
  }
  return "";
}

// Binding finds a free port, and the socket is closed without ever listening. A connection there
// is refused as long as nothing else takes the port meanwhile.
uint16_t closed_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace korvane::test
