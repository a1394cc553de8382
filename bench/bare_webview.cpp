// The floor under start-up: a bare GTK window with one WebKitGTK web view
// loading a blank page, nothing else. It prints the same figures as
// bench_startup (time from the process's start to the loaded page, then the
// PSS of the process and its web view processes after the idle seconds), so
// bench/startup_pair.sh can run the two side by side and report ratios.
// Deliberately links only GTK and WebKitGTK, never the core.
//
//   bench_bare_webview [idle_seconds=10]   (needs a display)
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "proc_figures.h"

using namespace korvane::bench;

namespace {

struct Run {
  double started = 0;
  int idle_s = 10;
  bool loaded = false;
};

void on_load(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (ev != WEBKIT_LOAD_FINISHED || run->loaded) return;
  run->loaded = true;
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
  run.idle_s = argc > 1 ? std::atoi(argv[1]) : 10;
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
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &run);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  std::filesystem::remove_all(dir);
  std::_Exit(run.loaded ? 0 : 1);
}
