/*
 * Prints the app's own page to a PDF through WebKitGTK's print operation, and shows a file in the
 * desktop's file manager. A print request is copied to the heap and carried out from the main
 * loop, where the GTK and WebKit objects are used; its outcome comes back through the callback, at
 * most once. Showing a file blocks the caller instead: it asks over the session bus first and
 * falls back to opening the parent folder.
 */
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>

#include "platform/open_path.h"
#include "platform/page_pdf.h"

namespace korvane {

namespace {

constexpr const char* kAppOrigin = "korvane://app/";

// The web view of the toplevel window that shows the app's own page.
WebKitWebView* find_app_view() {
  WebKitWebView* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  // A web view counts only as the direct child of its window, and one that has loaded nothing yet
  // has a null URI and is passed over. The returned view is borrowed: no reference is taken, and
  // g_list_free frees the list but not the windows.
  for (GList* l = tops; l && !found; l = l->next) {
    if (!GTK_IS_BIN(l->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
    if (uri && g_str_has_prefix(uri, kAppOrigin)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(tops);
  return found;
}

struct PrintJob {
  std::function<void(PagePrintOutcome)> done;
  bool delivered = false;
  // The flag is set before the callback runs, so a second outcome is dropped even if it arrives
  // while done is still running.
  void deliver(PagePrintOutcome o) {
    if (delivered) return;
    delivered = true;
    done(std::move(o));
  }
};

// Until job.release() below, this function owns the job, so each early return delivers its outcome
// and then frees it. After that the print operation's signals deliver, and its end frees the job.
void start_print(const std::string& path, const PdfPageSetup& setup, std::unique_ptr<PrintJob> job) {
  WebKitWebView* view = find_app_view();
  if (!view) {
    job->deliver({PagePrintOutcome::Unreachable, "no window shows the app's page"});
    return;
  }
  GError* err = nullptr;
  // GLib accepts only an absolute path here; a relative one ends as NotStarted. The error is freed
  // after deliver because the message points into it.
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) {
    job->deliver({PagePrintOutcome::NotStarted, err ? err->message : "the path is no file name"});
    if (err) g_error_free(err);
    return;
  }
  // Printing backgrounds is a setting of the web view, not of the print job, so it has to be in
  // place before the print starts.
  webkit_settings_set_print_backgrounds(webkit_web_view_get_settings(view), setup.print_backgrounds);

  GtkPrintSettings* settings = gtk_print_settings_new();
  // Picks GTK's file printer; the format and URI keys then say what it writes and where, so no
  // dialog has to ask.
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  gtk_print_settings_set_orientation(settings, GTK_PAGE_ORIENTATION_PORTRAIT);
  g_free(uri);
  GtkPageSetup* page = gtk_page_setup_new();
  // The real size is the width and height from setup, in inches; "A4" is only the display name.
  // The page setup keeps its own copy, so paper can be freed below.
  GtkPaperSize* paper = gtk_paper_size_new_custom("korvane-invoice", "A4", setup.width_in, setup.height_in,
                                                  GTK_UNIT_INCH);
  gtk_page_setup_set_paper_size(page, paper);
  gtk_page_setup_set_orientation(page, GTK_PAGE_ORIENTATION_PORTRAIT);
  gtk_page_setup_set_top_margin(page, setup.margin_top_in, GTK_UNIT_INCH);
  gtk_page_setup_set_bottom_margin(page, setup.margin_bottom_in, GTK_UNIT_INCH);
  gtk_page_setup_set_left_margin(page, setup.margin_left_in, GTK_UNIT_INCH);
  gtk_page_setup_set_right_margin(page, setup.margin_right_in, GTK_UNIT_INCH);
  gtk_paper_size_free(paper);

  WebKitPrintOperation* op = webkit_print_operation_new(view);
  webkit_print_operation_set_print_settings(op, settings);
  webkit_print_operation_set_page_setup(op, page);
  g_object_unref(settings);
  g_object_unref(page);
  // "failed" comes before "finished" when the print goes wrong; the job
  // keeps only the first outcome. It lives until the operation is gone.
  PrintJob* raw = job.release();
  g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* e, gpointer p) {
                     static_cast<PrintJob*>(p)->deliver({PagePrintOutcome::Failed, e ? e->message : "unknown error"});
                   }),
                   raw);
  // Also drops the reference that webkit_print_operation_new gave; once the last one goes, the
  // weak reference below deletes the job. For a failed print the order is: "failed" delivers
  // Failed, "finished" tries Done and is ignored, then the operation and the job go.
  g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* o, gpointer p) {
                     static_cast<PrintJob*>(p)->deliver({PagePrintOutcome::Done, {}});
                     g_object_unref(o);
                   }),
                   raw);
  g_object_weak_ref(G_OBJECT(op), +[](gpointer p, GObject*) { delete static_cast<PrintJob*>(p); }, raw);
  // Returns before the output is written, which is why the handlers are connected first.
  webkit_print_operation_print(op);
}

}  // namespace

void print_app_page_to_pdf(const std::string& path, const PdfPageSetup& setup,
                           std::function<void(PagePrintOutcome)> done) {
  // Without an open display there is no window and no main loop to wait for.
  if (!gdk_display_get_default()) {
    done({PagePrintOutcome::Unreachable, "no window shows the app's page"});
    return;
  }
  struct Work {
    std::string path;
    PdfPageSetup setup;
    std::unique_ptr<PrintJob> job;
  };
  // The references may be gone by the time the main loop gets here, so path and setup are copied
  // and done is moved.
  auto* work = new Work{path, setup, std::make_unique<PrintJob>(PrintJob{std::move(done)})};
  // Default priority queues the print with ordinary events instead of behind them. The callback
  // runs once, and the destroy function then frees the Work, whose job has been moved out by then.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<Work*>(p);
        start_print(w->path, w->setup, std::move(w->job));
        return G_SOURCE_REMOVE;
      },
      work, [](gpointer p) { delete static_cast<Work*>(p); });
}

std::expected<void, std::string> show_file_in_folder(const std::string& path) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri) {
      const char* uris[] = {uri, nullptr};
      // "^as" reads the null-terminated array of URIs and the last "s" is an empty startup id. A
      // null result covers every failure, including no answer within 5000 ms, and leads to the
      // fallback.
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      g_free(uri);
      if (r) {
        g_variant_unref(r);
        g_object_unref(bus);
        return {};
      }
    }
    g_object_unref(bus);
  } else if (err) {
    g_error_free(err);
  }
  // No file manager answers on the bus: open the folder instead.
  return open_path(std::filesystem::path(path).parent_path().string());
}

}  // namespace korvane
