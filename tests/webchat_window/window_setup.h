// The set-up every web chat window test shares: the stand-in chat pages, the
// program's own browser state launched headless, the real window with its
// store, a tiny chat model installed before the page runs, and the apps'
// start pages pointed at the stand-ins.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "models/chat_server_fixture.h"
#include "support/shell_driver.h"
#include "support/webchat_fixture.h"
#include "webchat/browser_session.h"

namespace korvane::test {

struct WebChatWindow {
  WebChatFixture fixture;
  std::shared_ptr<WebBrowserState> web;
  // Never freed: the store's start-up threads live as long as the process.
  InProcessShell* shell = nullptr;
};

// Fills w and answers "" when the window is up with `model` (a file of the
// tiny models) serving; otherwise what is missing.
inline std::string open_webchat_window(WebChatWindow& w, const char* model, const Json& fx) {
  if (!std::filesystem::exists(tiny_chat_model().parent_path() / model)) return "tiny models missing; run scripts/setup";
  if (!chat_port_freed()) return kChatPortBusy;
  // Other programs on a shared machine must not make the passes stand down for memory.
  setenv("KORVANE_MEM_CAP_PCT", "99", 1);
  if (auto err = w.fixture.start(); !err.empty()) return err;
  if (!w.fixture.set_fx(fx)) return "the stand-in pages took no state";
  // Headless (and without the sandbox, which refuses root) for the machine the tests run on.
  w.web = web_browser_state_new();
  w.web->launch.extra_args = {"--headless=new", "--disable-gpu"};
  if (geteuid() == 0) w.web->launch.extra_args.push_back("--no-sandbox");
  auto web = w.web;
  w.shell = new InProcessShell(true, {}, [web](AppStates& st) { st.manage(web, "WebBrowserState"); });
  if (!w.shell->shell) return "no window";
  // The model goes in before the page runs: the interface starts the local server at once.
  std::error_code ec;
  install_tiny_chat_model(w.shell->home.path(), ec, model);
  if (ec) return ec.message();
  if (!w.shell->page_ready() || !w.shell->wait_for("window.__korvaneTest && document.querySelector('.rail-item')")) {
    return "the page did not start";
  }
  for (const char* app : {"whatsapp", "telegram"}) {
    auto r = w.shell->call("db_set_setting", Json{{"key", std::string("web_start_host_") + app},
                                                  {"valueJson", w.fixture.start_host_json(app)}});
    if (r.value("ok", false) != true) return json_dump(r);
  }
  return "";
}

}  // namespace korvane::test
