#include "models/local_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "common/plain_text.h"
#include "common/utf8.h"
#include "models/kitchen.h"
#include "models/local_server.h"
#include "models/prompt_text.h"
#include "models/server_port.h"

namespace korvane {

namespace {

using Clock = std::chrono::steady_clock;

// Atomic because local_client_set_limits_for_tests may store a new value while a request on
// another thread loads it.
std::atomic<int64_t> g_once_limit_ms{15000};
// The length of one stall "second". With 1000 a stall of 30 means 30,000 ms; a test that sets 10
// turns the same stall into 300 ms.
std::atomic<int64_t> g_stall_unit_ms{1000};

// What a local server may hand back. A whole chat answer is its text and a
// few counters; a health or embedding answer is tens of kilobytes; an error
// is a line or two. Anything longer is refused without keeping it.
constexpr size_t kChatAnswerMaxBytes = size_t{16} << 20;
constexpr size_t kExchangeMaxBytes = size_t{8} << 20;
constexpr size_t kErrorBodyMaxBytes = size_t{64} << 10;
// A streamed answer: one event line, and the text the pieces add up to.
constexpr size_t kStreamLineMaxBytes = size_t{1} << 20;
constexpr size_t kStreamTextMaxBytes = size_t{16} << 20;

constexpr const char* kServerGoneText = "the local server had stopped when the connection was made (nothing was sent)";

// The shift prints whole MiB: 16 << 20 gives "16 MiB". A cap under 1 MiB would print as 0, so this
// text suits the two answer caps but not the 64 KiB error cap.
std::string too_large_text(size_t cap) {
  return "the answer is larger than " + std::to_string(cap >> 20) + " MiB (reading stopped there)";
}

// One HTTP exchange with a local server on 127.0.0.1, driven whole or step
// by step. Never through a proxy, whatever the environment says: the key and
// the texts stay on this computer. Plain http only.
struct Transfer {
  CURL* h = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  // The request body, not the answer. libcurl keeps a pointer into it, so it must stay unchanged
  // until the transfer is over.
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  long status = 0;
  std::string reason;  // the status line's phrase
  // Set at the blank line that ends a final answer's headers. Callers use it to tell a failure
  // before any answer from one while the body was being read.
  bool head_done = false;
  std::deque<std::string> pieces;
  size_t received = 0;   // body bytes so far
  size_t whole_cap = 0;  // the most a whole answer may hold (0: streamed, read piece by piece)
  bool too_large = false;
  pid_t server = 0;         // the child the request is for (0: the caller vouches for the port)
  bool server_gone = false; // it had ended when the connection was made: nothing was sent

  // Not copyable, because libcurl holds raw pointers to this object and to its buffers. open puts
  // it on the heap so that its address stays the same when the unique_ptr moves.
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
    // the header list goes last because the easy handle refers to it without a copy. Destroying a
    // Transfer midway is also how a stopped stream drops its connection.
    if (multi && h) curl_multi_remove_handle(multi, h);
    if (h) curl_easy_cleanup(h);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }

  // A GET of the path; nothing when no client could be made.
  static std::unique_ptr<Transfer> open(uint16_t port, std::string_view path) {
    static std::once_flag curl_once;
    // Global setup must run once before the first handle exists, even when several workers open
    // their first transfer together.
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto t = std::make_unique<Transfer>();
    t->h = curl_easy_init();
    if (!t->h) return nullptr;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
    curl_easy_setopt(t->h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(t->h, CURLOPT_PROXY, "");
    curl_easy_setopt(t->h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(t->h, CURLOPT_PROTOCOLS_STR, "http");
    // Keeps libcurl from using signals for its timeouts, which would not suit calls made on worker
    // threads.
    curl_easy_setopt(t->h, CURLOPT_NOSIGNAL, 1L);
    // libcurl writes its detailed message here when a transfer fails; cause falls back to the
    // generic text when it stays empty.
    curl_easy_setopt(t->h, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(t->h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(t->h, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(t->h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(t->h, CURLOPT_WRITEDATA, t.get());
    return t;
  }
  void add_header(const std::string& line) {
    // The append returns the list's head, which changes from null on the first call, so the option
    // is set again after each one.
    headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  }
  void authorize(const std::string& key) { add_header("Authorization: Bearer " + key); }
  // Turns the exchange into a POST of the JSON text.
  void post_json(std::string json) {
    body = std::move(json);
    add_header("Content-Type: application/json");
    add_header("Expect:");  // no 100-continue round trip for long texts
    // POSTFIELDS does not copy the data, which is why the text was moved into the member first.
    // The explicit size below spares libcurl from measuring it as a C string.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // Nothing is sent unless the child still runs once the connection stands:
  // while it runs it holds the port, so the connection reached it and no
  // program that took the port after it ended.
  void only_to(pid_t child) {
    // With no child given, no check is installed and the request goes to whatever listens on the
    // port.
    if (child <= 0) return;
    server = child;
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
  }
  // libcurl calls this after the connection is made and before the request is written. Aborting
  // here makes the transfer fail, and server_gone lets cause and loopback_exchange report the real
  // reason instead of a generic abort.
  static int on_connected(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    if (child_still_running(t->server)) return CURL_PREREQFUNC_OK;
    t->server_gone = true;
    return CURL_PREREQFUNC_ABORT;
  }
  // Bounds the exchange from connection to last body byte. Streamed requests don't call it, since
  // a long answer that keeps coming is legitimate; run_stream limits silence instead.
  void limit(std::chrono::milliseconds whole) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(whole.count()));
  }

  std::string cause(CURLcode rc) const {
    if (server_gone) return kServerGoneText;
    return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  }
  bool success() const { return status >= 200 && status <= 299; }
  // The body in one buffer; each piece is freed once copied, so the body is
  // held about once, not twice.
  std::string take_raw() {
    // A single piece is moved out, so the common short answer is not copied.
    if (pieces.size() == 1) {
      std::string one = std::move(pieces.front());
      pieces.clear();
      return one;
    }
    std::string all;
    size_t total = 0;
    for (const auto& p : pieces) total += p.size();
    all.reserve(total);
    while (!pieces.empty()) {
      all += pieces.front();
      pieces.pop_front();
    }
    return all;
  }
  // Text for the JSON parser or an error message: bytes that are not valid UTF-8 are repaired
  // first. take_raw gives the bytes as they came.
  std::string take_body() {
    std::string raw = take_raw();
    return utf8_valid(raw) ? raw : utf8_repair(raw);
  }

  // libcurl hands over one header line per call. Only status lines and the closing blank line
  // matter here; the full length is returned in each case, because any other value would end the
  // transfer.
  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 500 Internal Server Error\r\n": the code, and the phrase after it.
      auto sp = line.find(' ');
      // For "HTTP/1.1 500 Internal Server Error" the first space is at 8, so the code is read from
      // 9 to 11; the second space is at 12 and the phrase starts at 13. A line without a phrase
      // leaves reason empty.
      if (sp != std::string_view::npos) t->status = std::atol(std::string(line.substr(sp + 1, 3)).c_str());
      auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
      t->reason.clear();
      if (sp2 != std::string_view::npos) t->reason = std::string(line.substr(sp2 + 1));
      while (!t->reason.empty() && (t->reason.back() == '\r' || t->reason.back() == '\n')) t->reason.pop_back();
    } else if (line == "\r\n" || line == "\n") {
      if (t->status >= 200) t->head_done = true;  // not after a 100 Continue
    }
    return size * n;
  }
  // Queues body bytes as pieces and enforces the cap, which depends on the status already read by
  // on_header. A cap of 0, used for a successful stream, means no limit here; run_stream checks
  // the line and text sizes instead.
  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * n;
    // An error answer is only ever quoted; a streamed one is consumed as it comes.
    const size_t cap = t->success() ? t->whole_cap : kErrorBodyMaxBytes;
    // Written as a subtraction so that the sum cannot overflow. With a cap of 65,536, 60,000 bytes
    // received and 10,000 arriving, 5,536 are kept and the transfer ends.
    if (cap && len > cap - std::min(cap, t->received)) {
      // What fits is kept (an error is quoted up to the cap); the transfer ends.
      const size_t room = cap - std::min(cap, t->received);
      if (room) t->pieces.emplace_back(data, room);
      t->received += room;
      t->too_large = true;
      // Returning less than was offered makes libcurl fail the transfer with a write error, so
      // callers look at too_large before they trust the result code.
      return 0;
    }
    t->received += len;
    t->pieces.emplace_back(data, len);
    return len;
  }
};

AppError client_error(const std::string& cause) {
  return AppError::local_model("Korvane couldn't get ready to reach your private AI. Close the app and open it again (" +
                               cause + ")");
}

constexpr const char* kNoClientText = "the HTTP client could not be created";

// Steps 1 to 4 of every chat request: URL, last use, client, key.
Result<std::unique_ptr<Transfer>> prepare(uint16_t port, const Json& body, bool whole_limit, pid_t server) {
  kitchen_touch(chat_kitchen());
  auto t = Transfer::open(port, "/v1/chat/completions");
  if (!t) return fail(client_error(kNoClientText));
  // Must come before the transfer starts, so that the key and the messages are withheld if the
  // child has ended.
  t->only_to(server);
  const auto& key = sidecar_key();
  if (!key) return fail(AppError::kitchen(kNoSidecarKeyText));
  t->authorize(*key);
  t->post_json(json_dump(body));
  // Only a whole reply gets the time limit and the answer cap; a stream leaves whole_cap at 0.
  if (whole_limit) {
    t->limit(std::chrono::milliseconds(g_once_limit_ms.load()));
    t->whole_cap = kChatAnswerMaxBytes;
  }
  return t;
}

// ---- one-shot reply records

bool read_int(const Json& o, const char* key, int64_t& out, std::string& err) {
  auto it = o.find(key);
  if (it == o.end()) {
    err = std::string("missing field `") + key + "`";
    return false;
  }
  // A number with a fraction part is refused too: 12 is accepted, 12.0 is not.
  if (!it->is_number_integer()) {
    err = json_unexpected(*it, "i64");
    return false;
  }
  out = it->get<int64_t>();
  return true;
}

// ChatCompletionResponse {choices: [{message: {role, content|null}}], usage?: {prompt_tokens, completion_tokens}}:
// the first choice's content (absent when null) and the token counts.
bool read_completion_response(const Json& j, std::optional<std::optional<std::string>>& first, int64_t& prompt,
                              int64_t& completion, std::string& err) {
  // The outer optional of first says whether there was a choice, the inner one whether its content
  // was text. An empty choices array leaves the outer one empty; {"content": null} sets it with
  // nothing inside.
  if (!j.is_object()) {
    err = json_unexpected(j, "struct ChatCompletionResponse");
    return false;
  }
  auto ch = j.find("choices");
  if (ch == j.end()) {
    err = "missing field `choices`";
    return false;
  }
  if (!ch->is_array()) {
    err = json_unexpected(*ch, "a sequence");
    return false;
  }
  // Every choice is checked, though only the first is used, so a malformed second choice fails the
  // whole answer.
  for (const auto& c : *ch) {
    if (!c.is_object()) {
      err = json_unexpected(c, "struct ChatCompletionChoice");
      return false;
    }
    auto m = c.find("message");
    if (m == c.end()) {
      err = "missing field `message`";
      return false;
    }
    if (!m->is_object()) {
      err = json_unexpected(*m, "struct ChatMessage");
      return false;
    }
    auto role = m->find("role");
    if (role == m->end() || !role->is_string()) {
      err = role == m->end() ? "missing field `role`" : json_unexpected(*role, "a string");
      return false;
    }
    std::optional<std::string> content;
    auto ct = m->find("content");
    if (ct != m->end() && !ct->is_null()) {
      if (!ct->is_string()) {
        err = json_unexpected(*ct, "a string");
        return false;
      }
      content = ct->get<std::string>();
    }
    // A null content still fills the outer optional, so a later choice cannot take the first one's
    // place.
    if (!first) first = content;
  }
  // Counts stay 0 when usage is absent or null. When it is present, both fields are required.
  prompt = completion = 0;
  auto u = j.find("usage");
  if (u != j.end() && !u->is_null()) {
    if (!u->is_object()) {
      err = json_unexpected(*u, "struct CompletionUsage");
      return false;
    }
    if (!read_int(*u, "prompt_tokens", prompt, err) || !read_int(*u, "completion_tokens", completion, err)) return false;
  }
  return true;
}

// ---- streamed replies

struct StreamRun {
  // Finished means [DONE] arrived; Closed means the transfer ended without error but without
  // [DONE]. cause is filled only for ReadError.
  enum Kind { Finished, Closed, ReadError, Stalled, Paused, Cancelled } kind = Finished;
  std::string cause;
};

// Sends the request and reads the body piece by piece into acc. Failures
// before the body (client, key, send, non-success status) are errors.
Result<StreamRun> run_stream(uint16_t port, const Json& body, uint64_t stall_secs, SseAccumulator& acc,
                             const std::function<void(const std::string&)>& sink,
                             const std::function<StopCheck()>& stop, pid_t server) {
  auto prepared = prepare(port, body, false, server);
  if (!prepared) return fail(prepared.error());
  Transfer& t = **prepared;
  // Stored in the Transfer, so each return below detaches and frees it through the destructor,
  // which also closes an unfinished request.
  t.multi = curl_multi_init();
  if (!t.multi) return fail(client_error(kNoClientText));
  curl_multi_add_handle(t.multi, t.h);

  // At least 5 units: a stall_secs of 2 gives 5 × 1000 = 5,000 ms, one of 30 gives 30,000 ms.
  const auto window = std::chrono::milliseconds(std::max<uint64_t>(stall_secs, 5) * g_stall_unit_ms.load());
  // Silence is measured from the request on, so a server that hangs before
  // its answer's head does not hold the call for good. Before the head,
  // though, a live server may rightly be silent: its one slot serves another
  // request first. So a silent window there ends the call only when the
  // server does not answer its health check either (frozen, not busy).
  Clock::time_point deadline = Clock::now() + window;
  bool head_seen = false;
  Kitchen& kitchen = chat_kitchen();
  // Returns the run to end with, or nothing to go on. Without a stop function the stream can't be
  // paused or cancelled.
  auto stopped = [&]() -> std::optional<StreamRun> {
    if (!stop) return std::nullopt;
    StopCheck s = stop();
    if (s == StopCheck::Paused) return StreamRun{StreamRun::Paused, {}};
    if (s == StopCheck::Cancelled) return StreamRun{StreamRun::Cancelled, {}};
    return std::nullopt;
  };
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(t.multi, &running);
    if (mc != CURLM_OK) return fail(AppError::local_model(std::string("request to local server failed: ") +
                                                         curl_multi_strerror(mc)));
    // libcurl reports the transfer's result as a message once it is over, so done_rc means
    // something only when running is 0.
    CURLcode done_rc = CURLE_OK;
    if (!running) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(t.multi, &left)) {
        if (m->msg == CURLMSG_DONE) done_rc = m->data.result;
      }
    }
    if (!t.head_done) {
      // The transfer ended without a complete head: refused, aborted by on_connected, or closed.
      // This is an error, not a StreamRun, because no answer began.
      if (!running) {
        return fail(AppError::local_model("request to local server failed: " +
                                          (done_rc == CURLE_OK ? std::string("no response") : t.cause(done_rc))));
      }
      if (auto s = stopped()) return *s;
      if (Clock::now() >= deadline) {
        // The probe runs only after a full silent window. Any verdict but Unreachable grants
        // another window, so a request queued behind a long one keeps waiting, while the stop
        // check above still works on each turn.
        if (health_probe(port) == HealthVerdict::Unreachable) return StreamRun{StreamRun::Stalled, {}};
        deadline = Clock::now() + window;
      }
    } else if (!t.success()) {
      if (!running) {
        // An error body cut at the cap ends with a write error but is still worth quoting; after
        // any other failure the text is left empty.
        std::string text = done_rc == CURLE_OK || t.too_large ? t.take_body() : std::string();
        return fail(local_server_error(t.status, text));
      }
    } else {
      // The first sight of the head starts a fresh window, so time spent waiting in the queue does
      // not count against the first token.
      if (!head_seen) {
        head_seen = true;
        deadline = Clock::now() + window;
      }
      // Pieces are drained before running is looked at, because the last perform may deliver the
      // final bytes and end the transfer at once. Testing running first would lose them.
      while (!t.pieces.empty()) {
        if (auto s = stopped()) return *s;  // also before a piece that is already here
        std::string piece = std::move(t.pieces.front());
        t.pieces.pop_front();
        kitchen_touch(kitchen);
        sse_feed(acc, piece, sink);
        if (acc.done) return StreamRun{StreamRun::Finished, {}};  // nothing after [DONE] is read
        // sse_feed has already removed the complete lines, so what is left is one unfinished line.
        // Without this bound a server that sends no line feed would grow it without end.
        if (acc.line.size() > kStreamLineMaxBytes) {
          return StreamRun{StreamRun::ReadError, "a line of the stream is longer than 1 MiB (reading stopped there)"};
        }
        if (acc.text.size() > kStreamTextMaxBytes) {
          return StreamRun{StreamRun::ReadError, "the streamed answer is longer than 16 MiB (reading stopped there)"};
        }
        // Each piece renews the window, even one that holds no text, such as a progress event.
        deadline = Clock::now() + window;
      }
      if (!running) {
        // A clean end without [DONE] is reported as Closed, since the answer may be cut short.
        if (done_rc == CURLE_OK) return StreamRun{StreamRun::Closed, {}};
        return StreamRun{StreamRun::ReadError, t.cause(done_rc)};
      }
      if (Clock::now() >= deadline) return StreamRun{StreamRun::Stalled, {}};
      if (auto s = stopped()) return *s;
    }
    // The wait is kept between 1 and 100 ms: 4,000 ms left waits at most 100, 30 left waits at
    // most 30, and a passed deadline waits 1. Socket activity ends it sooner, and the upper bound
    // sets how quickly a pause or cancel is noticed during silence.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int wait_ms = static_cast<int>(std::clamp<int64_t>(left, 1, 100));
    curl_multi_poll(t.multi, nullptr, 0, wait_ms, nullptr);
  }
}

std::mutex g_cancel_mu;
// Callers must hold g_cancel_mu for as long as they use the returned reference.
std::set<std::string>& cancel_set() {
  static std::set<std::string> s;
  return s;
}

std::string stalled_text(uint64_t stall_secs) {
  return "local model stalled: no output for " + std::to_string(stall_secs) + "s";
}
constexpr const char* kClosedText = "local model stream closed before completion (truncated/crashed)";

}  // namespace

// ---- records

void to_json(Json& j, const ChatMessage& m) {
  j = Json::object();
  j["role"] = m.role;
  j["content"] = m.content;
}

bool read_record(const Json& j, ChatMessage& m, std::string& err) {
  if (!j.is_object()) {
    err = json_unexpected(j, "struct ChatMessage");
    return false;
  }
  // Checked before the fields are read, so a record naming role or content twice is refused rather
  // than settled by picking one.
  if (auto dup = json_duplicate_key(j)) {
    err = "duplicate field `" + *dup + "`";
    return false;
  }
  for (const char* k : {"role", "content"}) {
    auto it = j.find(k);
    if (it == j.end()) {
      err = std::string("missing field `") + k + "`";
      return false;
    }
    if (!it->is_string()) {
      err = json_unexpected(*it, "a string");
      return false;
    }
  }
  // Assigned only after both fields have passed, so a failed read leaves m as it was.
  m.role = j["role"].get<std::string>();
  m.content = j["content"].get<std::string>();
  return true;
}

void to_json(Json& j, const LocalChatReply& r) {
  j = Json::object();
  j["text"] = r.text;
  j["prompt_tokens"] = r.prompt_tokens;
  j["completion_tokens"] = r.completion_tokens;
}

void to_json(Json& j, const LocalCompletion& c) {
  j = Json::object();
  j["text"] = c.text;
  j["prompt_tokens"] = c.prompt_tokens;
  j["completion_tokens"] = c.completion_tokens;
  j["truncated"] = c.truncated;
  j["stopped"] = c.stopped;
}

void to_json(Json& j, const TokenChunk& t) {
  j = Json::object();
  j["seq"] = t.seq;
  j["text"] = t.text;
}

Json chat_request_body(const std::vector<ChatMessage>& messages, float temperature, uint32_t max_tokens, bool stream,
                       const std::optional<std::string>& grammar, bool return_progress) {
  Json j = Json::object();
  Json msgs = Json::array();
  // Every message reaches the model as text: what the interface put in it
  // (recalled facts, chats, mail, files) may hold a template's control text.
  for (const auto& m : messages) msgs.push_back(Json(ChatMessage{m.role, prompt_text_only(m.content)}));
  j["messages"] = std::move(msgs);
  // A float widened to double would be written with noise digits, such as 0.699999988079071 for
  // 0.7.
  j["temperature"] = json_f32(temperature);
  j["max_tokens"] = max_tokens;
  j["stream"] = stream;
  j["cache_prompt"] = true;
  if (grammar) j["grammar"] = *grammar;
  if (return_progress) j["return_progress"] = true;
  return j;
}

// ---- the stream reader

void sse_feed(SseAccumulator& acc, std::string_view piece, const std::function<void(const std::string&)>& sink) {
  // Appends the piece, then handles each line it completes; the rest waits in acc.line for the
  // next call. For example, "data: {...}\nda" handles one event and keeps "da". Once done is set,
  // further pieces are ignored.
  if (acc.done) return;
  acc.line.append(piece);
  size_t start = 0;
  for (size_t nl; (nl = acc.line.find('\n', start)) != std::string::npos; start = nl + 1) {
    // Repair runs on whole lines only. On a raw piece it would damage a character whose bytes are
    // split between two pieces.
    std::string text = utf8_repair(std::string_view(acc.line).substr(start, nl - start));
    while (!text.empty() && text.back() == '\r') text.pop_back();
    // Blank separator lines and other event fields are skipped. The prefix must include the space
    // after the colon.
    if (text.size() < 6 || !text.starts_with("data: ")) continue;
    std::string_view payload = std::string_view(text).substr(6);
    if (payload == "[DONE]") {
      acc.done = true;
      // Anything after [DONE] in the same piece is dropped with the line buffer.
      acc.line.clear();
      return;
    }
    auto chunk = json_parse(payload);
    // An unreadable event is skipped without an error, and the stream goes on. The same holds for
    // objects without a choices array.
    if (!chunk || !chunk->is_object()) continue;
    auto ch = chunk->find("choices");
    if (ch == chunk->end() || !ch->is_array()) continue;
    // A chunk is read whole or skipped whole.
    bool readable = std::all_of(ch->begin(), ch->end(), [](const Json& c) {
      // A delta object is required in each choice, so the loop below can index it without a check.
      // content and finish_reason may be missing or null, but another type rejects the whole
      // chunk.
      if (!c.is_object()) return false;
      auto d = c.find("delta");
      if (d == c.end() || !d->is_object()) return false;
      auto ct = d->find("content");
      if (ct != d->end() && !ct->is_null() && !ct->is_string()) return false;
      auto fr = c.find("finish_reason");
      return fr == c.end() || fr->is_null() || fr->is_string();
    });
    if (!readable) continue;
    for (const auto& c : *ch) {
      const Json& d = c["delta"];
      auto ct = d.find("content");
      if (ct != d.end() && ct->is_string()) {
        const std::string& s = ct->get_ref<const std::string&>();
        // Empty deltas don't reach the sink, so they use up no sequence number.
        if (!s.empty()) {
          acc.text += s;
          if (sink) sink(s);
        }
      }
      auto fr = c.find("finish_reason");
      // The last reason given wins; callers look for "length".
      if (fr != c.end() && fr->is_string()) acc.finish_reason = fr->get<std::string>();
    }
  }
  // Handled lines are erased together after the loop, because start is an offset into the buffer
  // and erasing inside the loop would shift it.
  acc.line.erase(0, start);
}

LocalCompletion local_completion_from_stream(const SseAccumulator& acc, StreamEnd end) {
  LocalCompletion c;
  c.text = acc.text;
  c.prompt_tokens = 0;
  // An estimate of one token per four characters, not a count from the server: 10 characters give
  // 2, and 3 give 0. The prompt count is left at 0.
  c.completion_tokens = static_cast<int64_t>(utf8_count(acc.text) / 4);
  // Only a finished stream whose reason is not "length" counts as complete; a missing reason is
  // accepted. A cancelled or paused one is both truncated and stopped.
  c.truncated = !(end == StreamEnd::Finished && acc.finish_reason != "length");
  c.stopped = end == StreamEnd::Cancelled || end == StreamEnd::Paused;
  return c;
}

AppError local_server_error(long status, const std::string& body) {
  // Only a 400 is searched for the overflow phrases. The lowered copy serves the search alone, and
  // the message quotes the body unchanged.
  if (status == 400) {
    std::string low = ascii_lower(body);
    for (const char* marker : {"context size", "exceed_context", "context length"}) {
      if (low.find(marker) != std::string::npos) return AppError::local_model("PROMPT_TOO_LARGE: local server 400: " + body);
    }
  }
  return AppError::local_model("local server returned " + std::to_string(status) + ": " + body);
}

// ---- the cancel set

void cancel_local_completion(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lk(g_cancel_mu);
  // Bounds the set for ids that are not removed. At 32 entries all are forgotten, including
  // cancels that no stream has seen yet, and the new id becomes the only one.
  if (cancel_set().size() >= 32) cancel_set().clear();
  cancel_set().insert(id);
}

void cancel_set_remove(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lk(g_cancel_mu);
  cancel_set().erase(id);
}

StopCheck stream_stop_check(const std::atomic<bool>& paused, const std::string& cancel_id) {
  // The pause is tested first, so it wins when both apply. A cancelled id is left in the set, to
  // be taken out by cancel_set_remove; an empty id can't be cancelled.
  if (paused.load()) return StopCheck::Paused;
  if (!cancel_id.empty()) {
    std::lock_guard lk(g_cancel_mu);
    if (cancel_set().count(cancel_id)) return StopCheck::Cancelled;
  }
  return StopCheck::GoOn;
}

// ---- the operations

Result<LocalChatReply> local_chat_once(uint16_t port, const std::vector<ChatMessage>& messages,
                                       const std::optional<std::string>& grammar, float temperature,
                                       uint32_t max_tokens, pid_t server) {
  auto prepared =
      prepare(port, chat_request_body(messages, temperature, max_tokens, false, grammar, false), true, server);
  if (!prepared) return fail(prepared.error());
  Transfer& t = **prepared;
  // Blocks until the answer is whole, fails, or reaches the one-shot limit. The checks below run
  // from the earliest stage to the latest, so the error names the stage that failed.
  CURLcode rc = curl_easy_perform(t.h);
  if (!t.head_done) {
    return fail(AppError::local_model("request to local server failed: " +
                                      (rc == CURLE_OK ? std::string("no response") : t.cause(rc))));
  }
  if (!t.success()) {
    return fail(local_server_error(t.status, rc == CURLE_OK || t.too_large ? t.take_body() : std::string()));
  }
  // Must precede the rc check: stopping at the cap also sets rc, and its generic write error would
  // hide the size message.
  if (t.too_large) {
    return fail(AppError::local_model("could not parse local server response: " + too_large_text(kChatAnswerMaxBytes)));
  }
  if (rc != CURLE_OK) return fail(AppError::local_model("could not parse local server response: " + t.cause(rc)));
  std::string perr;
  auto j = json_parse(t.take_body(), &perr);
  std::optional<std::optional<std::string>> first;
  LocalChatReply reply;
  std::string err;
  if (!j) return fail(AppError::local_model("could not parse local server response: " + perr));
  if (!read_completion_response(*j, first, reply.prompt_tokens, reply.completion_tokens, err)) {
    return fail(AppError::local_model("could not parse local server response: " + err));
  }
  // Covers both an empty choices array and a first choice whose content was null. An empty string
  // is still a valid reply.
  if (!first || !*first) return fail(AppError::local_model("local server returned no completion choices"));
  reply.text = **first;
  kitchen_touch(chat_kitchen());
  return reply;
}

Result<LocalChatReply> local_chat_stream(uint16_t port, const std::vector<ChatMessage>& messages,
                                         const std::optional<std::string>& grammar, float temperature,
                                         uint32_t max_tokens, uint64_t stall_secs, bool fail_on_truncation,
                                         pid_t server) {
  SseAccumulator acc;
  // Passes no sink and no stop function, so Paused and Cancelled cannot come back and the default
  // case below stands for Finished.
  auto run = run_stream(port, chat_request_body(messages, temperature, max_tokens, true, grammar, true), stall_secs,
                        acc, nullptr, nullptr, server);
  if (!run) return fail(run.error());
  switch (run->kind) {
    case StreamRun::Closed:
      // Text already gathered is discarded when the stream breaks, unlike in
      // local_chat_stream_tokens.
      return fail(AppError::local_model(kClosedText));
    case StreamRun::ReadError:
      return fail(AppError::local_model("stream read error: " + run->cause));
    case StreamRun::Stalled:
      return fail(AppError::local_model(stalled_text(stall_secs)));
    default:
      break;
  }
  // Without the flag, a reply cut at max_tokens is returned as a normal one, with nothing in the
  // record to show it.
  if (fail_on_truncation && acc.finish_reason == "length") {
    return fail(AppError::local_model("local model output truncated at max_tokens"));
  }
  kitchen_touch(chat_kitchen());
  return LocalChatReply{acc.text, 0, static_cast<int64_t>(utf8_count(acc.text) / 4)};
}

Result<LocalCompletion> local_chat_stream_tokens(uint16_t port, const std::vector<ChatMessage>& messages,
                                                 float temperature, uint32_t max_tokens, uint64_t stall_secs,
                                                 TokenSink& sink, const std::atomic<bool>& paused,
                                                 const std::string& cancel_id, pid_t server) {
  SseAccumulator acc;
  // The lambdas hold references to the sink, the pause flag and the id, which works because
  // run_stream blocks until it no longer calls them.
  auto run = run_stream(port, chat_request_body(messages, temperature, max_tokens, true, std::nullopt, true),
                        stall_secs, acc, [&sink](const std::string& s) { sink.push(s); },
                        [&] { return stream_stop_check(paused, cancel_id); }, server);
  if (!run) return fail(run.error());
  StreamEnd end = StreamEnd::Finished;
  switch (run->kind) {
    case StreamRun::Finished: end = StreamEnd::Finished; break;
    case StreamRun::Closed: end = StreamEnd::ClosedEarly; break;
    case StreamRun::ReadError:
      // The cause goes only to stderr; the caller sees the same outcome as for an early close.
      std::fprintf(stderr, "[korvane-harness] streamed completion read error: %s\n", run->cause.c_str());
      end = StreamEnd::ClosedEarly;
      break;
    case StreamRun::Stalled: end = StreamEnd::Stalled; break;
    case StreamRun::Paused: end = StreamEnd::Paused; break;
    case StreamRun::Cancelled: end = StreamEnd::Cancelled; break;
  }
  kitchen_touch(chat_kitchen());
  // A broken stream is an error only if it brought no text; otherwise the partial text is returned
  // with truncated set. A pause or cancel before the first piece gives an empty, stopped
  // completion, not an error.
  if (acc.text.empty()) {
    if (end == StreamEnd::ClosedEarly) return fail(AppError::local_model(kClosedText));
    if (end == StreamEnd::Stalled) return fail(AppError::local_model(stalled_text(stall_secs)));
  }
  return local_completion_from_stream(acc, end);
}

LocalHttpResult loopback_exchange(uint16_t port, std::string_view path, const std::string* body, const std::string* key,
                                  std::chrono::milliseconds limit, pid_t server) {
  auto t = Transfer::open(port, path);
  // The prefix lets a caller tell this failure, where nothing was sent, from a transport failure.
  if (!t) return std::unexpected(std::string(kLocalHttpNoClient) + kNoClientText);
  t->only_to(server);
  if (key) t->authorize(*key);
  if (body) t->post_json(*body);
  t->limit(limit);
  t->whole_cap = kExchangeMaxBytes;
  CURLcode rc = curl_easy_perform(t->h);
  // An oversized success is refused, since a cut body would be useless. An oversized error answer
  // passes the next check too and is returned with its first 64 KiB.
  if (t->too_large && t->success()) return std::unexpected(too_large_text(kExchangeMaxBytes));
  if (rc != CURLE_OK && !t->too_large)
    return std::unexpected(t->server_gone ? std::string(kServerGoneText) : std::string(curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
  // Any status counts as a reply here, 404 or 500 included; the caller judges it. The body is raw
  // bytes, with no UTF-8 repair.
  return LocalHttpReply{static_cast<int>(status), t->reason, t->take_raw()};
}

void local_client_set_limits_for_tests(std::chrono::milliseconds once_limit, std::chrono::milliseconds stall_unit) {
  // Both values are process-wide. The one-shot limit is loaded when a request is prepared and the
  // stall unit when a stream begins, so requests already under way keep theirs.
  g_once_limit_ms.store(once_limit.count());
  g_stall_unit_ms.store(stall_unit.count());
}

}  // namespace korvane
