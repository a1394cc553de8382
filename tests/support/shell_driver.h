// Drives the real window in-process for tests: the GTK loop is pumped by the
// test, script runs in the page, and commands go through the page's channel
// exactly as the interface sends them.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime.h"
#include "app/startup.h"
#include "app/ui_assets.h"
#include "cards/toasts.h"
#include "common/json.h"
#include "platform/window_shell.h"
#include "store/settings.h"
#include "support/invoke.h"
#include "support/page_driver.h"

namespace korvane::test {

struct InProcessShell {
  std::unique_ptr<Runtime> rt;
  std::unique_ptr<WindowShell> shell;
  TempDataHome home;

  // with_store runs the headless start-up (store open and the rest), which
  // starts threads for the life of the process: once per process at most.
  // extra_rows join the real command table (rows only a test has; one named
  // like a real row takes its place); before_states may register a state ahead
  // of the program's own (the first registration of a type wins), e.g. mail
  // options that trust a test server. first_steps_done: the home has been
  // through the first-run steps (tests about something else need no welcome
  // over their window; the first-run tests ask for a home without it).
  explicit InProcessShell(bool with_store = false, std::vector<CommandEntry> extra_rows = {},
                          const std::function<void(AppStates&)>& before_states = {}, bool first_steps_done = true) {
    std::string err;
    if (!WindowShell::init_toolkit(&err)) return;
    WindowConfig cfg;
    cfg.webview_data_dir = (home.path() / "webview").string();
    cfg.icon_png = toast_icon_png();  // the program's own icon, as the program sets it
    cfg.pages = ui_asset_serve;
    shell = WindowShell::create(
        cfg, [this](std::string text, Responder r) { dispatch_call_text(*rt, std::move(text), std::move(r)); }, &err);
    rt = window_runtime(*shell, std::move(extra_rows));
    if (before_states) before_states(rt->states);
    register_states(rt->states);
    if (with_store) {
      setenv("XDG_DATA_HOME", home.path().c_str(), 1);
      app_setup(*rt, SetupOptions{.window = false, .window_state = {}, .main_window_id = {}});
      // Before the page can ask: its calls wait for the loop this constructor does not pump.
      if (first_steps_done) {
        EXPECT_TRUE(db_set_setting(*rt->states.get<DbState>(), "first_run_done", "true").has_value());
      }
    }
  }
  ~InProcessShell() { reset_global_app_handle_for_tests(); }

  // Runs script as the body of an async function; the JSON of its result.
  std::string eval(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return page_eval(*shell, script, limit);
  }
  bool page_ready() { return test::page_ready(*shell); }
  // Pumps the loop until the script answers true. The limit only bounds a
  // failure: a loaded machine may take many seconds to render a view.
  bool wait_for(const std::string& condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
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
  // Clicks what the selector finds once it is there: a view may be between
  // two renders (a list read again shows nothing until the reply comes).
  void click(const std::string& selector) {
    const std::string target = "document.querySelector(" + json_dump(Json(selector)) + ")";
    EXPECT_TRUE(wait_for(target)) << "nothing to click: " << selector;
    eval(target + "?.click(); return true");
  }
  // Types into a controlled field the way the page hears it (value setter, then the input event).
  void set(const std::string& selector, const std::string& value) {
    eval("const el = document.querySelector(" + json_dump(Json(selector)) + ");"
         "const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype"
         " : el.tagName === 'SELECT' ? HTMLSelectElement.prototype : HTMLInputElement.prototype;"
         "Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, " + json_dump(Json(value)) + ");"
         "el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));"
         "return true");
  }
  void screenshot(const std::string& name) {
    pump_until([] { return false; }, std::chrono::milliseconds(400));  // let the page paint
    auto shot = std::string(KORVANE_BUILD_DIR) + "/" + name;
    auto r = run_process({"/usr/bin/import", "-window", "root", shot}, {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
};

}  // namespace korvane::test
