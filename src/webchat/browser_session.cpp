/*
 * Keeps one live browser per app and hands its page to commands. A command goes through
 * web_lock_session, which finds the app's slot, locks it and lets web_ensure_browser either reuse
 * the session that answers or start a new one. A new start ends leftover processes of the profile,
 * settles the executable, launches it, opens the start page and moves the window into view.
 * Processes are matched to a profile by their executable and arguments as read from /proc, both
 * before the launch and after it. The slot's mutex has to be held while its session is checked or
 * replaced.
 */
#include "webchat/browser_session.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kernel/helpers.h"
#include "platform/process.h"
#include "webchat/browser_install.h"

namespace korvane {
namespace fs = std::filesystem;

namespace {

// Compares part by part, so /a/browser2 does not lie under /a/browser, while a folder counts as
// lying under itself. The test works on the text of the paths and resolves no links.
bool path_under(const fs::path& p, const fs::path& dir) {
  auto pi = p.lexically_normal(), di = dir.lexically_normal();
  auto a = pi.begin(), b = di.begin();
  for (; b != di.end(); ++a, ++b) {
    if (b->empty() && std::next(b) == di.end()) break;  // trailing separator
    if (a == pi.end() || *a != *b) return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct ProcInfo {
  pid_t pid;
  std::optional<std::string> exe;
  std::vector<std::string> args;
};

// A process can end during the scan or belong to another user. Its exe link is then unreadable and
// exe stays unset, which web_is_profile_process answers with false.
std::vector<ProcInfo> process_snapshot() {
  std::vector<ProcInfo> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names made up wholly of a number are processes. This program itself is left out, so it
    // can never be among those reaped.
    if (!end || *end || pid <= 0 || pid == getpid()) continue;
    ProcInfo p{static_cast<pid_t>(pid), std::nullopt, {}};
    std::error_code ec;
    auto exe = fs::read_symlink(fs::path("/proc") / e->d_name / "exe", ec);
    if (!ec) p.exe = exe.string();
    std::ifstream f(fs::path("/proc") / e->d_name / "cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string cur;
    for (char c : all) {
      if (c == '\0') {
        p.args.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    // Each argument normally ends with a NUL; a last piece without one is kept as well.
    if (!cur.empty()) p.args.push_back(cur);
    out.push_back(std::move(p));
  }
  closedir(d);
  return out;
}

}  // namespace

std::shared_ptr<WebBrowserState> web_browser_state_new() { return std::make_shared<WebBrowserState>(); }

Result<fs::path> web_browser_dir() {
  auto data = data_dir_path();
  if (!data) return fail(AppError::web("no platform data dir"));
  return data->parent_path() / "browser";
}

Result<fs::path> web_profile_dir(const std::string& app) {
  auto b = web_browser_dir();
  if (!b) return fail(b.error());
  return *b / ("cft-profile-" + app);
}

std::vector<std::string> web_launch_flags() {
  // The window starts far off screen and is moved into view by web_ensure_browser once the page is
  // open. The other flags keep a covered or background page from being slowed down.
  return {"--window-position=-32000,-32000", "--disable-features=CalculateNativeWinOcclusion",
          "--disable-backgrounding-occluded-windows", "--disable-renderer-backgrounding"};
}

// The map's lock is held for the lookup alone. The long work happens under the slot's own mutex,
// so a slow launch of one app does not keep others from finding their slots.
std::shared_ptr<SessionSlot> web_session_slot(WebBrowserState& st, const std::string& app) {
  std::lock_guard<std::mutex> lk(st.sessions_mu);
  auto& s = st.sessions[app];
  if (!s) s = std::make_shared<SessionSlot>();
  return s;
}

std::optional<fs::path> web_find_executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), X_OK) == 0) return fs::path(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty() || dir[0] != '/') continue;  // a relative PATH entry is not trusted
    fs::path p = fs::path(dir) / name;
    std::error_code ec;
    // A folder passes the X_OK test too, so the kind of file is checked first.
    if (fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

bool web_is_profile_process(const std::optional<std::string>& exe, const std::vector<std::string>& args,
                            const fs::path& browser_dir, const fs::path& profile_dir,
                            const std::optional<fs::path>& configured_exe) {
  if (!path_under(profile_dir, browser_dir)) return false;
  if (!exe || exe->empty()) return false;
  bool browser_exe = path_under(fs::path(*exe), browser_dir);
  if (!browser_exe && configured_exe) {
    std::error_code ec;
    // The exe link in /proc names the real file, so a configured path that is a symlink has to be
    // resolved before the two are compared.
    auto real = fs::canonical(*configured_exe, ec);
    if (!ec && real == fs::path(*exe)) browser_exe = true;
    if (fs::path(*exe).filename() == configured_exe->filename()) browser_exe = true;
  }
  if (!browser_exe) return false;
  std::string needle = lower(profile_dir.string());
  if (needle.empty()) return false;
  for (const auto& a : args) {
    std::string hay = lower(a);
    // What follows the match decides: a profile folder ending in cft-profile-a must not claim a
    // process of cft-profile-ab. After such a miss the search goes on one character later, as the
    // same argument may name the folder again.
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
      size_t after = at + needle.size();
      // The browser rewrites its command line into one text with blanks
      // between the arguments, so a blank also ends the argument.
      if (after == hay.size() || hay[after] == '"' || hay[after] == '/' || hay[after] == '\\' || hay[after] == ' ')
        return true;
    }
  }
  return false;
}

std::vector<pid_t> web_profile_pids(const fs::path& profile_dir, const std::optional<fs::path>& configured_exe) {
  std::vector<pid_t> out;
  auto b = web_browser_dir();
  if (!b) return out;
  for (const auto& p : process_snapshot())
    if (web_is_profile_process(p.exe, p.args, *b, profile_dir, configured_exe)) out.push_back(p.pid);
  return out;
}

void web_reap_stale(const fs::path& profile_dir, const std::optional<fs::path>& configured_exe) {
  int n = 0;
  // The signal is sent without waiting for the process to end, and one that has already gone is
  // not counted.
  for (pid_t pid : web_profile_pids(profile_dir, configured_exe))
    if (kill(pid, SIGKILL) == 0) n++;
  if (n > 0)
    std::fprintf(stderr, "[korvane-harness] reaped %d stale CfT for profile %s\n", n, profile_dir.c_str());
}

std::pair<int64_t, int64_t> web_window_origin_from(const std::string& metrics) {
  std::vector<int64_t> nums;
  std::stringstream ss(metrics);
  std::string piece;
  while (std::getline(ss, piece, ',')) {
    size_t b = piece.find_first_not_of(" \t\r\n"), e = piece.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) continue;
    std::string t = piece.substr(b, e - b + 1);
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    if (end == t.c_str() || *end) continue;
    // Converting a double outside the range of int64 is undefined, so large values are clamped and
    // NaN becomes 0 before the cast.
    int64_t v = std::isnan(d) ? 0 : d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
    nums.push_back(v);
  }
  // Blank and unreadable pieces were skipped above, so a missing number shows as a count other
  // than 4.
  if (nums.size() != 4 || nums[0] <= 0 || nums[1] <= 0) return {120, 80};
  // "1920,1080,0,0" gives (1920 - 1200) / 2 = 360 and (1080 - 900) / 2 = 90. On a work area of
  // 1000 by 700 both halves are negative and held at 0, so the window starts at the area's own
  // corner.
  return {nums[2] + std::max<int64_t>(0, (nums[0] - 1200) / 2), nums[3] + std::max<int64_t>(0, (nums[1] - 900) / 2)};
}

std::pair<int64_t, int64_t> web_window_origin(const CdpPage& page) {
  // Without the ||0 an undefined availLeft would join as a blank, leave fewer than four numbers
  // and lose the centring.
  auto v = page.evaluate("[screen.availWidth,screen.availHeight,screen.availLeft||0,screen.availTop||0].join(',')");
  return web_window_origin_from(v && v->is_string() ? v->get<std::string>() : "");
}

void web_place_window(const CdpPage& page, int64_t x, int64_t y) {
  // Keeps the narrowing to int within its range. The size passed below has to match the one
  // web_window_origin_from centres, and a failed move is ignored.
  auto clamp = [](int64_t v) { return static_cast<int>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, v))); };
  (void)page.set_window_bounds(clamp(x), clamp(y), 1200, 900);
}

std::string web_launch_failure_text(const std::string& err, bool root, const std::vector<std::string>& args) {
  bool unsandboxed = std::find(args.begin(), args.end(), "--no-sandbox") != args.end();
  // This is the reason CdpBrowser::pump records when the pipe ends; rewording it there would
  // silently lose the advice below.
  if (root && !unsandboxed && err.find("the browser closed its pipe") != std::string::npos)
    return "web chat needs Korvane run as a normal user: the browser refuses to start for the root account. Start "
           "Korvane from your own login, not as root (" +
           err + ")";
  return err;
}

// The slot is filled only near the end, after the page has opened. On an earlier failure it stays
// empty, and the local reference to the browser, when there is one, ends the process as it goes.
Status web_ensure_browser(WebBrowserState& st, std::optional<BrowserSession>& slot, const std::string& app,
                          const std::string& start_page, const std::string& executable) {
  if (slot) {
    if (slot->page.evaluate("1+1", st.timings.health_check)) return {};
    slot.reset();  // its browser ends with the last reference
  }
  auto profile = web_profile_dir(app);
  if (!profile) return fail(profile.error());
  auto configured = web_find_executable(executable);
  // Has to come before the launch: Chromium lets one running browser own a profile folder, so a
  // leftover one would take over the new start.
  web_reap_stale(*profile, configured);
  fs::path exe;
  {
    // Held through a download, so two apps starting together do not unpack into the same folder;
    // the second one finds the finished build.
    std::lock_guard<std::mutex> lk(st.install_lock);
    if (configured) {
      exe = *configured;
    } else {
      auto dir = web_browser_dir();
      if (!dir) return fail(dir.error());
      auto installed = web_install_browser(*dir, st.launch, executable);
      if (!installed) return fail(installed.error());
      exe = *installed;
    }
  }
  CdpLaunch cfg;
  cfg.executable = exe.string();
  cfg.user_data_dir = profile->string();
  cfg.args = web_launch_flags();
  for (const auto& a : st.launch.extra_args) cfg.args.push_back(a);
  auto browser = CdpBrowser::launch(cfg);
  if (!browser) return fail(AppError::web(web_launch_failure_text(browser.error(), geteuid() == 0, cfg.args)));
  auto page = CdpPage::open(*browser, start_page);
  if (!page) return fail(AppError::web(page.error()));
  // The blank tab the browser starts with is closed: the window shows only the app.
  if (auto targets = (*browser)->call("Target.getTargets", Json::object()); targets && targets->contains("targetInfos")) {
    // Runs after the app's page is open, so the browser is not left without a page.
    for (const auto& ti : (*targets)["targetInfos"]) {
      if (ti.value("type", "") == "page" && ti.value("targetId", "") != page->target_id)
        (void)(*browser)->call("Target.closeTarget", Json{{"targetId", ti.value("targetId", "")}});
    }
  }
  auto [x, y] = web_window_origin(*page);
  web_place_window(*page, x, y);
  slot.reset();
  slot = BrowserSession{*browser, *page};
  // A fresh scan also finds helper processes that name the profile, not just the one that was
  // launched.
  for (pid_t pid : web_profile_pids(*profile, configured)) job_assign_pid(pid);
  return {};
}

Result<CdpPage> web_session_page(const std::optional<BrowserSession>& slot, const std::string& app) {
  if (!slot) return fail(AppError::web("web app '" + app + "' not initialized"));
  // The copy holds its own reference to the browser, so the process outlives a reset of the slot
  // for as long as the copy exists.
  return slot->page;
}

Result<LockedSession> web_lock_session(WebBrowserState& st, const std::string& app,
                                       const std::string& start_page) {
  // Members are destroyed in reverse order: the lock is released before the slot that owns the
  // mutex is let go. The failing returns below unlock in the same way.
  LockedSession g{web_session_slot(st, app), {}};
  g.lock = std::unique_lock<std::mutex>(g.slot->mu);
  if (auto e = web_ensure_browser(st, g.slot->session, app, start_page, kWebBrowserProgram); !e)
    return fail(e.error());
  if (auto p = web_session_page(g.slot->session, app); !p) return fail(p.error());
  return g;
}

}  // namespace korvane
