// The real window for the window benchmarks: the GTK shell with the runtime
// behind it, set up as the program does, with a hook on every reply.
#pragma once
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime.h"
#include "bench_store.h"
#include "app/startup.h"
#include "app/ui_assets.h"
#include "platform/window_shell.h"
#include "store/settings.h"
#include "support/page_driver.h"

namespace korvane::bench {

struct Window {
  std::unique_ptr<Runtime> rt;
  std::unique_ptr<WindowShell> shell;
  std::function<void()> on_reply;  // called on a reply's way back (any thread)
  // A baseline: parse each page call on the main thread, where the window's
  // loop runs, instead of handing its text to the intake lane.
  bool parse_on_main = false;

  bool open(const std::string& webview_dir, std::vector<CommandEntry> extra_rows = {}) {
    std::string err;
    if (!WindowShell::init_toolkit(&err)) {
      std::fprintf(stderr, "no display: %s\n", err.c_str());
      return false;
    }
    WindowConfig cfg;
    cfg.webview_data_dir = webview_dir;
    cfg.pages = ui_asset_serve;
    shell = WindowShell::create(
        cfg,
        [this](std::string text, Responder respond) {
          Responder hooked = [this, respond](Reply r) {
            if (on_reply) on_reply();
            respond(std::move(r));
          };
          if (!parse_on_main) return dispatch_call_text(*rt, std::move(text), std::move(hooked));
          std::string err;
          auto call = json_parse(text, &err);
          if (!call || !call->is_object() || !call->contains("cmd"))
            return hooked(Reply::reject("invalid call: " + err));
          dispatch_call(*rt, (*call)["cmd"].get<std::string>(), call->value("args", Json::object()), hooked);
        },
        &err);
    if (!shell) {
      std::fprintf(stderr, "window: %s\n", err.c_str());
      return false;
    }
    rt = test::window_runtime(*shell, std::move(extra_rows));
    register_states(rt->states);
    app_setup(*rt, SetupOptions{.window = false, .window_state = {}, .main_window_id = {}});
    // A fresh data folder would open the first-run steps over the views the
    // benchmarks drive, and they would take every click and key. Set before
    // the page can ask: its calls wait for the loop, which is not running yet.
    if (auto done = db_set_setting(*rt->states.get<DbState>(), "first_run_done", "true"); !done) {
      std::fprintf(stderr, "could not mark the first-run steps done: %s\n", done.error().message.c_str());
      return false;
    }
    return true;
  }

  bool page_ready() { return test::page_ready(*shell); }

  // Runs the window's loop as the program does (gtk_main) while drive runs
  // on a thread of its own; the loop ends when drive returns.
  void run_while(const std::function<void()>& drive) {
    std::thread driver([&] {
      drive();
      shell->post_main([this] { shell->exit(0); });
    });
    shell->run();
    driver.join();
  }
};

}  // namespace korvane::bench
