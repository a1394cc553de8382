// Showing a saved invoice in the file manager: the freedesktop FileManager1
// ShowItems call on the session bus. A small service on the test's own bus
// stands in for the desktop's file manager and records what it was asked.
#include <gio/gio.h>

#include <condition_variable>
#include <thread>

#include "desktop/invoice_pdf.h"
#include "documents/documents_fixture.h"
#include "kernel/app_error.h"

namespace korvane {
namespace {

// Runs a GLib main loop on its own thread, so the fake can answer a D-Bus call while the test
// thread is busy making it. The two threads share state_ and shown_, both guarded by mu_.
class FakeFileManager {
 public:
  FakeFileManager() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // Started in the body, once every member is initialised, because serve() uses the mutex, the
    // condition variable and loop_.
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lk(mu_);
    // If ten seconds pass without an answer from the bus, state_ stays 0 and ready() returns
    // false.
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return state_ != 0; });
  }
  ~FakeFileManager() {
    // The quit goes through ctx_ so that a running loop stops on its own thread. The join must
    // come before the unrefs, since serve() still uses both objects.
    g_main_context_invoke(ctx_, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool ready() {
    std::lock_guard lk(mu_);
    return state_ == 1;
  }
  std::vector<std::string> shown() {
    std::lock_guard lk(mu_);
    return shown_;
  }

 private:
  void serve() {
    // Must precede the registration and the name request: GDBus delivers their callbacks to the
    // context that is the thread's default at that moment, and loop_ runs only ctx_.
    g_main_context_push_thread_default(ctx_);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return set_state(2);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
          auto* me = static_cast<FakeFileManager*>(self);
          GVariantIter* it = nullptr;
          const gchar* startup = nullptr;
          // The iterator is allocated here and freed below, while the & strings are borrowed from
          // params, so push_back copies each URI.
          g_variant_get(params, "(as&s)", &it, &startup);
          const gchar* uri = nullptr;
          std::lock_guard lk(me->mu_);
          while (g_variant_iter_next(it, "&s", &uri)) me->shown_.push_back(uri);
          g_variant_iter_free(it);
          // Replies after the URIs are stored, so a caller that waits for the reply finds them in
          // shown().
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeFileManager*>(self)->set_state(1); },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeFileManager*>(self)->set_state(2); }, this,
        nullptr);
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    g_main_context_pop_thread_default(ctx_);
  }
  void set_state(int s) {
    {
      std::lock_guard lk(mu_);
      // The first result stands: losing the name after owning it leaves 1 in place.
      if (state_ == 0) state_ = s;
    }
    cv_.notify_all();
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;  // 1 owns the name, 2 could not
  std::vector<std::string> shown_;
};

class ShowItems : public test::DocumentsHome {};

TEST_F(ShowItems, TheFileManagerIsAskedToSelectTheSavedFile) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus";
  FakeFileManager fm;
  ASSERT_TRUE(fm.ready()) << "could not own org.freedesktop.FileManager1";
  invoice_pdf_set_printer_for_tests(
      [](const std::string& path, const PdfPageSetup&, std::function<void(PagePrintOutcome)> done) {
        std::ofstream(path) << "%PDF-1.4";
        done({});
      },
      std::chrono::seconds(5));
  auto saved = invoice_save_pdf("Invoice #5 für Tan");
  // Clears the stub before the first ASSERT, which would leave the test early and keep it set.
  invoice_pdf_set_printer_for_tests({}, std::chrono::seconds(60));
  ASSERT_TRUE(saved) << app_error_text(saved.error());
  auto r = invoice_show_pdf(*saved);
  ASSERT_TRUE(r) << app_error_text(r.error());
  // The space, # and ü must arrive escaped, as %20, %23 and %C3%BC; a bare # would begin a
  // fragment.
  char* uri = g_filename_to_uri(saved->c_str(), nullptr, nullptr);
  EXPECT_EQ(fm.shown(), std::vector<std::string>{uri});
  g_free(uri);
}

}  // namespace
}  // namespace korvane
