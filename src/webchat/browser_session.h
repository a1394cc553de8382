// Each app's automated browser: its folders, its launch with the profile of
// that app, the health check that reuses or replaces it, the ending of stale
// browsers left by an earlier run, and the placement of its window.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/app_error.h"
#include "webchat/web_browser_state.h"

namespace korvane {

// <data home>/Korvane AI/browser, beside the data folder.
Result<std::filesystem::path> web_browser_dir();
Result<std::filesystem::path> web_profile_dir(const std::string& app);
std::vector<std::string> web_launch_flags();

// The app's slot, created empty on first use.
std::shared_ptr<SessionSlot> web_session_slot(WebBrowserState& st, const std::string& app);

// Makes the locked slot hold a live session: reuses one that answers within
// the health check, else ends it and launches the browser (executable: a
// name found on PATH or a path) with the app's profile at the start page.
Status web_ensure_browser(WebBrowserState& st, std::optional<BrowserSession>& slot, const std::string& app,
                          const std::string& start_page, const std::string& executable);
Result<CdpPage> web_session_page(const std::optional<BrowserSession>& slot, const std::string& app);

// The browser every app runs in: the system's chromium, found on PATH. No
// stored value chooses it: a store can come from a backup, and whatever it
// named would run with the operator's rights.
inline constexpr const char* kWebBrowserProgram = "chromium";

// The app's slot, locked for the rest of a command, with a live session.
struct LockedSession {
  std::shared_ptr<SessionSlot> slot;
  std::unique_lock<std::mutex> lock;
};
Result<LockedSession> web_lock_session(WebBrowserState& st, const std::string& app,
                                       const std::string& start_page);

// Whether a process belongs to the profile: the profile lies under the
// browser folder, the process runs a browser executable (one under the
// browser folder, or the configured one: same real path or same file name,
// since a packaged browser starts through a wrapper script) and one of its
// arguments names the profile folder followed by its end, a quote, a slash
// or a blank (the browser rewrites its command line into one text).
bool web_is_profile_process(const std::optional<std::string>& exe, const std::vector<std::string>& args,
                            const std::filesystem::path& browser_dir, const std::filesystem::path& profile_dir,
                            const std::optional<std::filesystem::path>& configured_exe);
std::vector<pid_t> web_profile_pids(const std::filesystem::path& profile_dir,
                                    const std::optional<std::filesystem::path>& configured_exe);
void web_reap_stale(const std::filesystem::path& profile_dir,
                    const std::optional<std::filesystem::path>& configured_exe);

// The top-left corner that centres a 1200 × 900 window in the screen's work
// area described by "w,h,left,top"; (120, 80) when that cannot be read.
std::pair<int64_t, int64_t> web_window_origin_from(const std::string& metrics);
std::pair<int64_t, int64_t> web_window_origin(const CdpPage& page);
void web_place_window(const CdpPage& page, int64_t x, int64_t y);

// The text of a failed launch. The browser refuses to run its sandbox for
// the root account and then closes its pipe at once; that says nothing to
// an operator, so the text says what to do instead.
std::string web_launch_failure_text(const std::string& err, bool root, const std::vector<std::string>& args);

// A program name looked up on PATH (a name with a slash is taken as a path).
std::optional<std::filesystem::path> web_find_executable(const std::string& name);

}  // namespace korvane
