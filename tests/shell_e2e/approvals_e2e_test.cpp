// The real program's window under Xvfb, end to end: a no-op card saved through
// the core shows in Approvals; approving it arms a hold that runs out and fires
// through a fresh approval token; the act row shows in History; the decision
// is still there after the interface starts again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/helpers.h"
#include "app/runtime.h"
#include "app/startup.h"
#include "app/ui_assets.h"
#include "common/json.h"
#include "platform/window_shell.h"
#include "support/invoke.h"

using namespace korvane;
using namespace std::chrono_literals;

namespace {

template <class Pred>
bool pump_until(Pred done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    WindowShell::iterate_pending();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct InProcessShell {
  std::unique_ptr<Runtime> rt;
  std::unique_ptr<WindowShell> shell;
  test::TempDataHome home;

  InProcessShell() {
    std::string err;
    if (!WindowShell::init_toolkit(&err)) return;
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    WindowConfig cfg;
    cfg.webview_data_dir = (home.path() / "webview").string();
    shell = WindowShell::create(
        cfg, [this](const std::string& text, Responder r) { dispatch_call_text(*rt, text, r); }, &err);
    rt = make_runtime(shell.get());
    rt->builtins = [s = shell.get()](const std::string& f, const std::string& o, const Json& a, const Responder& r) {
      s->builtin(f, o, a, r);
    };
    register_states(rt->states);
    app_setup(*rt, SetupOptions{.window = false, .window_state = {}});
  }
  ~InProcessShell() { reset_global_app_handle_for_tests(); }

  std::string eval(const std::string& script, std::chrono::milliseconds limit = 10s) {
    std::optional<std::string> out;
    shell->evaluate(script, [&](std::string r) { out = r; });
    pump_until([&] { return out.has_value(); }, limit);
    return out.value_or("!timeout");
  }
  // Pumps the loop until the script answers true.
  bool wait_for(const std::string& condition, std::chrono::milliseconds limit = 15s) {
    return pump_until([&] { return eval("return !!(" + condition + ")") == "true"; }, limit);
  }
  // Calls a command of the core from the page, as the interface does; the reply envelope as JSON.
  Json call(const std::string& cmd, const Json& args) {
    std::string script = "return await window.webkit.messageHandlers.korvane.postMessage(" +
                         json_dump(Json(json_dump(Json{{"cmd", cmd}, {"args", args}}))) + ")";
    auto text = json_parse(eval(script));
    if (!text || !text->is_string()) return Json{{"ok", false}, {"error", "no reply"}};
    auto env = json_parse(text->get<std::string>());
    return env ? *env : Json{{"ok", false}, {"error", "unreadable reply"}};
  }
  void click(const std::string& selector) {
    eval("document.querySelector(" + json_dump(Json(selector)) + ").click(); return true");
  }
  void screenshot(const std::string& name) {
    pump_until([] { return false; }, 400ms);  // let the page paint
    auto shot = std::string(KORVANE_BUILD_DIR) + "/" + name;
    auto r = test::run_process({"/usr/bin/import", "-window", "root", shot}, {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
};

constexpr const char* kCard = "e2e-noop-1";

Json noop_card(int64_t ts) {
  return Json{{"id", kCard},
              {"kind", "practice"},
              {"badge", "Practice"},
              {"badge_tone", nullptr},
              {"time_label", nullptr},
              {"title", "Practice: send invoice INV-E2E"},
              {"subtitle", "A practice card: approving it sends nothing"},
              {"body_json", R"(["Approve it to feel how a held action goes out."])"},
              {"draft", nullptr},
              {"labels_json", nullptr},
              {"source_kind", "system"},
              {"source_ref", "demo-invoice-e2e"},
              {"status", "pending"},
              {"hash", "demo-invoice-e2e"},
              {"ts", ts},
              {"archetype", nullptr},
              {"payload_json", R"({"handler":"act-noop"})"}};
}

bool has_row(const Json& rows, const std::string& classification, const std::string& card) {
  if (!rows.is_array()) return false;
  for (const auto& r : rows) {
    if (r.value("classification", Json()).is_string() && r["classification"] == classification &&
        r.value("card_id", Json()).is_string() && r["card_id"] == card) {
      return true;
    }
  }
  return false;
}

}  // namespace

TEST(ApprovalsEndToEnd, NoopCardIsApprovedHeldFiredAndLogged) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  InProcessShell s;
  ASSERT_TRUE(s.shell);
  s.shell->present();
  ASSERT_TRUE(s.wait_for("window.__korvaneTest && document.querySelector('.rail-item')")) << "the interface did not start";
  // The hold windows are ten seconds and more; the test hook shortens them.
  s.eval("window.__korvaneTest.setHoldMs(2000); return true");

  // A no-op card saved through the core shows in Approvals.
  auto saved = s.call("db_save_card", Json{{"card", noop_card(now_unix_ms())}});
  ASSERT_EQ(saved["ok"], true) << json_dump(saved);
  s.click(".rail-item[data-view=\"console\"]");
  ASSERT_TRUE(s.wait_for(std::string("document.querySelector('[data-card=\"") + kCard + "\"]')"))
      << "the card did not reach Approvals";
  s.click(std::string("[data-card=\"") + kCard + "\"]");
  const std::string approve = std::string("[data-card-detail=\"") + kCard + "\"] [data-act=\"approve\"]";
  ASSERT_TRUE(s.wait_for("document.querySelector('" + approve + "')"));
  s.screenshot("shell-e2e-approvals.png");

  // Approving arms the hold, which runs out and fires.
  s.click(approve);
  const std::string hold = std::string("document.querySelector('[data-hold=\"hold-") + kCard + "\"]')";
  ASSERT_TRUE(s.wait_for(hold, 5s)) << "no hold was armed";
  s.screenshot("shell-e2e-hold.png");
  auto rows = s.call("db_list_pending_sends", Json::object());
  ASSERT_EQ(rows["ok"], true) << json_dump(rows);
  ASSERT_EQ(rows["value"].size(), 1u);
  EXPECT_EQ(rows["value"][0]["kind"], "practice");
  ASSERT_TRUE(s.wait_for("!" + hold, 10s)) << "the hold did not run out";
  ASSERT_TRUE(pump_until([&] { return s.eval("return await window.__korvaneTest.idle()") == "true"; }, 10s));

  // The core fired it: the card is approved, the act door wrote its row, the
  // interface wrote its own once the outcome was known, and the held row is gone.
  auto cards = s.call("db_list_cards", Json::object());
  ASSERT_EQ(cards["ok"], true);
  ASSERT_FALSE(cards["value"].empty());
  EXPECT_EQ(cards["value"][0]["status"], "approved");
  auto log = s.call("db_list_action_log", Json{{"limit", 50}});
  ASSERT_EQ(log["ok"], true) << json_dump(log);
  EXPECT_TRUE(has_row(log["value"], "card_approved", kCard)) << json_dump(log);
  EXPECT_TRUE(has_row(log["value"], "act_fired_noop", kCard)) << json_dump(log);
  EXPECT_TRUE(has_row(log["value"], "act_noop", kCard)) << json_dump(log);
  EXPECT_EQ(s.call("db_list_pending_sends", Json::object())["value"], Json::array());

  // History shows the act row.
  s.click(".rail-item[data-view=\"history\"]");
  EXPECT_TRUE(s.wait_for("[...document.querySelectorAll('.pill')].some(p => p.textContent === 'act_fired_noop')"))
      << "History did not show act_fired_noop";
  s.screenshot("shell-e2e-history.png");

  // The decision survives the interface starting again: the card comes back decided.
  s.eval("location.reload(); return true");
  ASSERT_TRUE(s.wait_for("window.__korvaneTest && document.querySelector('.rail-item')"));
  s.click(".rail-item[data-view=\"console\"]");
  ASSERT_TRUE(s.wait_for("document.querySelectorAll('.approvals .tab').length === 4"));
  s.eval("document.querySelectorAll('.approvals .tab')[2].click(); return true");  // Decided
  EXPECT_TRUE(s.wait_for(std::string("document.querySelector('[data-card=\"") + kCard + "\"] .st-approved')"))
      << "the approved card did not come back as approved: "
      << s.eval("return document.querySelector('.card-list')?.innerText");
  s.screenshot("shell-e2e-restarted.png");
}
