// The model file chooser under a private X server: shown from the main
// thread's loop, answered from its response, while the calling worker waits.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <future>

#include "approvals/desktop_peers.h"
#include "models/model_adoption.h"
#include "models_downloads/fixture.h"
#include "platform/file_dialogs.h"

namespace korvane::test {
namespace {

// Posts work to the GTK main loop that this test's main thread runs.
class LoopApp : public AppHandle {
 public:
  void emit(const std::string&, const Json&) override {}
  void channel_send(uint64_t, const Json&) override {}
  void post_main(std::function<void()> fn) override {
    g_idle_add(
        [](gpointer p) -> gboolean {
          std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
          (*f)();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)));
  }
  void exit(int) override {}
};

// Runs the main loop until pred holds (a hang guard, not a speed check).
bool spin_until(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The chooser's own window (the native chooser falls back to a GTK dialog
// here), made to show path and given time to load its folder, as the
// operator's click would; then it is answered with that path.
bool choose_in_open_chooser(const std::string& path) {
  GtkFileChooser* dialog = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialog = GTK_FILE_CHOOSER(l->data);
  }
  g_list_free(tops);
  if (!dialog) {
    ADD_FAILURE() << "no chooser window";
    return false;
  }
  if (!gtk_file_chooser_set_filename(dialog, path.c_str())) {
    ADD_FAILURE() << "set_filename refused";
    return false;
  }
  bool loaded = spin_until([&] {
    char* f = gtk_file_chooser_get_filename(dialog);
    bool ok = f && path == f;
    g_free(f);
    return ok;
  });
  return loaded && chooser_answer_for_tests(path);
}

// Ends a pick that a failed check left waiting, so the test fails instead of hanging.
template <class F>
void settle(F& pick) {
  spin_until([&] {
    if (chooser_open_title_for_tests()) chooser_answer_for_tests(std::nullopt);
    return pick.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
}

bool thread_named(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    std::string comm = read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
    if (comm == name + "\n") found = true;
  }
  closedir(d);
  return found;
}

TEST(ModelPicker, AnswersNullOnCancelAndThePathOnChoice) {
  // Outside a session bus, GLib would start one of its own for the dialog.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test session (scripts/test-env.sh)";
  PrivateHome home;
  PrivateX x(home.root().string());
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("GTK_USE_PORTAL", "0", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  LoopApp app;

  auto cancelled = std::async(std::launch::async, [&] { return pick_model_file(app, std::nullopt, std::nullopt); });
  if (!spin_until([] { return chooser_open_title_for_tests().has_value(); })) {
    settle(cancelled);
    FAIL() << "the chooser did not open";
  }
  EXPECT_EQ(*chooser_open_title_for_tests(), "Choose the AI file you already have");
  EXPECT_TRUE(thread_named("korvane-model-p"));
  EXPECT_TRUE(chooser_answer_for_tests(std::nullopt));
  ASSERT_TRUE(spin_until([&] { return cancelled.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto none = cancelled.get();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  fs::path model = home.root() / "picked.gguf";
  write_file(model, "GGUF");
  std::string long_title(100, 't');
  auto chosen = std::async(std::launch::async, [&] { return pick_model_file(app, long_title, std::string("Models")); });
  if (!spin_until([] { return chooser_open_title_for_tests().has_value(); })) {
    settle(chosen);
    FAIL() << "the chooser did not open";
  }
  EXPECT_EQ(*chooser_open_title_for_tests(), std::string(80, 't'));
  if (!choose_in_open_chooser(model.string())) {
    settle(chosen);
    FAIL() << "the file could not be chosen";
  }
  ASSERT_TRUE(spin_until([&] { return chosen.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto path = chosen.get();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, model.string());
}

}  // namespace
}  // namespace korvane::test
