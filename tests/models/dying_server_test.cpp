// The chat server dying or hanging at the worst moment, for real: the tiny
// chat model's llama-server is killed (SIGKILL) or frozen (SIGSTOP) while a
// call waits on it. Each test starts and ends its own server.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include <future>
#include <thread>

#include "models/chat_server_fixture.h"
#include "models/local_chat.h"
#include "models/local_client.h"
#include "models/smart_regex.h"
#include "models/watchdog.h"

using namespace korvane;
using namespace korvane::test;
using namespace std::chrono_literals;

namespace {

// The port the kitchen's server was given: the fixed one unless something
// (a server of an earlier test still ending, say) held it at the start.
uint16_t server_port() { return kitchen_try_wait(chat_kitchen()).port; }

// Reaped: every thread of it has ended, so its sockets are closed. A killed
// server's main thread shows as a zombie while its other threads still end
// and still hold the listening socket; a new server started then would find
// its port taken.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class DyingChatServer : public testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    std::error_code ec;
    install_tiny_chat_model(home_.path(), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(chat_port_freed()) << kChatPortBusy;
    start();
  }
  void TearDown() override {
    if (pid_ > 0) kill(pid_, SIGCONT);
    kitchen_stop(chat_kitchen());
    local_client_set_limits_for_tests(15000ms, 1000ms);
  }
  void start() {
    auto out = local_server_auto_start(state_);
    ASSERT_EQ(out.kind, AutoStartOutcome::Running) << out.text;
    ASSERT_TRUE(within(60s, [] { return health_probe(server_port()) == HealthVerdict::Healthy; }));
    std::lock_guard lk(chat_kitchen().mu);
    pid_ = chat_kitchen().child.pid();
  }
  TempDataHome home_;
  // Process-long: a call a failing test leaves behind may still read them.
  static inline LocalServerState state_;
  static inline std::atomic<bool> paused_{false};
  static inline std::atomic<uint32_t> pieces_{0};
  pid_t pid_ = -1;
};

// Runs fn on its own thread; a call that never ends is left behind rather
// than waited for, so the test can fail instead of hanging.
std::future<std::string> run_detached(std::function<std::string()> fn) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto fut = done->get_future();
  std::thread([done, fn = std::move(fn)] { done->set_value(fn()); }).detach();
  return fut;
}

template <class R>
std::string said(const R& r, const std::string& text) {
  return r ? "answered " + text : app_error_text(r.error());
}

}  // namespace

// A frozen server (stopped before it could answer at all) must not hold a
// streamed call past its stall window: with no head and no answer to the
// health check either, the silence is a stall. The one-shot call ends at its
// own limit, and a cancel ends a token stream that is still waiting.
TEST_F(DyingChatServer, AFrozenServerEndsEveryCallWithinItsWindow) {
  local_client_set_limits_for_tests(300ms, 20ms);  // stall windows of seconds become tenths
  ASSERT_EQ(kill(pid_, SIGSTOP), 0);
  struct Case {
    const char* name;
    std::function<std::string()> call;
    const char* outcome;
  } cases[] = {
      {"reply draft (streamed on the CPU)",
       [] {
         auto r = run_smart_regex(paused_, state_, SmartRegexTask::DraftReply, "Them: are you open on Sunday?", false);
         return said(r, r ? r->raw : "");
       },
       "local-model: local model stalled: no output for 120s"},
      {"token stream",
       [] {
         auto r = local_chat_completion_stream(paused_, {{"user", "hello"}}, "", {});
         return said(r, r ? r->text : "");
       },
       "local-model: local model stalled: no output for 60s"},
      {"token stream cancelled while it waits",
       [] {
         cancel_local_completion("frozen-1");
         auto r = local_chat_completion_stream(paused_, {{"user", "hello"}}, "frozen-1", {});
         return r && r->stopped && r->text.empty() ? std::string("stopped") : said(r, r ? r->text : "");
       },
       "stopped"},
      {"one-shot",
       [] {
         auto r = local_chat_once(server_port(), {{"user", "hello"}}, std::nullopt, 0.4f, 16);
         return said(r, r ? r->text : "");
       },
       "local-model: request to local server failed: "},
  };
  for (const auto& c : cases) {
    auto fut = run_detached(c.call);
    // Generous: only a call that never ends fails here.
    ASSERT_EQ(fut.wait_for(60s), std::future_status::ready) << c.name << " still waits on a frozen server";
    std::string got = fut.get();
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.name << ": " << got;
  }
}

// The watchdog's tick, past the load grace on an injected clock.
struct TickClock {
  WatchdogClock::time_point now = WatchdogClock::now();
  void tick(WatchdogState& st, LocalServerState& server, std::chrono::seconds step) {
    now += step;
    WatchdogHooks h = default_watchdog_hooks(server);
    h.now = [this] { return now; };
    local_watchdog_tick(st, h);
  }
};

// The frozen server is found out by the watchdog (its health check gets no
// answer), killed with its whole group, and started again; the next call answers.
TEST_F(DyingChatServer, TheWatchdogReplacesAFrozenServerAndTheNextCallAnswers) {
  WatchdogState st;
  st.seen_exits = chat_kitchen().exits.load();  // exits of servers before this one are not its own
  TickClock clock;
  clock.tick(st, state_, 0s);  // first sight of the running server
  ASSERT_EQ(kill(pid_, SIGSTOP), 0);
  // Three unanswered checks in a row past the load grace end it; a loaded
  // machine may have the watchdog see the server anew first, so a few more
  // ticks are allowed before that counts as a failure.
  int ticks = 0;
  for (; ticks < 8 && kitchen_try_wait(chat_kitchen()).running; ++ticks) clock.tick(st, state_, kLoadGrace);
  ASSERT_FALSE(kitchen_try_wait(chat_kitchen()).running) << "the watchdog kept a frozen server through " << ticks << " checks";
  EXPECT_TRUE(within(30s, [&] { return live_group_members(pid_).empty() && reaped(pid_); }))
      << "the frozen server outlived its kill";
  for (int i = 0; i < 4 && !kitchen_try_wait(chat_kitchen()).running; ++i) clock.tick(st, state_, 20s);
  ASSERT_TRUE(kitchen_try_wait(chat_kitchen()).running) << "the watchdog started no new server";
  ASSERT_TRUE(within(60s, [] { return health_probe(server_port()) == HealthVerdict::Healthy; }));
  std::atomic<bool> paused{false};
  auto r = run_smart_regex(paused, state_, SmartRegexTask::Classify, "Invoice 42 is overdue", false);
  EXPECT_TRUE(r) << app_error_text(r.error());
}

// Killed while it streams an answer: the pieces so far come back marked cut
// (never as a finished answer), the child is reaped and its group is gone,
// the next call is told the server is not running, and once the watchdog's
// back-off is over the server runs again and a reply draft is written.
TEST_F(DyingChatServer, KilledMidAnswerIsCutReapedAndRestarted) {
  WatchdogState st;
  st.seen_exits = chat_kitchen().exits.load();  // the watchdog ran before the kill
  std::atomic<bool> paused{false};
  uint32_t pieces = 0;
  auto r = local_chat_completion_stream(paused, {{"user", "Tell me a long story about a shop."}}, "",
                                        [&](const TokenChunk&) {
                                          if (++pieces == 3) kill(pid_, SIGKILL);
                                        });
  ASSERT_GE(pieces, 3u) << "the answer ended before the kill";
  if (r) {
    EXPECT_TRUE(r->truncated);
    EXPECT_FALSE(r->stopped);
  } else {
    EXPECT_EQ(app_error_text(r.error()), "local-model: local model stream closed before completion (truncated/crashed)");
  }
  EXPECT_TRUE(within(30s, [&] { return live_group_members(pid_).empty(); })) << "the killed server's group lives on";
  // Once the kitchen has reaped the exit, a call is told the server is not running.
  ASSERT_TRUE(within(30s, [] { return !kitchen_try_wait(chat_kitchen()).running; }));
  auto draft = run_smart_regex(paused, state_, SmartRegexTask::DraftReply, "Them: are you open on Sunday?", false);
  ASSERT_FALSE(draft);
  EXPECT_EQ(app_error_text(draft.error()), "local-model: local model server is not running");

  TickClock clock;
  clock.tick(st, state_, 20s);  // sees the exit: back-off
  EXPECT_FALSE(kitchen_try_wait(chat_kitchen()).running);
  clock.tick(st, state_, 20s);  // back-off over: started again
  ASSERT_TRUE(kitchen_try_wait(chat_kitchen()).running);
  ASSERT_TRUE(within(60s, [] { return health_probe(server_port()) == HealthVerdict::Healthy; }));
  draft = run_smart_regex(paused, state_, SmartRegexTask::DraftReply, "Them: are you open on Sunday?", false);
  EXPECT_TRUE(draft) << app_error_text(draft.error());
}

// The server's one slot is busy with a long answer while a second call
// waits without a head: that silence is not a stall (the server still
// answers its health check), so the second call gets its answer.
TEST_F(DyingChatServer, ACallQueuedBehindALongAnswerIsNotAStall) {
  // The second call waits in the queue far longer than its stall window (500 ms), and the
  // window still leaves room for a token that comes late on a busy computer.
  local_client_set_limits_for_tests(15000ms, 100ms);
  std::atomic<uint32_t>& pieces = pieces_;
  auto first = run_detached([&pieces] {
    TokenSink sink([&](const TokenChunk&) { pieces.fetch_add(1); });
    auto r = local_chat_stream_tokens(server_port(), {{"user", "Tell me a long story about a shop."}}, 0.4f, 2000, 60000,
                                      sink, paused_, "");
    return r ? std::string("answered") : app_error_text(r.error());
  });
  ASSERT_TRUE(within(30s, [&] { return pieces.load() > 0; }));
  auto second = local_chat_stream(server_port(), {{"user", "hello"}}, std::nullopt, 0.4f, 8, 5, false);
  EXPECT_TRUE(second) << app_error_text(second.error());
  ASSERT_EQ(first.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(first.get(), "answered");
}
