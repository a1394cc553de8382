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

#include "app/runtime.h"
#include "app/startup.h"
#include "common/json.h"
#include "platform/window_shell.h"
#include "support/invoke.h"

namespace korvane::test {

// Runs the GTK loop until done() holds or the time runs out.
template <class Pred>
bool pump_until(Pred done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    WindowShell::iterate_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct InProcessShell {
  std::unique_ptr<Runtime> rt;
  std::unique_ptr<WindowShell> shell;
  TempDataHome home;

  // with_store runs the headless start-up (store open and the rest), which
  // starts threads for the life of the process: once per process at most.
  // before_states may register a state ahead of the program's own (the first
  // registration of a type wins), e.g. mail options that trust a test server.
  explicit InProcessShell(bool with_store = false, const std::function<void(AppStates&)>& before_states = {}) {
    std::string err;
    if (!WindowShell::init_toolkit(&err)) return;
    WindowConfig cfg;
    cfg.webview_data_dir = (home.path() / "webview").string();
    shell = WindowShell::create(
        cfg, [this](const std::string& text, Responder r) { dispatch_call_text(*rt, text, r); }, &err);
    rt = make_runtime(shell.get());
    rt->builtins = [s = shell.get()](const std::string& f, const std::string& o, const Json& a, const Responder& r) {
      s->builtin(f, o, a, r);
    };
    if (before_states) before_states(rt->states);
    register_states(rt->states);
    if (with_store) {
      setenv("XDG_DATA_HOME", home.path().c_str(), 1);
      app_setup(*rt, SetupOptions{.window = false, .window_state = {}});
    }
  }
  ~InProcessShell() { reset_global_app_handle_for_tests(); }

  // Runs script as the body of an async function; the JSON of its result.
  std::string eval(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::optional<std::string> out;
    shell->evaluate(script, [&](std::string r) { out = r; });
    pump_until([&] { return out.has_value(); }, limit);
    return out.value_or("!timeout");
  }
  // Our page has loaded and its bridge is in place (the blank document the
  // view starts with is "complete" too, so the address and bridge count).
  bool page_ready() {
    return pump_until(
        [&] {
          return shell->current_uri().rfind("korvane://app/", 0) == 0 &&
                 eval("return document.readyState === 'complete' && !!window.__korvane") == "true";
        },
        std::chrono::seconds(60));
  }
  // Pumps the loop until the script answers true.
  bool wait_for(const std::string& condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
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
