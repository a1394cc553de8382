#include "app/app_run.h"

#include <pthread.h>

#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/runtime.h"
#include "app/startup.h"
#include "app/ui_assets.h"
#include "cards/toasts.h"
#include "kernel/helpers.h"
#include "platform/single_instance.h"
#include "platform/window_shell.h"
#include "store/restore_apply.h"

namespace korvane {

namespace {

// How long a copy started by a restart waits for the instance lock.
constexpr int kRestartLockWaitMs = 120000;

// The shell configuration, built once on a thread with a large stack.
struct GeneratedContext {
  WindowConfig window;
  size_t asset_count = 0;
};

bool generated_context(GeneratedContext& ctx) {
  auto dir = data_dir_path();
  ctx.window.webview_data_dir = dir ? (*dir / "webview").string() : std::string();
  ctx.asset_count = ui_asset_keys().size();
  ctx.window.icon_png = toast_icon_png();
  ctx.window.pages = ui_asset_serve;
  return true;
}

void* context_thread(void* arg) {
  auto* ctx = static_cast<GeneratedContext*>(arg);
  return generated_context(*ctx) ? ctx : nullptr;
}

[[noreturn]] void fatal_start_box(const std::string& err) {
  std::fprintf(stderr, "[korvane-harness] FATAL: the app window could not open: %s\n", err.c_str());
  std::string text =
      "Korvane could not open its window. The usual cause is a missing or damaged WebKitGTK runtime "
      "(the libwebkit2gtk-4.1 package) or no graphical display, which this app uses to draw its screen.\n\n"
      "Install it with your system's package manager (on Debian: apt install libwebkit2gtk-4.1-0) and start "
      "Korvane again.\n\nTechnical detail (show this to whoever helps you): " +
      err;
  std::string ignored;
  if (WindowShell::init_toolkit(&ignored)) show_error_box("Korvane could not start", text);
  std::exit(1);
}

}  // namespace

void already_starting_notice() {
  const std::string caption = "Korvane is already starting";
  const std::string text =
      "Korvane is already starting on this computer. Its window will open in a moment. You do not need to start it "
      "again.";
  std::fprintf(stderr, "[korvane-harness] %s: %s\n", caption.c_str(), text.c_str());
  std::string ignored;
  if (WindowShell::init_toolkit(&ignored)) show_info_box(caption, text);
}

int app_run(int, char**, const std::function<void(WindowShell&)>& on_window) {
  // A copy started by the restart that applies a restore waits for the old
  // process to end first, or the old one's instance lock would turn it away.
  const bool restarted = restart_wait_for_previous();
  // Single instance first: a second launch must not run any setup step.
  SingleInstance::Outcome outcome;
  static std::atomic<WindowShell*> shell_ptr{nullptr};
  std::string err;
  auto instance = SingleInstance::acquire(
      &outcome,
      [] {
        std::fprintf(stderr, "[korvane-harness] second launch refused — focusing the window already open\n");
        WindowShell* s = shell_ptr.load();
        if (!s) return false;  // still starting: the new launch shows the notice
        s->post_main([s] { s->present(); });
        return true;
      },
      // The copy it replaces may still be letting go on a loaded machine; handed
      // over, the restart would leave nothing running once that copy ended.
      &err, restarted ? kRestartLockWaitMs : 0);
  if (outcome == SingleInstance::Outcome::HandedOver) return 0;
  if (outcome == SingleInstance::Outcome::HandedOverStarting) {
    already_starting_notice();
    return 0;
  }
  if (outcome == SingleInstance::Outcome::Failed) {
    std::fprintf(stderr, "[korvane-harness] single-instance guard unavailable: %s\n", err.c_str());
  }

  // The configuration is built on its own thread with an 8 MiB stack.
  GeneratedContext ctx;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t th;
  int rc = pthread_create(&th, &attr, context_thread, &ctx);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  void* result = nullptr;
  pthread_join(th, &result);
  if (!result) {
    std::fprintf(stderr, "[korvane-harness] the generated context failed during creation\n");
    std::exit(101);
  }

  if (!WindowShell::init_toolkit(&err)) fatal_start_box(err);

  std::unique_ptr<Runtime> rt;
  auto shell = WindowShell::create(
      ctx.window,
      [&rt](std::string text, Responder respond) { dispatch_call_text(*rt, std::move(text), std::move(respond)); },
      &err);
  if (!shell) fatal_start_box(err);
  rt = make_runtime(shell.get());
  rt->builtins = [s = shell.get()](const std::string& family, const std::string& op, const Json& args,
                                   const Responder& respond) { s->builtin(family, op, args, respond); };
  register_states(rt->states);
  SetupOptions setup{.window = true, .window_state = {}, .main_window_id = {}};
  if (!ctx.window.webview_data_dir.empty()) {
    std::string file = (std::filesystem::path(ctx.window.webview_data_dir).parent_path() / ".window-state.json").string();
    setup.window_state = [s = shell.get(), file] { s->persist_state(file); };
  }
  setup.main_window_id = [s = shell.get()] { return s->native_window_id(); };
  app_setup(*rt, setup);
  shell_ptr.store(shell.get());
  if (on_window) on_window(*shell);
  int code = shell->run();
  std::fflush(stderr);
  // Nothing is joined at shutdown: the process ends and its children with it.
  std::_Exit(code);
}

}  // namespace korvane
