// The client of the local chat server: one chat completion request over
// HTTP on 127.0.0.1 with the sidecar key, answered whole, streamed, or
// streamed piece by piece to a sink, and the records of its replies.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"

namespace korvane {

struct ChatMessage {
  std::string role;
  std::string content;
};
void to_json(Json& j, const ChatMessage& m);
bool read_record(const Json& j, ChatMessage& m, std::string& err);

struct LocalChatReply {
  std::string text;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
};
void to_json(Json& j, const LocalChatReply& r);

struct LocalCompletion {
  std::string text;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  bool truncated = false;
  bool stopped = false;
};
void to_json(Json& j, const LocalCompletion& c);

struct TokenChunk {
  uint32_t seq = 0;
  std::string text;
};
void to_json(Json& j, const TokenChunk& t);

// The per-call receiver of streamed pieces: numbers them from 0 and hands
// them on; a failed send is the sender's to drop.
class TokenSink {
 public:
  explicit TokenSink(std::function<void(const TokenChunk&)> send) : send_(std::move(send)) {}
  void push(const std::string& text) {
    if (send_) send_(TokenChunk{seq_, text});
    ++seq_;
  }
  uint32_t sent() const { return seq_; }

 private:
  std::function<void(const TokenChunk&)> send_;
  uint32_t seq_ = 0;
};

// The request body, keys in order: messages, temperature (shortest float),
// max_tokens, stream, cache_prompt, grammar (when given), return_progress (when true).
Json chat_request_body(const std::vector<ChatMessage>& messages, float temperature, uint32_t max_tokens, bool stream,
                       const std::optional<std::string>& grammar, bool return_progress);

// ---- reading a streamed reply
struct SseAccumulator {
  std::string line;  // bytes of the line not yet complete
  std::string text;
  std::optional<std::string> finish_reason;
  bool done = false;
};
// Keeps bytes until a line feed completes a line, so a character split
// across two pieces decodes whole; hands each non-empty content delta to sink.
void sse_feed(SseAccumulator& acc, std::string_view piece, const std::function<void(const std::string&)>& sink);

enum class StreamEnd { Finished, ClosedEarly, Stalled, Cancelled, Paused };
LocalCompletion local_completion_from_stream(const SseAccumulator& acc, StreamEnd end);

// The error of a failed chat request (PROMPT_TOO_LARGE for a context overflow).
AppError local_server_error(long status, const std::string& body);

// ---- cancelled completion ids
void cancel_local_completion(const std::string& id);
void cancel_set_remove(const std::string& id);
enum class StopCheck { GoOn, Paused, Cancelled };
StopCheck stream_stop_check(const std::atomic<bool>& paused, const std::string& cancel_id);

// ---- the three operations (blocking; run them on the runtime's workers)
// With server, the request is sent only if that child still runs once the
// connection stands (the program's own server, see kitchen_owned_port).
Result<LocalChatReply> local_chat_once(uint16_t port, const std::vector<ChatMessage>& messages,
                                       const std::optional<std::string>& grammar, float temperature,
                                       uint32_t max_tokens, pid_t server = 0);
Result<LocalChatReply> local_chat_stream(uint16_t port, const std::vector<ChatMessage>& messages,
                                         const std::optional<std::string>& grammar, float temperature,
                                         uint32_t max_tokens, uint64_t stall_secs, bool fail_on_truncation,
                                         pid_t server = 0);
// The panic stop and the cancel id are checked before every wait, also while
// the server is silent, so a stop never waits for the stall window.
Result<LocalCompletion> local_chat_stream_tokens(uint16_t port, const std::vector<ChatMessage>& messages,
                                                 float temperature, uint32_t max_tokens, uint64_t stall_secs,
                                                 TokenSink& sink, const std::atomic<bool>& paused,
                                                 const std::string& cancel_id, pid_t server = 0);

// ---- one whole exchange with another local server (the embedding server)
struct LocalHttpReply {
  int status = 0;
  std::string reason;  // the status line's phrase, e.g. "Internal Server Error"
  std::string body;
};
using LocalHttpResult = std::expected<LocalHttpReply, std::string>;  // error: transport failure text
// Starts the error text of an exchange that failed before anything was sent (no client could be made).
inline constexpr std::string_view kLocalHttpNoClient = "\x01no-client: ";
// A GET of http://127.0.0.1:<port><path>, or a JSON POST when body is given,
// with the bearer key when given, never through a proxy, limited to limit.
LocalHttpResult loopback_exchange(uint16_t port, std::string_view path, const std::string* body, const std::string* key,
                                  std::chrono::milliseconds limit, pid_t server = 0);

// Test hook: the one-shot limit (15 s) and the silence tick, shortened by tests.
void local_client_set_limits_for_tests(std::chrono::milliseconds once_limit, std::chrono::milliseconds stall_unit);

}  // namespace korvane
