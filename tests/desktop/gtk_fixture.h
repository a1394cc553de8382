// The start every GTK test window shares: X11 only, the given program class
// and title, and its window id said on standard output once it is shown.
#pragma once
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace korvane::test {

using ShownHook = void (*)(GtkWidget*);

inline GtkWidget* gtk_fixture_window(int* argc, char*** argv, const char* title, const char* cls, int width, int height) {
  gdk_set_allowed_backends("x11");
  g_set_prgname(cls);
  gdk_set_program_class(cls);
  gtk_init(argc, argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), title);
  gtk_window_set_default_size(GTK_WINDOW(win), width, height);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return win;
}

// Writes the window id when the window is first mapped, after on_shown (may be null).
inline void gtk_fixture_announce(GtkWidget* win, ShownHook on_shown) {
  g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer hook) {
                     static bool said = false;
                     if (said) return FALSE;
                     said = true;
                     if (hook) reinterpret_cast<ShownHook>(hook)(w);
                     std::printf("%lu\n", static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(w))));
                     std::fflush(stdout);
                     return FALSE;
                   }),
                   reinterpret_cast<gpointer>(on_shown));
}

}  // namespace korvane::test
