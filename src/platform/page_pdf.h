// Printing the app's own page to a PDF file, and showing a saved file in the
// desktop's file manager. The print runs on the GTK main thread; callers on
// any thread hand it over and hear the outcome through a callback.
#pragma once
#include <expected>
#include <functional>
#include <string>

namespace korvane {

struct PdfPageSetup {
  double width_in = 8.27;  // A4 portrait
  double height_in = 11.69;
  double margin_top_in = 0.55;
  double margin_bottom_in = 0.55;
  double margin_left_in = 0.6;
  double margin_right_in = 0.6;
  bool print_backgrounds = true;
};

struct PagePrintOutcome {
  enum Kind { Done, Unreachable, NotStarted, Failed } kind = Done;
  std::string text;  // the reason, for every kind but Done
};

// Prints what the window showing the app's page shows at that moment into the
// existing file at path (replacing its content), without header or footer.
// done runs once on the main thread (or at once on the calling thread when no
// window can be reached); when the work is dropped unrun, done is destroyed
// without being called.
void print_app_page_to_pdf(const std::string& path, const PdfPageSetup& setup,
                           std::function<void(PagePrintOutcome)> done);

// Opens the file manager at the file's folder with the file selected (the
// freedesktop FileManager1 ShowItems call), else opens the folder itself.
// Fails with the system's text when neither can be started.
std::expected<void, std::string> show_file_in_folder(const std::string& path);

}  // namespace korvane
