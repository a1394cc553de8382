// The window as the operator meets it, shared by the tests of this folder
// (the start-up runs once per process). The local chat model's stream is a
// row the test feeds piece by piece: the tests leave the page in the middle
// of an answer and must know that it is still being written. The stream's
// own behaviour against the real server is the models tests' concern.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/ui_assets.h"
#include "cards/kill_switch.h"
#include "common/json.h"
#include "models/catalog.h"
#include "models/local_client.h"
#include "support/own_display.h"
#include "support/shell_driver.h"

namespace korvane::test {

// The stream the page asks for: each question waits for pieces the test
// hands over, and ends when the test ends it or the page cancels it.
struct FedStream {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<ChatMessage>> asked;  // the messages of every stream, in order
  std::deque<std::string> pieces;
  bool end = false;
  bool cut_short = false;  // the end comes as the server's stream closing early
  std::vector<std::string> cancelled;

  void feed(const std::string& piece) {
    std::lock_guard lk(mu);
    pieces.push_back(piece);
    cv.notify_all();
  }
  void finish() {
    std::lock_guard lk(mu);
    end = true;
    cv.notify_all();
  }
  // Ends the answer as a server that died mid-answer does: what came so far, marked truncated.
  void cut() {
    std::lock_guard lk(mu);
    end = cut_short = true;
    cv.notify_all();
  }
  size_t streams() {
    std::lock_guard lk(mu);
    return asked.size();
  }

  LocalCompletion run(const std::vector<ChatMessage>& messages, const std::string& cancel_id, const Channel& ch) {
    std::unique_lock lk(mu);
    asked.push_back(messages);
    end = cut_short = false;
    LocalCompletion out;
    int64_t seq = 0;
    for (;;) {
      cv.wait(lk, [&] {
        return !pieces.empty() || end ||
               std::find(cancelled.begin(), cancelled.end(), cancel_id) != cancelled.end();
      });
      while (!pieces.empty()) {
        out.text += pieces.front();
        ch.send(Json{{"seq", seq++}, {"text", pieces.front()}});
        pieces.pop_front();
      }
      if (std::find(cancelled.begin(), cancelled.end(), cancel_id) != cancelled.end()) {
        out.stopped = out.truncated = true;
        return out;
      }
      if (end) {
        out.truncated = cut_short;
        return out;
      }
    }
  }
  void cancel(const std::string& id) {
    std::lock_guard lk(mu);
    cancelled.push_back(id);
    cv.notify_all();
  }
};

inline FedStream& fed_stream() {
  static FedStream* f = new FedStream;
  return *f;
}

// The rows that stand for a running local chat server on this window.
inline std::vector<CommandEntry> fed_model_rows() {
  return {
      sync_cmd("server_status", [] { return Json{{"running", true}, {"port", 1}, {"active_model_id", "gemma-4-e2b"}, {"models_dir", nullptr}}; }),
      async_cmd("run_smart_regex", [](std::string, std::string) { return Json{{"ok", true}}; }, Arg<std::string>{"task"},
                Arg<std::string>{"input"}),
      sync_cmd("check_required_assets",
               [] {
                 Json rows = Json(check_required_assets());
                 for (auto& r : rows) r["present"] = true;
                 return rows;
               }),
      async_cmd(
          "local_chat_completion_stream",
          [](KillSwitchState& ks, std::vector<ChatMessage> messages, std::string cancel_id, Channel ch) -> std::expected<Json, AppError> {
            if (ks.paused.load()) return std::unexpected(AppError::local_model("paused (panic-stop)"));
            return Json(fed_stream().run(messages, cancel_id, ch));
          },
          State<KillSwitchState>{"KillSwitchState"}, Arg<std::vector<ChatMessage>>{"messages"}, Arg<std::string>{"cancelId"},
          Arg<Channel>{"onToken"}),
      sync_cmd("cancel_local_completion", [](std::string id) { fed_stream().cancel(id); }, Arg<std::string>{"cancelId"}),
  };
}

// On a display of its own: real clicks must not land in another test's window.
inline InProcessShell& operator_window() {
  static InProcessShell* s = [] {
    start_own_display();
    return new InProcessShell(/*with_store=*/true, fed_model_rows());  // left to the process end
  }();
  return *s;
}

inline std::string text_of(InProcessShell& s, const std::string& selector) {
  auto j = json_parse(s.eval("return document.querySelector(" + json_dump(Json(selector)) + ")?.innerText ?? ''"));
  return j && j->is_string() ? j->get<std::string>() : std::string();
}

class OperatorWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
    if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
    s = &operator_window();
    ASSERT_TRUE(s->shell);
    s->shell->present();
    ASSERT_TRUE(s->wait_for("window.__korvaneTest && document.querySelector('.rail-item')")) << "the interface did not start";
  }
  void go(const std::string& view) {
    s->click(".rail-item[data-view=\"" + view + "\"]");
    ASSERT_TRUE(s->wait_for("document.querySelector('.rail-item[data-view=\"" + view + "\"]').getAttribute('aria-current') === 'page'"));
  }
  InProcessShell* s = nullptr;
};

}  // namespace korvane::test
