/*
 * Answers HTTP requests on a loopback socket from files held in memory, with scripted misbehaviour
 * for single requests. One thread accepts and gives each connection a thread of its own, which
 * reads the request head, records it, takes the next step scripted for its path and sends the
 * answer. Files, scripts, recorded requests and the release counter are shared under one mutex. A
 * condition variable wakes stalled answers, and a pipe wakes the accepting thread at shutdown.
 */
#include "support/range_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace korvane::test {

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a client that hung up into
// a false result instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

RangeServer::RangeServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
  a.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("range server: cannot listen on loopback");
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("range server: pipe");
  // Started last, since the loop uses the listening socket and the wake pipe at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: the flag and the notify free stalled answers, the byte in the pipe ends the
// accept loop, and only once that thread is joined can conns_ no longer grow while it is walked.
RangeServer::~RangeServer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  acceptor_.join();
  for (auto& t : conns_) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string RangeServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RangeServer::add_file(const std::string& path, std::string body) {
  std::lock_guard lk(mu_);
  files_[path] = std::move(body);
}

void RangeServer::script(const std::string& path, std::vector<Step> steps) {
  std::lock_guard lk(mu_);
  auto& q = scripts_[path];
  for (auto& s : steps) q.push_back(s);
}

std::vector<RangeServer::Request> RangeServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void RangeServer::release_stalls() {
  {
    std::lock_guard lk(mu_);
    // A counter rather than a flag: each stalled answer waits for a change from the value it saw,
    // so one release frees those waiting now and later stalls still hold.
    ++release_gen_;
  }
  cv_.notify_all();
}

void RangeServer::accept_loop() {
  while (true) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    conns_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void RangeServer::serve(int fd) {
  // A client that sends nothing for five seconds makes recv fail, so its thread ends and can be
  // joined.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  Request req;
  {
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // Each pass takes the text between two line ends, starting from the one that closes the
    // request line. Two line ends in a row mark the blank line after the headers.
    size_t at = head.find("\r\n");
    while (at != std::string::npos) {
      size_t next = head.find("\r\n", at + 2);
      if (next == std::string::npos || next == at + 2) break;
      std::string line = head.substr(at + 2, next - at - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "range") req.range = value;
        if (name == "user-agent") req.user_agent = value;
      }
      at = next;
    }
  }
  Step step;
  std::string body;
  bool known = false;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    auto f = files_.find(req.path);
    if (f != files_.end()) {
      known = true;
      body = f->second;
    }
    auto s = scripts_.find(req.path);
    // The step is used up here even when the path has no file and the answer will be 404.
    if (s != scripts_.end() && !s->second.empty()) {
      step = s->second.front();
      s->second.pop_front();
    }
  }
  auto answer_status = [&](int status, const std::string& extra) {
    std::string text = "status " + std::to_string(status) + "\n";
    std::string h = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(text.size()) +
                    "\r\n" + extra + "Connection: close\r\n\r\n" + text;
    send_all(fd, h.data(), h.size());
  };
  if (!known) return answer_status(404, "");
  if (step.status != 0) {
    return answer_status(step.status,
                         step.status == 416 ? "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n" : "");
  }
  size_t from = 0;
  int status = 200;
  std::string extra;
  if (!req.range.empty() && !step.ignore_range) {
    // Only the form the driver sends: "bytes=N-".
    from = std::stoull(req.range.substr(req.range.find('=') + 1));
    // For a 10-byte file, "bytes=4-" gives "bytes 4-9/10" with a length of 6, while "bytes=10-" is
    // past the end and gets 416.
    if (from >= body.size()) {
      return answer_status(416, "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n");
    }
    status = 206;
    extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
            std::to_string(body.size()) + "\r\n";
  }
  std::string h = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Partial Content") +
                  "\r\nContent-Length: " + std::to_string(body.size() - from) + "\r\n" + extra +
                  "Connection: close\r\n\r\n";
  if (!send_all(fd, h.data(), h.size())) return;
  // cut_after counts from the start of the range, and the header has already promised the full
  // rest. With 100 bytes, a range from 40 and a cut after 20, the header says 60 but sending stops
  // at byte 60, after 20. Comparing before adding keeps the default SIZE_MAX from overflowing.
  size_t end = body.size() - from > step.cut_after ? from + step.cut_after : body.size();
  size_t piece = step.piece ? step.piece : end - from;
  for (size_t at = from; at < end; at += piece) {
    size_t n = std::min(piece, end - at);
    if (!send_all(fd, body.data() + at, n)) return;
    if (step.piece_pause_ms > 0 && at + n < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step.piece_pause_ms));
    }
  }
  if (step.stall) {
    std::unique_lock lk(mu_);
    // Read under the lock when the stall begins, so a release made earlier does not count for this
    // answer.
    uint64_t gen = release_gen_;
    cv_.wait(lk, [&] { return stopping_ || release_gen_ != gen; });
  }
}

}  // namespace korvane::test
