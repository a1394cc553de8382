/*
 * Talks to a browser over two pipes, with JSON messages that each end in a NUL byte. A caller's
 * thread registers a numbered request, writes it and sleeps; the pump thread reads the answers,
 * stores each under its number and wakes the sleepers. The table of requests and the dead flag are
 * shared under mu_, while write_mu_ keeps messages whole on the wire. Once the connection is
 * marked dead it stays so, and waiting and later calls fail with the recorded reason. CdpPage adds
 * the session number of one tab to such calls and reads the meaning of their answers.
 */
#include "webchat/cdp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace korvane {
namespace {

void ignore_sigpipe_once() {
  // A write into the pipe of a browser that just died must fail with EPIPE,
  // not end the program.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// The order matters: the flag stops the pump and wakes waiting callers, the kill closes the
// browser's ends of the pipes, and the descriptors are closed only after the join, because the
// pump still polls one of them until then.
CdpBrowser::~CdpBrowser() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    dead_ = true;
    if (dead_why_.empty()) dead_why_ = "browser session ended";
  }
  cv_.notify_all();
  if (proc_.valid()) {
    (void)proc_.kill_group();
    proc_.release();
  }
  if (pump_.joinable()) pump_.join();
  if (to_browser_ >= 0) close(to_browser_);
  if (from_browser_ >= 0) close(from_browser_);
}

std::expected<std::shared_ptr<CdpBrowser>, std::string> CdpBrowser::launch(const CdpLaunch& cfg) {
  ignore_sigpipe_once();
  // Named from the browser's side: it reads commands from in and writes answers to out.
  // Close-on-exec keeps other child processes from inheriting the ends, which would hold a pipe
  // open after the browser has died.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno_text("browser pipe"));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return std::unexpected(errno_text("browser pipe"));
  }
  SpawnSpec spec;
  spec.program = cfg.executable;
  spec.args = {"--remote-debugging-pipe",
               "--user-data-dir=" + cfg.user_data_dir,
               "--no-first-run",
               "--no-default-browser-check",
               "--disable-sync",
               "--window-size=" + std::to_string(cfg.width) + "," + std::to_string(cfg.height)};
  for (const auto& a : cfg.args) spec.args.push_back(a);
  spec.args.push_back("about:blank");
  spec.env = env_pick({"HOME", "PATH", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                       "DBUS_SESSION_BUS_ADDRESS", "LANG", "LC_ALL", "TMPDIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                       "FONTCONFIG_PATH"});
  // With --remote-debugging-pipe the browser reads commands from descriptor 3 and writes its
  // answers to descriptor 4.
  spec.fds = {{3, in[0]}, {4, out[1]}};
  auto child = process_spawn(spec);
  // The browser has its own copies of these ends. If this process kept out[1] open, the pump would
  // never see the end of the pipe when the browser dies.
  close(in[0]);
  close(out[1]);
  if (!child) {
    close(in[1]);
    close(out[0]);
    return std::unexpected("browser launch (" + cfg.executable + "): " + child.error());
  }
  std::shared_ptr<CdpBrowser> b(new CdpBrowser());
  b->proc_ = std::move(*child);
  b->to_browser_ = in[1];
  b->from_browser_ = out[0];
  b->request_timeout_ = cfg.request_timeout;
  // The thread gets a raw pointer on purpose: a shared one would keep the object alive, and the
  // destructor that stops the thread would never run. The join there keeps the pointer valid. The
  // thread starts last because it reads the fields set above.
  b->pump_ = std::thread([raw = b.get()] { raw->pump(); });
  // The first round trip proves that the browser is up. When it fails, b is the last reference and
  // its destructor ends the process and closes the pipes.
  auto ready = b->call("Browser.getVersion", Json::object(), {}, cfg.start_timeout);
  if (!ready) return std::unexpected("browser did not come up: " + ready.error());
  return b;
}

// The first reason is kept, so a later failure cannot hide the original one.
void CdpBrowser::fail_all(const std::string& why) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!dead_) {
      dead_ = true;
      dead_why_ = why;
    }
  }
  cv_.notify_all();
}

// The request whose answer is too big fails at once (its id leads the
// frame); the rest of the frame is dropped as it arrives.
void CdpBrowser::answer_too_large(std::string_view head) {
  // The frame is cut off and cannot be parsed as JSON, so the number is read from its text:
  // {"id":42, gives 42. Eighteen digits always fit an int64, and with the six characters before
  // them they fit the 32 bytes that pump passes. An event does not begin this way and is left
  // alone.
  constexpr std::string_view lead = "{\"id\":";
  if (head.substr(0, lead.size()) != lead) return;
  int64_t id = 0;
  size_t i = lead.size(), digits = 0;
  for (; i < head.size() && head[i] >= '0' && head[i] <= '9' && digits < 18; i++, digits++) id = id * 10 + (head[i] - '0');
  if (digits == 0) return;
  std::lock_guard<std::mutex> lk(mu_);
  auto it = pending_.find(id);
  // An answer already stored is not overwritten. The error set here reaches the caller through the
  // usual error branch of call.
  if (it != pending_.end() && !it->second) it->second = Json{{"id", id}, {"error", Json{{"message", kCdpTooLarge}}}};
}

void CdpBrowser::pump() {
  std::string buf;
  bool dropping = false;  // inside a frame past the size limit, until its NUL
  char chunk[65536];
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (dead_) return;
    }
    pollfd p{from_browser_, POLLIN, 0};
    // The 200 ms limit lets the loop look at dead_ again even when the browser is silent. A
    // hang-up also wakes the poll, and the read then delivers what is left before it reports the
    // end.
    int r = poll(&p, 1, 200);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail_all(errno_text("browser pipe"));
    if (r == 0) continue;
    ssize_t n = read(from_browser_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return fail_all("the browser closed its pipe");
    std::string_view in(chunk, static_cast<size_t>(n));
    // The bytes of an oversized frame are thrown away up to and including its NUL; what follows in
    // the same piece is the start of the next frame.
    if (dropping) {
      size_t nul = in.find('\0');
      if (nul == std::string_view::npos) continue;
      dropping = false;
      in.remove_prefix(nul + 1);
    }
    buf.append(in);
    // One read can hold several frames or part of one. With a whole frame and half of a second in
    // buf, the first is handled, start moves past its NUL, and the erase below leaves the half for
    // the next read.
    size_t start = 0;
    for (size_t nul; (nul = buf.find('\0', start)) != std::string::npos; start = nul + 1) {
      auto msg = json_parse(std::string_view(buf).substr(start, nul - start));
      if (!msg || !msg->is_object()) continue;
      auto id = msg->find("id");
      if (id == msg->end() || !id->is_number_integer()) continue;  // an event: nothing here waits for events
      std::lock_guard<std::mutex> lk(mu_);
      // A call that timed out has removed its entry, so its late answer finds nothing and is
      // dropped.
      auto it = pending_.find(id->get<int64_t>());
      if (it != pending_.end()) it->second = std::move(*msg);
    }
    buf.erase(0, start);
    // Complete frames are gone by now, so this measures an unfinished one. The test comes after
    // each read, so buf can pass the limit by at most one chunk of 65536 bytes.
    if (buf.size() > kCdpMaxMessageBytes) {
      answer_too_large(std::string_view(buf).substr(0, 32));
      buf.clear();
      buf.shrink_to_fit();
      dropping = true;
    }
    cv_.notify_all();
  }
}

bool CdpBrowser::alive() const {
  std::lock_guard<std::mutex> lk(mu_);
  return !dead_;
}

// written_out becomes true once the whole message is in the pipe, and stays true when the answer
// is then an error or does not come. A caller can thus tell a command that was never fully sent
// from one the browser may have carried out.
std::expected<Json, std::string> CdpBrowser::call(const std::string& method, Json params, const std::string& session,
                                                  std::chrono::milliseconds timeout, bool* written_out) {
  if (written_out) *written_out = false;
  // Zero or less stands for the default, which is why callers can pass {} as the timeout.
  if (timeout.count() <= 0) timeout = request_timeout_;
  int64_t id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (dead_) return std::unexpected(method + ": " + dead_why_);
    id = next_id_++;
    // The entry has to exist before the message is written, or the pump could meet a quick answer
    // with nowhere to put it.
    pending_[id] = std::nullopt;
  }
  Json msg = Json::object();
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = std::move(params);
  if (!session.empty()) msg["sessionId"] = session;
  std::string wire = json_dump(msg);
  wire.push_back('\0');
  bool written = true;
  std::string werr;
  {
    // A separate lock keeps the messages of two threads from mixing. Holding mu_ here instead
    // would block the pump, and a browser waiting for its answers to be read might then stop
    // reading commands.
    std::lock_guard<std::mutex> lk(write_mu_);
    size_t off = 0;
    while (off < wire.size()) {
      ssize_t n = write(to_browser_, wire.data() + off, wire.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        written = false;
        werr = errno_text("write to browser");
        break;
      }
      // A pipe may take just part of a long message, so the loop goes on from where the last write
      // stopped.
      off += static_cast<size_t>(n);
    }
  }
  std::unique_lock<std::mutex> lk(mu_);
  if (!written) {
    pending_.erase(id);
    return std::unexpected(method + ": " + werr);
  }
  if (written_out) *written_out = true;
  // The time runs from the end of the write, so the time spent writing is not counted.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool got = cv_.wait_until(lk, deadline, [&] { return dead_ || pending_[id].has_value(); });
  // A stored answer is used even if the browser died right after sending it; dead_ matters only
  // when there is none. The entry is removed on success and failure alike, so the table does not
  // grow.
  std::optional<Json> answer = std::move(pending_[id]);
  pending_.erase(id);
  if (!answer) {
    if (dead_) return std::unexpected(method + ": " + dead_why_);
    (void)got;
    return std::unexpected(method + ": timed out after " + std::to_string(timeout.count()) + " ms");
  }
  lk.unlock();
  if (auto e = answer->find("error"); e != answer->end()) {
    std::string text = e->is_object() && e->contains("message") && (*e)["message"].is_string()
                           ? (*e)["message"].get<std::string>()
                           : json_dump(*e);
    return std::unexpected(method + ": " + text);
  }
  auto r = answer->find("result");
  // A command that has nothing to report still gives an object, so callers can look up keys
  // without testing the kind first.
  return r == answer->end() ? Json::object() : *r;
}

std::expected<CdpPage, std::string> CdpPage::open(const std::shared_ptr<CdpBrowser>& b, const std::string& url) {
  auto t = b->call("Target.createTarget", Json{{"url", "about:blank"}});
  if (!t) return std::unexpected(t.error());
  if (!t->contains("targetId") || !(*t)["targetId"].is_string()) return std::unexpected("Target.createTarget: no id");
  CdpPage p{b, (*t)["targetId"].get<std::string>(), {}};
  // With flatten the tab shares this connection, and its messages are told apart by the sessionId
  // that call adds.
  auto a = b->call("Target.attachToTarget", Json{{"targetId", p.target_id}, {"flatten", true}});
  if (!a) return std::unexpected(a.error());
  if (!a->contains("sessionId") || !(*a)["sessionId"].is_string())
    return std::unexpected("Target.attachToTarget: no session");
  p.session_id = (*a)["sessionId"].get<std::string>();
  if (auto n = p.navigate(url); !n) return std::unexpected(n.error());
  // Let the start page finish loading, so that the first read meets the
  // page's own scripts rather than the blank tab; a slow page is no failure.
  for (int i = 0; i < 100; i++) {
    // A failed or late read counts as not ready yet. With quick answers the 100 rounds wait about
    // 10 seconds; if each read used its full 2 seconds they would take 100 × 2.1 = 210 seconds.
    auto rs = p.evaluate("document.readyState", std::chrono::milliseconds(2000));
    if (rs && rs->is_string() && *rs == "complete") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return p;
}

std::expected<Json, std::string> CdpPage::call(const std::string& method, Json params,
                                               std::chrono::milliseconds timeout, bool* written) const {
  return browser->call(method, std::move(params), session_id, timeout, written);
}

std::expected<Json, std::string> CdpPage::evaluate(const std::string& expression,
                                                   std::chrono::milliseconds timeout) const {
  // returnByValue brings the value itself as JSON rather than a handle to an object in the page,
  // and awaitPromise makes an asynchronous expression answer with its settled value.
  auto r = call("Runtime.evaluate",
                Json{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, timeout);
  if (!r) return std::unexpected(r.error());
  // A script that throws still gets a normal answer from the browser, so the exception has to be
  // looked for here. The description is preferred over the shorter text.
  if (auto ex = r->find("exceptionDetails"); ex != r->end()) {
    std::string text = "exception";
    if (ex->contains("exception") && (*ex)["exception"].contains("description") &&
        (*ex)["exception"]["description"].is_string())
      text = (*ex)["exception"]["description"].get<std::string>();
    else if (ex->contains("text") && (*ex)["text"].is_string())
      text = (*ex)["text"].get<std::string>();
    return std::unexpected("Runtime.evaluate: " + text);
  }
  auto res = r->find("result");
  if (res == r->end() || !res->is_object()) return Json(nullptr);
  auto v = res->find("value");
  // An undefined result carries no value and becomes null, so callers cannot tell it from a real
  // null.
  return v == res->end() ? Json(nullptr) : *v;
}

std::expected<void, std::string> CdpPage::navigate(const std::string& url) const {
  auto r = call("Page.navigate", Json{{"url", url}});
  if (!r) return std::unexpected(r.error());
  // A page that cannot be reached is reported inside a successful answer. Success here does not
  // mean the page has loaded, which is why open polls readyState afterwards.
  if (r->contains("errorText") && (*r)["errorText"].is_string())
    return std::unexpected("Page.navigate: " + (*r)["errorText"].get<std::string>());
  return {};
}

std::expected<void, std::string> CdpPage::insert_text(const std::string& text) const {
  auto r = call("Input.insertText", Json{{"text", text}});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> CdpPage::key_event(const char* type, const char* key, const char* code, int vk,
                                                    int modifiers, bool* written) const {
  // Sends one event of the given type, so a full key press takes separate calls for down and up.
  // The {} selects the default timeout, and written is passed through unchanged.
  auto r = call("Input.dispatchKeyEvent",
                Json{{"type", type}, {"key", key}, {"code", code}, {"windowsVirtualKeyCode", vk}, {"modifiers", modifiers}},
                {}, written);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> CdpPage::set_window_bounds(int x, int y, int width, int height) const {
  // Sent in the tab's session, so the browser knows which tab is meant without a targetId. The
  // bounds then go out on the browser's own connection, addressed by the windowId found here.
  auto w = call("Browser.getWindowForTarget", Json::object());
  if (!w) return std::unexpected(w.error());
  if (!w->contains("windowId")) return std::unexpected("Browser.getWindowForTarget: no window");
  auto r = browser->call("Browser.setWindowBounds",
                         Json{{"windowId", (*w)["windowId"]},
                              {"bounds", Json{{"left", x}, {"top", y}, {"width", width}, {"height", height}}}});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> CdpPage::bring_to_front() const {
  auto r = call("Page.bringToFront");
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace korvane
