// Our own DevTools-protocol client over the browser's inherited pipe
// (NUL-framed JSON on the child's descriptors 3 and 4): numbered requests
// with their own time-outs, answered by one pump thread per browser. There
// is deliberately no debugging port: any local process could drive the
// operator's signed-in chat accounts through it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/process.h"

namespace korvane {

// The largest message the client takes from the browser. A page can hand
// back any amount of data; a bigger answer fails its request with a text
// that contains kCdpTooLarge, and its bytes are read and dropped, never kept.
inline constexpr size_t kCdpMaxMessageBytes = 16u << 20;
inline constexpr const char* kCdpTooLarge = "the browser's answer is larger than the 16 MiB the client accepts";

struct CdpLaunch {
  std::string executable;
  std::string user_data_dir;
  int width = 1200;
  int height = 900;
  std::vector<std::string> args;  // extra switches, each "--name[=value]"
  std::chrono::milliseconds start_timeout{20000};
  std::chrono::milliseconds request_timeout{30000};
};

class CdpBrowser {
 public:
  ~CdpBrowser();  // ends the browser's process group
  CdpBrowser(const CdpBrowser&) = delete;
  CdpBrowser& operator=(const CdpBrowser&) = delete;

  // Starts the browser and waits until it answers over the pipe.
  static std::expected<std::shared_ptr<CdpBrowser>, std::string> launch(const CdpLaunch& cfg);

  // One request; session empty for the browser itself. Fails with a text on
  // a protocol error, a time-out (timeout zero: the client's default) or a
  // browser that went away (pending requests fail at once). written, when
  // given, tells whether the whole request reached the browser's pipe: a
  // request that was written but not answered may still have taken effect.
  std::expected<Json, std::string> call(const std::string& method, Json params, const std::string& session = {},
                                        std::chrono::milliseconds timeout = {}, bool* written = nullptr);
  bool alive() const;
  pid_t pid() const { return proc_.pid(); }
  std::chrono::milliseconds request_timeout() const { return request_timeout_; }

 private:
  CdpBrowser() = default;
  void pump();
  void fail_all(const std::string& why);
  void answer_too_large(std::string_view frame_head);

  ChildProcess proc_;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::chrono::milliseconds request_timeout_{30000};
  std::thread pump_;
  std::mutex write_mu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_id_ = 1;
  std::map<int64_t, std::optional<Json>> pending_;
  bool dead_ = false;
  std::string dead_why_;
};

// A tab attached over a flattened session.
struct CdpPage {
  std::shared_ptr<CdpBrowser> browser;
  std::string target_id;
  std::string session_id;

  // Opens a new tab at url and attaches to it.
  static std::expected<CdpPage, std::string> open(const std::shared_ptr<CdpBrowser>& b, const std::string& url);
  std::expected<Json, std::string> call(const std::string& method, Json params = Json::object(),
                                        std::chrono::milliseconds timeout = {}, bool* written = nullptr) const;
  // Runtime.evaluate with the value returned by value (promises awaited):
  // the value (null when the expression gave undefined), or a failure text,
  // including the page's exception.
  std::expected<Json, std::string> evaluate(const std::string& expression,
                                            std::chrono::milliseconds timeout = {}) const;
  std::expected<void, std::string> navigate(const std::string& url) const;
  std::expected<void, std::string> insert_text(const std::string& text) const;
  // One key event carrying only type, key, code, virtual key code and
  // modifiers; written as for call().
  std::expected<void, std::string> key_event(const char* type, const char* key, const char* code, int vk,
                                             int modifiers, bool* written = nullptr) const;
  // The browser window of this tab moved to (x, y) at width × height.
  std::expected<void, std::string> set_window_bounds(int x, int y, int width, int height) const;
  std::expected<void, std::string> bring_to_front() const;
};

}  // namespace korvane
