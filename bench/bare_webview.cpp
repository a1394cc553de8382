// The floor under start-up: a bare GTK window with one WebKitGTK web view
// loading a blank page, nothing else. It prints the same figures as
// bench_startup (time from the process's start to the loaded page, then the
// PSS of the process and its web view processes after the idle seconds), so
// bench/startup_pair.sh can run the two side by side and report ratios.
// Deliberately links only GTK and WebKitGTK, never the core.
//
// With --typing it is the floor of bench_typing instead: a page with one
// text box and the typing probe; it prints "window <id>" once loaded, then
// runs each line read from its input as the body of an async function in the
// page and prints the JSON of the result on a line of its own.
//
//   bench_bare_webview [idle_seconds=10]   (needs a display)
//   bench_bare_webview --typing
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <gdk/gdkx.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "proc_figures.h"
#include "typing_probe.h"

using namespace korvane::bench;

namespace {

struct Run {
  double started = 0;
  int idle_s = 10;
  bool loaded = false;
  bool typing = false;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// One text box where a click at (170, 35) of the window lands.
constexpr const char* kTypingPage =
    "<!doctype html><html><body style=\"margin:0\">"
    "<input style=\"position:absolute;left:20px;top:20px;width:300px;height:30px\">"
    "</body></html>";

// Runs one line from the benchmark in the page and answers with its result.
gboolean on_command(GIOChannel* ch, GIOCondition, gpointer data) {
  auto* run = static_cast<Run*>(data);
  gchar* line = nullptr;
  if (g_io_channel_read_line(ch, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();  // the benchmark is done
    return G_SOURCE_REMOVE;
  }
  webkit_web_view_call_async_javascript_function(
      run->view, line, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer) {
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        char* j = v ? jsc_value_to_json(v, 0) : nullptr;
        std::printf("%s\n", j ? j : "null");
        std::fflush(stdout);
        g_free(j);
        if (v) g_object_unref(v);
      },
      nullptr);
  g_free(line);
  return G_SOURCE_CONTINUE;
}

void start_typing(Run* run) {
  webkit_web_view_call_async_javascript_function(run->view, korvane::bench::kTypingProbe, -1, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
  std::printf("window %lu\n", gdk_x11_window_get_xid(gtk_widget_get_window(run->window)));
  std::fflush(stdout);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_command, run);
}

void on_load(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (ev != WEBKIT_LOAD_FINISHED || run->loaded) return;
  run->loaded = true;
  if (run->typing) return start_typing(run);
  std::printf("page loaded:             %8.1f ms after the process started\n", boot_ms() - run->started);
  std::fflush(stdout);
  // Idle as the program would, with the loop running, then measure.
  g_timeout_add_seconds(
      run->idle_s,
      [](gpointer d) -> gboolean {
        print_family_pss(static_cast<Run*>(d)->idle_s);
        std::fflush(stdout);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      run);
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  run.started = process_start_ms(getpid());
  run.typing = argc > 1 && std::string(argv[1]) == "--typing";
  run.idle_s = argc > 1 && !run.typing ? std::atoi(argv[1]) : 10;
  char tmpl[] = "/tmp/korvane-bare-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dir.c_str(),
                                                                   "base-cache-directory", (dir + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1480, 940);
  gtk_container_add(GTK_CONTAINER(window), view);
  run.window = window;
  run.view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &run);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), run.typing ? kTypingPage : "<!doctype html><html><body></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  std::filesystem::remove_all(dir);
  std::_Exit(run.loaded ? 0 : 1);
}
