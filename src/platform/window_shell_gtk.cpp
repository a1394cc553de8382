// GTK 3 + WebKitGTK 4.1 implementation of the window shell.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "platform/window_shell.h"
#include "platform/web_painting.h"

// Last: the X11 headers define macros (Status, None) that our headers name.
#include <gdk/gdkx.h>

namespace korvane {

namespace {

constexpr const char* kScheme = "korvane";
constexpr const char* kOrigin = "korvane://app/";

bool is_own_uri(const char* uri) { return uri && g_str_has_prefix(uri, kOrigin); }

// Runs fn on the GTK main thread, in posting order. g_main_context_invoke is
// not used: it runs at once on the main thread, and on a worker too whenever it
// can take the context (between iterations of a loop that is pumped rather than
// run), which would let a reply overtake the channel messages sent before it.
// An idle source keeps strict FIFO order for events, channel messages and replies.
// With `alive`, fn is dropped unrun once the shell it belongs to is gone.
void queue_main(std::function<void()> fn, std::shared_ptr<std::atomic<bool>> alive = nullptr) {
  struct Job {
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> alive;
  };
  auto* job = new Job{std::move(fn), std::move(alive)};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        if (j->alive && !j->alive->load()) return G_SOURCE_REMOVE;
        // An exception must not unwind through the GTK loop (that ends the process).
        try {
          j->fn();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[korvane-harness] main-thread work failed with an internal error: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "[korvane-harness] main-thread work failed with an internal error\n");
        }
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<Job*>(p); });
}

// Keeps a click behind the keystrokes typed before it. The web view sends a
// key to the page only after the page has handled the one before, but sends
// a click at once; while the page is slow (a long render on a busy computer)
// a click on another field lands before the rest of what was typed, which
// then goes into that field. The page counts the keys it has handled and
// says so; a press that comes while some are still on their way is held,
// with every event after it, until the page has caught up, or until it has
// made no progress for a while (a key it never counted).
//
// Held events are our own copies. The view can go before this object (the
// window closed) or after it (the shell destroyed): either way the copies are
// freed, the timer and the pending hand-over removed and the handlers
// disconnected, so nothing scheduled here ever reaches a view or an object
// that is gone.
class InputOrder {
 public:
  static constexpr guint kStallLimitMs = 2000;

  explicit InputOrder(GtkWidget* view) : view_(view) {
    for (const char* sig : {"key-press-event", "key-release-event", "button-press-event", "button-release-event",
                            "motion-notify-event", "scroll-event"}) {
      g_signal_connect(view, sig, G_CALLBACK(&InputOrder::on_event), this);
    }
    g_signal_connect(view, "destroy", G_CALLBACK(&InputOrder::on_view_destroy), this);
  }
  ~InputOrder() { detach(); }
  InputOrder(const InputOrder&) = delete;
  InputOrder& operator=(const InputOrder&) = delete;

  // The page has handled this many keys since it loaded; the first report
  // (0) says it counts at all.
  void page_handled(uint64_t n) {
    counting_ = true;
    const bool progress = n > handled_;
    handled_ = std::max(handled_, n);
    if (held_.empty()) return;
    if (handled_ >= release_at_) {
      release_soon();
    } else if (progress) {
      arm();  // slow but moving: keep waiting
    }
  }
  // A new document: its count starts again and nothing is held for it.
  void page_loaded() {
    if (!held_.empty()) release_soon();
    counting_ = false;
    sent_ = handled_ = 0;
  }

 private:
  static gboolean on_event(GtkWidget*, GdkEvent* ev, gpointer self) { return static_cast<InputOrder*>(self)->take(ev); }
  static void on_view_destroy(GtkWidget*, gpointer self) { static_cast<InputOrder*>(self)->detach(); }

  // True: the event waits its turn (the web view does not see it yet).
  bool take(GdkEvent* ev) {
    if (!view_) return false;
    const bool key = ev->type == GDK_KEY_PRESS || ev->type == GDK_KEY_RELEASE;
    // A key the page left unhandled comes back through here once more, from
    // the web view on its way to the window (shortcuts): it is no new input,
    // so it is neither counted nor held. Held, it would reach the page a
    // second time on release.
    if (key && handed_back(ev->key)) return false;
    const bool press = ev->type == GDK_BUTTON_PRESS || ev->type == GDK_2BUTTON_PRESS || ev->type == GDK_3BUTTON_PRESS;
    if (!replaying_ && (!held_.empty() || (press && counting_ && handled_ < sent_))) {
      if (held_.empty()) {
        release_at_ = sent_;
        arm();
      }
      held_.push_back(gdk_event_copy(ev));
      return true;
    }
    if (key) given_.push_back(KeyId::of(ev->key));
    if (given_.size() > kGivenKept) given_.pop_front();
    if (ev->type == GDK_KEY_PRESS) ++sent_;
    return false;
  }

  // What tells a key event apart from every other one: the server's time,
  // the key and the modifiers.
  struct KeyId {
    GdkEventType type;
    guint32 time;
    guint16 keycode;
    guint state;
    static KeyId of(const GdkEventKey& k) { return {k.type, k.time, k.hardware_keycode, k.state}; }
    bool operator==(const KeyId&) const = default;
  };
  bool handed_back(const GdkEventKey& k) {
    auto it = std::find(given_.begin(), given_.end(), KeyId::of(k));
    if (it == given_.end()) return false;
    given_.erase(it);
    return true;
  }

  void cancel_timer() {
    if (timer_) g_source_remove(timer_);
    timer_ = 0;
  }

  void arm() {
    cancel_timer();
    timer_ = g_timeout_add(kStallLimitMs, &InputOrder::on_limit, this);
  }

  static gboolean on_limit(gpointer self) {
    auto* me = static_cast<InputOrder*>(self);
    me->timer_ = 0;
    // The count fell behind for good (a key the page never saw): start again from here.
    me->handled_ = me->sent_;
    me->release();
    return G_SOURCE_REMOVE;
  }

  // The page's report arrives inside the web view's own message handling (and
  // a new document inside its load handling): the held events are handed on
  // from the main loop instead, never from within the view's call stack.
  // Whatever comes meanwhile joins the queue behind them.
  void release_soon() {
    cancel_timer();
    if (!idle_) idle_ = g_idle_add(&InputOrder::on_idle, this);
  }
  static gboolean on_idle(gpointer self) {
    auto* me = static_cast<InputOrder*>(self);
    me->idle_ = 0;
    me->release();
    return G_SOURCE_REMOVE;
  }

  // Removes the stall timer and the pending hand-over, whichever are set.
  void unschedule() {
    cancel_timer();
    if (idle_) g_source_remove(idle_);
    idle_ = 0;
  }

  // Hands the held events on in their order, as if they came now. An event
  // can close the window; the rest are then only freed.
  void release() {
    unschedule();
    std::deque<GdkEvent*> events;
    events.swap(held_);
    replaying_ = true;
    for (GdkEvent* ev : events) {
      if (view_ && gtk_widget_get_realized(view_)) gtk_main_do_event(ev);
      gdk_event_free(ev);
    }
    replaying_ = false;
  }

  // Forgets the view: nothing held, nothing scheduled, no handler left on it.
  void detach() {
    unschedule();
    for (GdkEvent* ev : held_) gdk_event_free(ev);
    held_.clear();
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    view_ = nullptr;
  }

  GtkWidget* view_;  // null once the view is destroyed
  bool counting_ = false;
  bool replaying_ = false;
  uint64_t sent_ = 0;     // key presses the web view has been given
  uint64_t handled_ = 0;  // key presses the page says it has handled
  uint64_t release_at_ = 0;
  std::deque<GdkEvent*> held_;
  // Key events given to the web view that it may still hand back; the page
  // answers each in turn, so a short list is plenty.
  static constexpr size_t kGivenKept = 256;
  std::deque<KeyId> given_;
  guint timer_ = 0;
  guint idle_ = 0;
};

class GtkShell : public WindowShell {
 public:
  GtkShell(const WindowConfig& cfg, PageCallHandler on_call) : cfg_(cfg), on_call_(std::move(on_call)) {}
  // Work still queued for this shell is dropped, and no signal reaches it
  // any more: the window and its web view go with it.
  ~GtkShell() override {
    alive_->store(false);
    input_order_.reset();  // its events, timer and handlers go before the view does
    if (ucm_) g_signal_handlers_disconnect_by_data(ucm_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (window_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(GTK_WIDGET(window_));
    }
    if (base_icon_) g_object_unref(base_icon_);
    if (ucm_) g_object_unref(ucm_);
    if (context_) g_object_unref(context_);
  }

  bool build(std::string* error) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", cfg_.webview_data_dir.c_str(), "base-cache-directory",
        (cfg_.webview_data_dir + "/cache").c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context_, kScheme, &GtkShell::serve_scheme, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

    ucm_ = webkit_user_content_manager_new();  // our reference, let go with the shell
    WebKitUserContentManager* ucm = ucm_;
    g_signal_connect(ucm, "script-message-with-reply-received::korvane", G_CALLBACK(&GtkShell::on_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "korvane", nullptr)) {
      if (error) *error = "cannot register the command channel";
      return false;
    }
    g_signal_connect(ucm, "script-message-received::korvaneKeys", G_CALLBACK(&GtkShell::on_keys_handled), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "korvaneKeys");
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm, nullptr));
    input_order_ = std::make_unique<InputOrder>(GTK_WIDGET(view_));
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, g_getenv("KORVANE_DEVTOOLS") != nullptr);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkShell::on_create), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, cfg_.title.c_str());
    gtk_window_set_default_size(window_, cfg_.width, cfg_.height);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_role(window_, cfg_.label.c_str());
    GdkGeometry hints{};
    hints.min_width = cfg_.min_width;
    hints.min_height = cfg_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self_p) {
                       // The toolkit lets go of both; the shell must not touch them again.
                       auto* self = static_cast<GtkShell*>(self_p);
                       self->window_ = nullptr;
                       self->view_ = nullptr;
                       self->exit(0);
                     }),
                     this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkShell::on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkShell::on_state), this);
    base_icon_ = pixbuf_from_png(cfg_.icon_png.data(), cfg_.icon_png.size());
    if (base_icon_) {
      gtk_window_set_icon(window_, base_icon_);
      gtk_window_set_default_icon(base_icon_);
    }
    webkit_web_view_load_uri(view_, cfg_.start_uri.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
    return true;
  }

  // ---- AppHandle
  void emit(const std::string& event, const Json& payload) override {
    std::string script = "window.__korvane&&window.__korvane.event(" + json_dump(Json(event)) + "," +
                         json_dump(payload) + ")";
    queue_main([this, script] { run_script(script); }, alive_);
  }
  void channel_send(uint64_t id, const Json& message) override {
    std::string script =
        "window.__korvane&&window.__korvane.channel(" + std::to_string(id) + "," + json_dump(message) + ")";
    queue_main([this, script] { run_script(script); }, alive_);
  }
  void post_main(std::function<void()> fn) override { queue_main(std::move(fn), alive_); }
  void exit(int code) override {
    // Commands run off the main thread; quitting the loop is the main thread's.
    if (!g_main_context_is_owner(g_main_context_default())) {
      queue_main([this, code] { exit(code); }, alive_);
      return;
    }
    exit_code_ = code;
    if (loop_running_) {
      loop_running_ = false;
      gtk_main_quit();
    }
  }

  // ---- WindowShell
  int run() override {
    loop_running_ = true;
    gtk_main();
    return exit_code_;
  }
  uint32_t native_window_id() override {
    gtk_widget_realize(GTK_WIDGET(window_));
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!w || !GDK_IS_X11_WINDOW(w)) return 0;
    return static_cast<uint32_t>(gdk_x11_window_get_xid(w));
  }
  void present() override {
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
  }
  void persist_state(const std::string& file) override {
    state_file_ = file;
    restore_state();
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->save_state();
                       return FALSE;
                     }),
                     this);
  }
  void load_uri(const std::string& uri) override { webkit_web_view_load_uri(view_, uri.c_str()); }
  std::string current_uri() override {
    const char* u = webkit_web_view_get_uri(view_);
    return u ? u : "";
  }
  void evaluate(const std::string& script, std::function<void(std::string)> done) override {
    auto* cb = new std::function<void(std::string)>(std::move(done));
    // Run as an async function body so a returned promise is awaited.
    webkit_web_view_call_async_javascript_function(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::function<void(std::string)>> fn(static_cast<std::function<void(std::string)>*>(p));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!v) {
            std::string m = std::string("!") + (err ? err->message : "error");
            if (err) g_error_free(err);
            (*fn)(m);
            return;
          }
          char* j = jsc_value_to_json(v, 0);
          (*fn)(j ? j : "undefined");
          g_free(j);
          g_object_unref(v);
        },
        cb);
  }

  void builtin(const std::string& family, const std::string& op, const Json& args,
               const Responder& respond) override {
    static const std::set<std::string> known_families = {"app", "event", "image", "menu", "path", "resources",
                                                         "tray", "webview", "window", "global-shortcut",
                                                         "window-state"};
    if (!known_families.count(family)) {
      respond(Reply::reject(command_not_found_text("plugin:" + family + "|" + op)));
      return;
    }
    if (family == "window") {
      if (op == "minimize") {
        gtk_window_iconify(window_);
        return respond(Reply::value(nullptr));
      }
      if (op == "toggle_maximize") {
        if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_); else gtk_window_maximize(window_);
        return respond(Reply::value(nullptr));
      }
      if (op == "close") {
        save_state();
        gtk_widget_destroy(GTK_WIDGET(window_));
        return respond(Reply::value(nullptr));
      }
      if (op == "start_dragging") {
        start_drag();
        return respond(Reply::value(nullptr));
      }
      if (op == "is_maximized") return respond(Reply::value(Json(bool(gtk_window_is_maximized(window_)))));
      if (op == "inner_size") {
        int w = 0, h = 0;
        gtk_window_get_size(window_, &w, &h);
        Json j;
        j["width"] = w;
        j["height"] = h;
        return respond(Reply::value(j));
      }
      if (op == "title") return respond(Reply::value(Json(gtk_window_get_title(window_))));
      if (op == "set_overlay_icon") {
        set_overlay_icon(args.contains("png") ? args["png"] : Json());
        return respond(Reply::value(nullptr));
      }
    } else if (family == "webview") {
      if (op == "set_zoom") {
        double scale = args.contains("scale") && args["scale"].is_number() ? args["scale"].get<double>() : 1.0;
        webkit_web_view_set_zoom_level(view_, scale);
        return respond(Reply::value(nullptr));
      }
    } else if (family == "event") {
      // Every core event goes to the page; the page filters by listener.
      if (op == "listen" || op == "unlisten") return respond(Reply::value(nullptr));
    }
    respond(Reply::reject(not_allowed_by_acl_text(op)));
  }

 private:
  void run_script(const std::string& script) {
    if (!view_) return;  // the window is closed
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void start_drag() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
  }

  // X11 has no overlay icon: the badge is drawn into the bottom-right corner
  // of the window's own icon, and taking it away puts the plain icon back.
  // The picture comes as base64 text (or, from older callers, an array of
  // numbers); null, absent or empty takes the badge away.
  void set_overlay_icon(const Json& png) {
    Bytes bytes;
    std::string err;
    if (!png.is_null() && !decode_value(png, bytes, err, CallContext{})) bytes.clear();
    // The page repeats its badge; setting the same icon again makes the
    // toolkit drop the old one first, and the task bar shows none meanwhile.
    if (bytes == badge_shown_) return;
    if (bytes.empty()) {
      gtk_window_set_icon(window_, base_icon_);
      badge_shown_.clear();
      return;
    }
    GdkPixbuf* badge = pixbuf_from_png(bytes.data(), bytes.size());
    if (!badge) return;
    badge_shown_ = bytes;
    if (!base_icon_) {
      gtk_window_set_icon(window_, badge);
      g_object_unref(badge);
      return;
    }
    GdkPixbuf* icon = gdk_pixbuf_copy(base_icon_);
    const int size = gdk_pixbuf_get_width(icon);
    const int side = std::max(1, size * 9 / 16);
    const double sx = static_cast<double>(side) / gdk_pixbuf_get_width(badge);
    const double sy = static_cast<double>(side) / gdk_pixbuf_get_height(badge);
    const int x = size - side, y = gdk_pixbuf_get_height(icon) - side;
    gdk_pixbuf_composite(badge, icon, x, y, side, side, x, y, sx, sy, GDK_INTERP_BILINEAR, 255);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
    g_object_unref(badge);
  }

  // A new reference, or null when the bytes are not an image.
  static GdkPixbuf* pixbuf_from_png(const void* data, size_t size) {
    if (size == 0) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* out = nullptr;
    if (gdk_pixbuf_loader_write(loader, static_cast<const guchar*>(data), size, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      out = gdk_pixbuf_loader_get_pixbuf(loader);
      if (out) g_object_ref(out);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return out;
  }

  static void serve_scheme(WebKitURISchemeRequest* req, gpointer self) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    if (!is_own_uri(uri)) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown origin");
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    std::string path = webkit_uri_scheme_request_get_path(req);
    auto asset = static_cast<GtkShell*>(self)->cfg_.pages(path);
    if (!asset) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "the interface is missing");
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    auto* bytes = new std::string(std::move(asset->bytes));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "korvane-bytes", bytes,
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    webkit_uri_scheme_response_set_content_type(resp, asset->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (asset->csp) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
    soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
  }

  static std::string base64(const Bytes& b) {
    if (b.empty()) return "";
    gchar* text = g_base64_encode(b.data(), b.size());
    std::string out = text;
    g_free(text);
    return out;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply,
                             gpointer self_p) {
    auto* self = static_cast<GtkShell*>(self_p);
    JSCContext* ctx = jsc_value_get_context(msg);
    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    auto answer = [reply, ctx](const Reply& r) {
      // The page always gets a resolved envelope; its bridge turns
      // {"ok":false} into a rejection with the error text.
      // A binary body travels as base64 under "bytes" (the reply channel
      // carries only JSON-like values); the bridge turns it into a Uint8Array.
      std::string env = !r.ok      ? "{\"ok\":false,\"error\":" + r.json + "}"
                        : r.bytes ? "{\"ok\":true,\"bytes\":\"" + base64(*r.bytes) + "\"}"
                                  : "{\"ok\":true,\"value\":" + r.json + "}";
      JSCValue* v = jsc_value_new_string(ctx, env.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    // Only the app's own page may reach the core.
    if (!is_own_uri(webkit_web_view_get_uri(self->view_)) || !jsc_value_is_string(msg)) {
      answer(Reply::reject("calls are accepted only from the app's own page"));
      return TRUE;
    }
    char* text = jsc_value_to_string(msg);
    std::string call = text ? text : "";
    g_free(text);
    auto once = std::make_shared<std::once_flag>();
    self->on_call_(std::move(call),
                   [answer, once](Reply r) { std::call_once(*once, [&] { queue_main([answer, r] { answer(r); }); }); });
    return TRUE;
  }

  // The page's count of the keys it has handled (see InputOrder).
  static void on_keys_handled(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_p) {
    auto* self = static_cast<GtkShell*>(self_p);
    JSCValue* msg = webkit_javascript_result_get_js_value(result);
    if (!self->view_ || !self->input_order_) return;  // the window is closing
    if (!is_own_uri(webkit_web_view_get_uri(self->view_)) || !jsc_value_is_number(msg)) return;
    const double n = jsc_value_to_double(msg);
    if (n >= 0) self->input_order_->page_handled(static_cast<uint64_t>(n));
  }
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer self_p) {
    auto* self = static_cast<GtkShell*>(self_p);
    if (ev == WEBKIT_LOAD_COMMITTED && self->input_order_) self->input_order_->page_loaded();
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!is_own_uri(uri)) {
        std::fprintf(stderr, "[korvane-harness] navigation refused: %s\n", uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self_p) {
    static_cast<GtkShell*>(self_p)->notify_resize();
    return FALSE;
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self_p) {
    static_cast<GtkShell*>(self_p)->notify_resize();
    return FALSE;
  }
  void restore_state() {
    gchar* text = nullptr;
    if (!g_file_get_contents(state_file_.c_str(), &text, nullptr, nullptr)) return;
    auto j = json_parse(text ? text : "");
    g_free(text);
    if (!j || !j->is_object()) return;
    auto num = [&](const char* k, int& out) {
      auto it = j->find(k);
      if (it != j->end() && it->is_number_integer()) out = it->get<int>();
    };
    int x = -1, y = -1, w = cfg_.width, h = cfg_.height;
    num("x", x);
    num("y", y);
    num("width", w);
    num("height", h);
    // Keep the window on a screen that exists now and never smaller than allowed.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkMonitor* mon = gdk_display_get_monitor_at_point(display, std::max(x, 0), std::max(y, 0));
    GdkRectangle area{0, 0, cfg_.width, cfg_.height};
    if (mon) gdk_monitor_get_workarea(mon, &area);
    w = std::clamp(w, cfg_.min_width, std::max(cfg_.min_width, area.width));
    h = std::clamp(h, cfg_.min_height, std::max(cfg_.min_height, area.height));
    gtk_window_resize(window_, w, h);
    if (x >= 0 && y >= 0) {
      x = std::clamp(x, area.x, std::max(area.x, area.x + area.width - w));
      y = std::clamp(y, area.y, std::max(area.y, area.y + area.height - h));
      gtk_window_move(window_, x, y);
    }
    auto mx = j->find("maximized");
    if (mx != j->end() && mx->is_boolean() && mx->get<bool>()) gtk_window_maximize(window_);
    gtk_widget_show(GTK_WIDGET(window_));
  }

  void save_state() {
    if (state_file_.empty()) return;
    Json j;
    bool max = gtk_window_is_maximized(window_);
    j["width"] = max ? last_normal_w_ : last_w_;
    j["height"] = max ? last_normal_h_ : last_h_;
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    j["x"] = max ? last_normal_x_ : x;
    j["y"] = max ? last_normal_y_ : y;
    j["maximized"] = max;
    std::string text = json_dump(j);
    g_file_set_contents(state_file_.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr);
  }

  void notify_resize() {
    if (!gtk_window_is_maximized(window_)) {
      gtk_window_get_size(window_, &last_normal_w_, &last_normal_h_);
      gtk_window_get_position(window_, &last_normal_x_, &last_normal_y_);
    }
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    bool max = gtk_window_is_maximized(window_);
    if (w == last_w_ && h == last_h_ && max == last_max_) return;
    last_w_ = w;
    last_h_ = h;
    last_max_ = max;
    Json j;
    j["width"] = w;
    j["height"] = h;
    j["maximized"] = max;
    emit("window-resized", j);
  }

  WindowConfig cfg_;
  PageCallHandler on_call_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<InputOrder> input_order_;
  bool loop_running_ = false;
  GdkPixbuf* base_icon_ = nullptr;  // kept for the life of the window
  Bytes badge_shown_;  // the badge on the icon now; empty: the plain icon
  int exit_code_ = 0;
  int last_w_ = -1, last_h_ = -1;
  int last_normal_w_ = 0, last_normal_h_ = 0, last_normal_x_ = 0, last_normal_y_ = 0;
  std::string state_file_;
  bool last_max_ = false;
};

void message_box(GtkMessageType type, const std::string& caption, const std::string& text) {
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

}  // namespace

bool WindowShell::init_toolkit(std::string* error) {
  choose_web_painting();
  if (!gtk_init_check(nullptr, nullptr)) {
    if (error) *error = "cannot open the display (is DISPLAY set and an X server running?)";
    return false;
  }
  return true;
}

void WindowShell::iterate_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

std::unique_ptr<WindowShell> WindowShell::create(const WindowConfig& cfg, PageCallHandler on_call,
                                                 std::string* error) {
  if (!cfg.pages) {
    if (error) *error = "no interface to show: the window was given no pages";
    return nullptr;
  }
  auto shell = std::make_unique<GtkShell>(cfg, std::move(on_call));
  if (!shell->build(error)) return nullptr;
  return shell;
}

void show_error_box(const std::string& caption, const std::string& text) {
  message_box(GTK_MESSAGE_ERROR, caption, text);
}
void show_info_box(const std::string& caption, const std::string& text) {
  message_box(GTK_MESSAGE_INFO, caption, text);
}

}  // namespace korvane
