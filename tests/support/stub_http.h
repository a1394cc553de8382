// A loopback HTTP/1.1 server for tests that stand in for a remote peer: each
// request (method, target, headers, body) goes to a handler that answers a
// status, headers and a body, optionally after a delay. Every connection is
// closed after its answer; requests are recorded in arrival order.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::test {

struct StubRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case; repeats joined with ", "
  std::vector<std::pair<std::string, std::string>> header_list;  // as sent, in order
  std::string body;
  std::string path() const { return target.substr(0, target.find('?')); }
  std::string query() const {
    auto q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
  }
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

struct StubResponse {
  StubResponse() = default;
  StubResponse(int st, std::vector<std::pair<std::string, std::string>> hs, std::string b,
               std::chrono::milliseconds d = std::chrono::milliseconds(0))
      : status(st), headers(std::move(hs)), body(std::move(b)), delay(d) {}

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  // A long body without building it: after `body`, `chunk` is sent `repeat`
  // times, `gap` apart (a body that drips). The length is declared unless
  // `close_delimited`, when the end of the connection ends the body. The
  // sending stops early once the reader has hung up.
  std::string chunk;
  size_t repeat = 0;
  std::chrono::milliseconds gap{0};
  bool close_delimited = false;
  static StubResponse json(int status, std::string body) {
    return StubResponse{status, {{"Content-Type", "application/json"}}, std::move(body), {}};
  }
};

class StubHttpServer {
 public:
  using Handler = std::function<StubResponse(const StubRequest&)>;
  explicit StubHttpServer(Handler h);
  ~StubHttpServer();
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<StubRequest> requests() const;
  size_t count(const std::string& path) const;  // requests for this path
  void clear();

 private:
  void accept_loop();
  void serve(int fd);
  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<StubRequest> requests_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

// The reason phrase of a status for the answer line.
std::string stub_reason(int status);
// %XX and "+" decoding of one form value.
std::string form_decode(const std::string& s);
// The form fields of an application/x-www-form-urlencoded text, in order.
std::vector<std::pair<std::string, std::string>> form_fields(const std::string& s);
std::string form_field(const std::string& s, const std::string& name);

// A loopback port where nothing listens: a connection is refused at once.
uint16_t closed_loopback_port();

}  // namespace korvane::test
