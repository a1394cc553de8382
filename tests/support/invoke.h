// Runs the korvane-invoke tool against a temporary data folder, as the
// interface would call the core.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace korvane::test {

struct InvokeResult {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error (diagnostic lines, events, channel messages)
  long max_rss_kb = 0;  // the child's peak resident memory
};

// A fresh data root (XDG_DATA_HOME) removed at destruction.
class TempDataHome {
 public:
  TempDataHome();
  ~TempDataHome();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path data_dir() const { return path_ / "Korvane AI" / "data"; }

 private:
  std::filesystem::path path_;
};

// korvane-invoke NAME JSON with XDG_DATA_HOME set to home.
InvokeResult invoke(const std::filesystem::path& home, const std::string& name, const std::string& json = "{}");
// korvane-invoke --batch with the given lines.
InvokeResult invoke_batch(const std::filesystem::path& home, const std::vector<std::string>& lines);

// The lines of a tool's output, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// Runs argv with extra environment entries ("K=V"), feeding stdin_text.
InvokeResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& stdin_text = "");

// xdotool with the given arguments (real pointer and keys on the display); its output.
inline std::string xdotool_out(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {}).out;
}

}  // namespace korvane::test
