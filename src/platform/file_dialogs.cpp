#include "platform/file_dialogs.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace korvane {

namespace {

struct Pending {
  ChooserAnswer done;
};

// The chooser that is open now (main thread only), for the test hooks.
GtkFileChooserNative* g_open_chooser = nullptr;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Only local paths: a chooser may offer places that have none.
    if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = f;
      g_free(f);
    }
  }
  if (g_open_chooser == GTK_FILE_CHOOSER_NATIVE(dialog)) g_open_chooser = nullptr;
  g_object_unref(dialog);
  p->done(std::move(path));
}

void show_chooser(GtkFileChooserAction action, const std::string& title, const std::optional<ChooserFilter>& filter,
                  ChooserAnswer done) {
  if (!gdk_display_get_default()) {
    std::fputs("[korvane-harness] the chooser cannot be shown: no display is open\n", stderr);
    done(std::nullopt);
    return;
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), nullptr, action, nullptr, nullptr);
  if (filter) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter->name.c_str());
    gtk_file_filter_add_pattern(f, ("*." + filter->extension).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), f);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
  g_open_chooser = dialog;
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

PickerResult pick_blocking(AppHandle& app, std::function<void(ChooserAnswer)> show) {
  // Waiting on the thread that runs the GTK loop would never end.
  if (g_main_context_is_owner(g_main_context_default())) {
    std::fputs("[korvane-harness] the chooser cannot be shown from the main thread\n", stderr);
    return std::optional<std::string>{};
  }
  std::optional<std::string> answer;
  bool abnormal = false;
  std::thread picker;
  try {
    picker = std::thread([&app, &answer, &abnormal, show = std::move(show)] {
      pthread_setname_np(pthread_self(), "korvane-picker");
      try {
        auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
        auto answered = promise->get_future();
        // Only the posted work holds the promise: if it is dropped unrun, the
        // wait below ends with a broken promise instead of hanging.
        app.post_main([promise = std::move(promise), show] {
          show([promise](std::optional<std::string> path) { promise->set_value(std::move(path)); });
        });
        answer = answered.get();
      } catch (...) {
        abnormal = true;
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(PickerFailure{true, e.code().message()});
  }
  picker.join();
  if (abnormal) return std::unexpected(PickerFailure{});
  return answer;
}

}  // namespace

void chooser_show_folder(const std::string& title, ChooserAnswer done) {
  show_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, std::nullopt, std::move(done));
}

void chooser_show_file(const std::string& title, const std::optional<ChooserFilter>& filter, ChooserAnswer done) {
  show_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, title, filter, std::move(done));
}

PickerResult pick_folder_blocking(AppHandle& app, const std::string& title) {
  return pick_blocking(app, [title](ChooserAnswer done) { chooser_show_folder(title, std::move(done)); });
}

PickerResult pick_file_blocking(AppHandle& app, const std::string& title, const std::optional<ChooserFilter>& filter) {
  return pick_blocking(app, [title, filter](ChooserAnswer done) { chooser_show_file(title, filter, std::move(done)); });
}

bool chooser_toolkit_init_for_tests() { return gtk_init_check(nullptr, nullptr); }

void chooser_loop_turn_for_tests() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

std::optional<std::string> chooser_open_title_for_tests() {
  if (!g_open_chooser) return std::nullopt;
  const char* t = gtk_native_dialog_get_title(GTK_NATIVE_DIALOG(g_open_chooser));
  return std::string(t ? t : "");
}

bool chooser_answer_for_tests(const std::optional<std::string>& folder) {
  if (!g_open_chooser) return false;
  GtkFileChooserNative* dialog = g_open_chooser;
  if (!folder) {
    // Closing the chooser without a choice.
    g_signal_emit_by_name(dialog, "response", GTK_RESPONSE_CANCEL);
    return true;
  }
  // The chooser reads a folder asynchronously: ask for it, and accept only
  // once the chooser itself answers with it (the caller keeps turning the loop).
  char* current = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  bool ready = current && *folder == current;
  g_free(current);
  if (!ready) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder->c_str());
    return false;
  }
  g_signal_emit_by_name(dialog, "response", GTK_RESPONSE_ACCEPT);
  return true;
}

}  // namespace korvane
