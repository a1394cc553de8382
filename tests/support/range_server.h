// A loopback HTTP/1.1 file server for download tests: it honours
// "Range: bytes=N-" (206, or 416 past the end) and can be told, request by
// request, to answer another status, cut the body short, stall, trickle, or
// ignore the range. Every connection is closed after its answer.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {

class RangeServer {
 public:
  struct Step {
    int status = 0;                  // not 0: answer this status with a short body
    size_t cut_after = SIZE_MAX;     // body bytes sent before the connection ends
    bool stall = false;              // after cut_after bytes, hold the connection until released
    bool ignore_range = false;       // answer 200 with the whole file even to a range
    size_t piece = 0;                // not 0: send the body in pieces of this size…
    int piece_pause_ms = 0;          // …with this pause between them
  };
  struct Request {
    std::string path;
    std::string range;       // the Range header, empty when absent
    std::string user_agent;  // the User-Agent header
  };

  RangeServer();
  ~RangeServer();
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  void add_file(const std::string& path, std::string body);
  // The next requests for path take these steps in order; later ones are served plainly.
  void script(const std::string& path, std::vector<Step> steps);
  std::vector<Request> requests() const;
  // Lets every stalled answer end (the connection then closes).
  void release_stalls();

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t release_gen_ = 0;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::deque<Step>> scripts_;
  std::vector<Request> requests_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

}  // namespace korvane::test
