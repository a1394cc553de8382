// A GTK window that shows one text in large type, for the screen watch tests.
// Says its window id on standard output once shown; every line read from
// standard input becomes the shown text, and "shown" is written once the new
// text is on the screen, so a test knows when a capture sees it.
//   korvane-fixture-text TITLE PROGRAM-CLASS TEXT
#include <cstdio>
#include <string>

#include "gtk_fixture.h"

namespace {

GtkWidget* g_label = nullptr;
std::string g_pending_line;
bool g_awaiting_paint = false;

void set_text(const std::string& text) {
  gchar* markup = g_markup_printf_escaped("<span font_desc=\"Sans Bold 28\">%s</span>", text.c_str());
  gtk_label_set_markup(GTK_LABEL(g_label), markup);
  g_free(markup);
}

void on_after_paint(GdkFrameClock*, gpointer) {
  if (!g_awaiting_paint) return;
  g_awaiting_paint = false;
  gdk_display_sync(gdk_display_get_default());
  std::printf("shown\n");
  std::fflush(stdout);
}

gboolean on_input(GIOChannel* ch, GIOCondition cond, gpointer win) {
  if (cond & (G_IO_HUP | G_IO_ERR)) {
    gtk_main_quit();
    return FALSE;
  }
  gchar* line = nullptr;
  gsize len = 0;
  if (g_io_channel_read_line(ch, &line, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL || !line) return TRUE;
  std::string text(line, len);
  g_free(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  set_text(text);
  g_awaiting_paint = true;
  gtk_widget_queue_draw(GTK_WIDGET(win));
  return TRUE;
}

void on_shown(GtkWidget* w) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(w);
  if (clock) g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const char* title = argc > 1 ? argv[1] : "Front desk";
  const char* cls = argc > 2 ? argv[2] : "Textfix";
  const char* text = argc > 3 ? argv[3] : "";
  GtkWidget* win = korvane::test::gtk_fixture_window(&argc, &argv, title, cls, 900, 240);
  g_label = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(g_label), TRUE);
  gtk_container_add(GTK_CONTAINER(win), g_label);
  set_text(text);
  korvane::test::gtk_fixture_announce(win, on_shown);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, win);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
