// The program's one window: a GTK window holding a WebKit web view that shows
// the embedded interface from the app's own scheme, carries calls from the
// page to the core and events and channel messages back.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "kernel/app_handle.h"
#include "kernel/router.h"
#include "platform/page_source.h"

namespace korvane {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Korvane";
  int width = 1480;
  int height = 940;
  int min_width = 960;
  int min_height = 600;
  std::string webview_data_dir;  // persistent web storage lives here
  std::string start_uri = "korvane://app/index.html";
  std::string icon_png;  // the window's own icon; the review badge is drawn over it
  PageSource pages;      // the interface's files; a window without them is not made
};

// A call from the page: the posted text and where its single reply goes.
// Called on the main thread, which it must hand the text on from at once;
// respond may be called from any thread.
using PageCallHandler = std::function<void(std::string text, Responder respond)>;

class WindowShell : public AppHandle {
 public:
  // Initialises GTK; false with a reason when there is no display.
  static bool init_toolkit(std::string* error);
  // Handles the pending events of the main loop without blocking (for tests
  // that drive the loop themselves).
  static void iterate_pending();
  static std::unique_ptr<WindowShell> create(const WindowConfig& cfg, PageCallHandler on_call, std::string* error);
  ~WindowShell() override = default;

  // Runs the event loop until the window closes or exit() is called.
  virtual int run() = 0;
  // Un-minimise, show and focus.
  virtual void present() = 0;
  // Built-in window operations the page may call; others are refused.
  virtual void builtin(const std::string& family, const std::string& op, const Json& args,
                       const Responder& respond) = 0;
  // Puts the saved size, position and maximized state back (clamped to the
  // screen, always shown) and saves them to file as they change.
  virtual void persist_state(const std::string& file) = 0;
  // Loads a URI in the web view (tests use it to try foreign pages).
  virtual void load_uri(const std::string& uri) = 0;
  virtual std::string current_uri() = 0;
  // Runs script in the page as the body of an async function; the callback
  // gets the JSON text of its result (or "!" and the error). For tests.
  virtual void evaluate(const std::string& script, std::function<void(std::string)> done) = 0;
  // The window's X11 id; 0 when it has none (another display backend).
  virtual uint32_t native_window_id() { return 0; }
};

// A modal error notice (also written to standard error by the caller).
void show_error_box(const std::string& caption, const std::string& text);
void show_info_box(const std::string& caption, const std::string& text);

}  // namespace korvane
