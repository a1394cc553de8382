/*
 * Turns the window moves reported by the X11 move watch into the interface events for drag start,
 * drag end and drop. Installing stores the app handle and main window id in process-wide atomics,
 * then starts a detached thread; the watch callback there loads both and hands each move to the
 * event function. That function reads the desktop through a set of replaceable callbacks.
 */
#include "desktop/window_drop.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/utf8.h"
#include "platform/x11_move_watch.h"

namespace korvane {

namespace {

// Set once at start-up, before the watch thread starts, never cleared.
std::atomic<AppHandle*> g_app{nullptr};
std::atomic<uint32_t> g_main{0};

bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

void failed_line(const std::string& why) {
  std::fprintf(stderr,
               "[korvane-harness] window-drop hook FAILED to install (%s) — drop-adopt gesture disabled; picker "
               "adoption still works\n",
               why.c_str());
}

}  // namespace

DropEnv drop_env_desktop() {
  return DropEnv{x11_window_maximized_or_minimized, x11_pointer_position, x11_outer_rect,
                 [](uint32_t w) { return window_title_cut(x11_window_title(w)); }};
}

// The limit counts UTF-16 units, so a character above U+FFFF costs two. After 510 units such a
// character would make 512, so a replacement character takes the last unit; after exactly 511
// units nothing more is added.
std::string window_title_cut(const std::string& title) {
  std::string out;
  size_t units = 0;
  for (size_t i = 0; i < title.size();) {
    char32_t c = utf8_next(title, i);
    size_t need = c > 0xFFFF ? 2 : 1;
    if (units + need > 511) {
      // Half of a pair fits: it arrives unpaired, as a replacement character.
      if (units < 511) utf8_append(out, U'\uFFFD');
      break;
    }
    units += need;
    utf8_append(out, c);
  }
  return out;
}

// Moves of the main window itself, and moves seen while it is maximized or minimized, give no
// event.
void window_drop_event(AppHandle* app, uint32_t main, bool start, uint32_t window, const DropEnv& env) {
  if (!app || main == 0) return;
  if (window == main) return;
  if (env.main_maximized_or_minimized(main)) return;
  if (start) {
    std::string title = env.title_of(window);
    if (!blank(title)) app->emit("window-drag-start", Json{{"title", title}});
    return;
  }
  // Sent before the pointer and rectangle are read, so the interface hears the end of the drag
  // even when either read fails or the drop lands elsewhere.
  app->emit("window-drag-end", Json(nullptr));
  int x = 0, y = 0, l = 0, t = 0, r = 0, b = 0;
  if (!env.pointer(x, y)) return;
  if (!env.main_rect(main, l, t, r, b)) return;
  // All four edges count as inside: with l = 100 and r = 500, both x = 100 and x = 500 are
  // accepted.
  if (x < l || x > r || y < t || y > b) return;
  std::string title = env.title_of(window);
  if (!blank(title)) app->emit("window-dropped", Json{{"hwnd", window}, {"title", title}});
}

void window_drop_install(AppHandle* app, uint32_t main_window_id) {
  AppHandle* none = nullptr;
  g_app.compare_exchange_strong(none, app);
  uint32_t zero = 0;
  if (main_window_id != 0) g_main.compare_exchange_strong(zero, main_window_id);
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  // The variable matters only when there is no main window id; with an id the watch starts even in
  // a session that sets it.
  if (main_window_id == 0 && wl && *wl) {
    // Our window is not an X11 window: other programs' moves cannot be seen.
    failed_line("a Wayland session shows no other programs' window moves");
    return;
  }
  // Nothing joins or stops this thread, so the app handle must stay alive as long as moves can
  // arrive. The callback holds env by reference, which is valid until the watch call returns.
  std::thread([] {
    DropEnv env = drop_env_desktop();
    std::string why = x11_move_watch_run([&env](const MoveWatchEvent& e) {
      window_drop_event(g_app.load(), g_main.load(), e.kind == MoveWatchEvent::Start, e.window, env);
    });
    if (!why.empty()) failed_line(why);
  }).detach();
}

}  // namespace korvane
