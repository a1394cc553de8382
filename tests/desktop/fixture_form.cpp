// A small GTK form for the desktop fill tests: Name, City, a Date field that
// rewrites d/m/yyyy as dd.mm.yyyy, a read-only Reference, a password, two
// fields both labelled Note, and a Phone label matched by one field's name
// and another field's accessible id. Says its window id on standard output
// once shown, and every change of a field on standard output too.
//   korvane-fixture-form TITLE PROGRAM-CLASS
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gtk_fixture.h"

namespace {

GtkWidget* add_field(GtkGrid* grid, int row, const char* label, const char* a11y_name, const char* a11y_id = nullptr) {
  GtkWidget* l = gtk_label_new(label);
  GtkWidget* e = gtk_entry_new();
  gtk_grid_attach(grid, l, 0, row, 1, 1);
  gtk_grid_attach(grid, e, 1, row, 1, 1);
  AtkObject* a = gtk_widget_get_accessible(e);
  if (a11y_name) atk_object_set_name(a, a11y_name);
  if (a11y_id) atk_object_set_accessible_id(a, a11y_id);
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

}  // namespace

int main(int argc, char** argv) {
  const char* title = argc > 1 ? argv[1] : "Order form";
  const char* cls = argc > 2 ? argv[2] : "Formfix";
  GtkWidget* win = korvane::test::gtk_fixture_window(&argc, &argv, title, cls, 360, 300);
  GtkWidget* grid = gtk_grid_new();
  gtk_container_add(GTK_CONTAINER(win), grid);
  GtkGrid* g = GTK_GRID(grid);
  add_field(g, 0, "Name", "Name");
  add_field(g, 1, "City", "City");
  GtkWidget* date = add_field(g, 2, "Date", "Date");
  g_signal_connect(date, "changed", G_CALLBACK(on_date_changed), nullptr);
  GtkWidget* ref = add_field(g, 3, "Reference", "Reference");
  gtk_entry_set_text(GTK_ENTRY(ref), "R-1");
  gtk_editable_set_editable(GTK_EDITABLE(ref), FALSE);
  GtkWidget* secret = add_field(g, 4, "Secret", "Secret");
  gtk_entry_set_visibility(GTK_ENTRY(secret), FALSE);
  gtk_entry_set_text(GTK_ENTRY(secret), "hunter2");
  add_field(g, 5, "Note", "Note");
  add_field(g, 6, "Note", "Note");
  add_field(g, 7, "Phone", "Phone");
  add_field(g, 8, "Mobile", "Mobile", "Phone");
  GtkWidget* ok = gtk_button_new_with_label("OK");
  gtk_grid_attach(g, ok, 0, 9, 2, 1);
  korvane::test::gtk_fixture_announce(win, nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
