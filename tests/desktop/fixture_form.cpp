// A small GTK form for the desktop fill tests, its fields named the way GTK
// programs name them: a label beside each entry, tied to it as its mnemonic
// label. Name, City, a Date field that rewrites d/m/yyyy as dd.mm.yyyy, a
// read-only Reference, a password, two fields both labelled Note, a Phone
// label matched by one field's name and another field's accessible id, an
// Email field that has only a placeholder, a Closer field that closes its
// window as soon as it is changed, and an Account field whose label stands
// beside it untied. Says each window's id on standard output
// once shown.
//   korvane-fixture-form TITLE PROGRAM-CLASS [--twice | --twice-renamed]
// --twice opens a second window of the same title in the same process;
// --twice-renamed does too, the second one giving the accessibility tree
// another name than its title.
// Lines on standard input: "freeze MS" stops answering for MS milliseconds.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gtk_fixture.h"

namespace {

GtkWidget* add_field(GtkGrid* grid, int row, const char* mnemonic, const char* a11y_id = nullptr) {
  GtkWidget* l = gtk_label_new_with_mnemonic(mnemonic);
  GtkWidget* e = gtk_entry_new();
  gtk_label_set_mnemonic_widget(GTK_LABEL(l), e);
  gtk_grid_attach(grid, l, 0, row, 1, 1);
  gtk_grid_attach(grid, e, 1, row, 1, 1);
  if (a11y_id) atk_object_set_accessible_id(gtk_widget_get_accessible(e), a11y_id);
  return e;
}

bool g_rewriting = false;

// 1/2/2025 -> 01.02.2025, as some programs do with dates.
void on_date_changed(GtkEditable* e, gpointer) {
  if (g_rewriting) return;
  std::string t = gtk_entry_get_text(GTK_ENTRY(e));
  int d = 0, m = 0, y = 0;
  char tail = 0;
  if (std::sscanf(t.c_str(), "%d/%d/%d%c", &d, &m, &y, &tail) != 3) return;
  char out[32];
  std::snprintf(out, sizeof out, "%02d.%02d.%04d", d, m, y);
  g_rewriting = true;
  gtk_entry_set_text(GTK_ENTRY(e), out);
  g_rewriting = false;
}

int g_open = 0;

void on_destroy(GtkWidget*, gpointer) {
  if (--g_open == 0) gtk_main_quit();
}

GtkWidget* form_window(const char* title) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), title);
  gtk_window_set_default_size(GTK_WINDOW(win), 360, 300);
  ++g_open;
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), nullptr);
  GtkWidget* grid = gtk_grid_new();
  gtk_container_add(GTK_CONTAINER(win), grid);
  GtkGrid* g = GTK_GRID(grid);
  add_field(g, 0, "_Name");
  add_field(g, 1, "_City");
  GtkWidget* date = add_field(g, 2, "_Date");
  g_signal_connect(date, "changed", G_CALLBACK(on_date_changed), nullptr);
  GtkWidget* ref = add_field(g, 3, "_Reference");
  gtk_entry_set_text(GTK_ENTRY(ref), "R-1");
  gtk_editable_set_editable(GTK_EDITABLE(ref), FALSE);
  GtkWidget* secret = add_field(g, 4, "_Secret");
  gtk_entry_set_visibility(GTK_ENTRY(secret), FALSE);
  gtk_entry_set_text(GTK_ENTRY(secret), "hunter2");
  add_field(g, 5, "N_ote");
  add_field(g, 6, "No_te");
  add_field(g, 7, "_Phone");
  add_field(g, 8, "_Mobile", "Phone");
  GtkWidget* email = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(email), "Email");
  gtk_grid_attach(g, email, 1, 9, 1, 1);
  GtkWidget* closer = add_field(g, 10, "C_loser");
  g_signal_connect(closer, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
                     gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(e)));
                   }),
                   nullptr);
  // A plain label beside its field, not tied to it.
  gtk_grid_attach(g, gtk_label_new("Account"), 0, 11, 1, 1);
  gtk_grid_attach(g, gtk_entry_new(), 1, 11, 1, 1);
  GtkWidget* ok = gtk_button_new_with_label("OK");
  gtk_grid_attach(g, ok, 0, 12, 2, 1);
  g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                     std::printf("%lu\n", static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(w))));
                     std::fflush(stdout);
                     return FALSE;
                   }),
                   nullptr);
  return win;
}

// A program that hangs: its main loop does nothing for a while.
gboolean on_input(GIOChannel* ch, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(ch, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) return FALSE;
  int ms = 0;
  if (std::sscanf(line, "freeze %d", &ms) == 1) usleep(static_cast<useconds_t>(ms) * 1000);
  g_free(line);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  const char* title = argc > 1 ? argv[1] : "Order form";
  const char* cls = argc > 2 ? argv[2] : "Formfix";
  bool renamed = argc > 3 && std::strcmp(argv[3], "--twice-renamed") == 0;
  bool twice = renamed || (argc > 3 && std::strcmp(argv[3], "--twice") == 0);
  gdk_set_allowed_backends("x11");
  g_set_prgname(cls);
  gdk_set_program_class(cls);
  gtk_init(&argc, &argv);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN, on_input, nullptr);
  gtk_widget_show_all(form_window(title));
  if (twice) {
    GtkWidget* second = form_window(title);
    if (renamed) atk_object_set_name(gtk_widget_get_accessible(second), "Order form, renamed");
    gtk_widget_show_all(second);
  }
  gtk_main();
  return 0;
}
