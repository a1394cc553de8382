// A scripted loopback stand-in for the local chat server, for the cases the
// real server cannot be made to show on demand (errors, stalls, cut streams,
// prose that ignores a grammar). It speaks HTTP/1.1 on an ephemeral port.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "models/loopback_util.h"

namespace korvane::test {

// Accepts connections on an ephemeral loopback port; for each request (read
// whole) runs the script with the connected socket.
class StandIn {
 public:
  explicit StandIn(std::function<void(int fd, const std::string& request)> script) : script_(std::move(script)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~StandIn() {
    stop_ = true;
    shutdown(listener_.fd, SHUT_RDWR);  // wakes the accept
    thread_.join();
  }
  uint16_t port() const { return listener_.port; }
  // The listening socket, for a child that stands for the server and so
  // holds it as the real server's child would.
  int listen_fd() const { return listener_.fd; }
  std::string last_request() {
    std::lock_guard lk(mu_);
    return last_;
  }

  static void send_all(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  static std::string head(int status, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra + "\r\n";
  }
  static std::string json_reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  // A streamed head without a length: the body ends when the socket closes.
  static std::string stream_head() { return head(200, "Content-Type: text/event-stream\r\nConnection: close\r\n"); }
  static std::string delta(const std::string& text, const char* finish = nullptr) {
    std::string fr = finish ? std::string("\"") + finish + "\"" : "null";
    return "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"},\"finish_reason\":" + fr + "}]}\n\n";
  }

 private:
  void serve() {
    while (!stop_) {
      int c = accept(listener_.fd, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      size_t need = std::string::npos;
      while (true) {
        auto end = req.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          auto cl = req.find("Content-Length: ");
          size_t len = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
          need = end + 4 + len;
        }
        if (need != std::string::npos && req.size() >= need) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        last_ = req;
      }
      script_(c, req);
      close(c);
    }
  }
  std::function<void(int, const std::string&)> script_;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string last_;
};

}  // namespace korvane::test
