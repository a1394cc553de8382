// The desktop's own file and folder choosers (GTK). A chooser is shown on the
// main thread and answers from its response signal, so nothing runs a nested
// main loop; a worker thread that needs the answer waits for it instead.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "kernel/app_handle.h"

namespace korvane {

using ChooserAnswer = std::function<void(std::optional<std::string> path)>;

struct ChooserFilter {
  std::string name;       // shown to the operator, e.g. "Korvane backup"
  std::string extension;  // without the dot, e.g. "db"
};

// Main thread only. Shows a folder (or file) chooser with no owner window and
// no starting folder; done gets the chosen path, or nothing when the chooser
// was closed without a choice or could not be shown (no display).
void chooser_show_folder(const std::string& title, ChooserAnswer done);
void chooser_show_file(const std::string& title, const std::optional<ChooserFilter>& filter, ChooserAnswer done);

struct PickerFailure {
  bool not_started = false;  // the picker thread could not be started
  std::string system_error;  // its reason when not_started
};
using PickerResult = std::expected<std::optional<std::string>, PickerFailure>;

// For a worker thread: starts the thread "korvane-picker", which has the main
// thread (through app.post_main) show the chooser and waits for its answer.
PickerResult pick_folder_blocking(AppHandle& app, const std::string& title);
PickerResult pick_file_blocking(AppHandle& app, const std::string& title, const std::optional<ChooserFilter>& filter);

// Test hooks for a process without the window shell: start GTK on the
// calling thread (false without a display), turn its loop once without
// blocking, see the title of the chooser open now, and answer it as the
// operator would (true once answered; a folder may take several turns).
bool chooser_toolkit_init_for_tests();
void chooser_loop_turn_for_tests();
std::optional<std::string> chooser_open_title_for_tests();
bool chooser_answer_for_tests(const std::optional<std::string>& folder);

}  // namespace korvane
