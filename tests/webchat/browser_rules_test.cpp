// Window placement and the stale-process rule, without a browser.
#include <gtest/gtest.h>

#include "webchat/browser_session.h"

namespace korvane {
namespace {

// The expected origins fit a 1200 by 900 window centred in the first two numbers and shifted by
// the last two: (1920 - 1200) / 2 = 360 and (1040 - 900) / 2 = 70, then 460 and 120 with the shift
// 100,50. A smaller screen would give negative values, which become 0. Empty text, a missing
// number or a zero width falls back to 120,80.
TEST(BrowserRules, WindowOrigin) {
  struct Case {
    const char* metrics;
    int64_t x, y;
  } cases[] = {
      {"1920,1040,0,0", 360, 70}, {"1024,728,0,0", 0, 0},     {"", 120, 80},
      {"1920,1040,0", 120, 80},    {"1920,1040,100,50", 460, 120}, {"0,1040,0,0", 120, 80},
      {" 1920.9 , 1040 ,x, 0,0", 360, 70},
  };
  for (const auto& c : cases) {
    auto [x, y] = web_window_origin_from(c.metrics);
    EXPECT_EQ(x, c.x) << c.metrics;
    EXPECT_EQ(y, c.y) << c.metrics;
  }
}

// A match needs a browser executable, a profile inside the browser folder and an argument naming
// exactly that profile. A path that merely begins with the profile's is refused, yet the search
// must go on after such a hit, as "longer then exact" shows.
TEST(BrowserRules, ProfileProcess) {
  // The space in this path matters: a command line rewritten into one text cannot simply be split
  // at spaces to find the profile.
  const std::filesystem::path dir = "/home/u/.local/share/Korvane AI/browser";
  const std::filesystem::path wa = dir / "cft-profile-whatsapp";
  const std::string arg = "--user-data-dir=" + wa.string();
  const std::filesystem::path sys = "/usr/bin/chromium";
  struct Case {
    const char* name;
    std::optional<std::string> exe;
    std::vector<std::string> args;
    std::filesystem::path profile;
    bool match;
  } cases[] = {
      {"installed build", (dir / "cft/chrome-linux64/chrome").string(), {"chrome", arg}, wa, true},
      {"system browser behind its wrapper", "/usr/lib/chromium/chromium", {"chromium", arg}, wa, true},
      {"upper-case argument", "/usr/lib/chromium/chromium", {"x", "--USER-DATA-DIR=" + wa.string()}, wa, true},
      {"quoted", "/usr/lib/chromium/chromium", {"\"" + wa.string() + "\""}, wa, true},
      {"other app's profile", "/usr/lib/chromium/chromium", {"x", arg}, dir / "cft-profile-telegram", false},
      {"longer folder name", "/usr/lib/chromium/chromium", {"x", arg + "2"}, wa, false},
      {"command line rewritten into one text", "/usr/lib/chromium/chromium", {"/usr/lib/chromium/chromium " + arg + " --no-first-run"}, wa, true},
      {"rewritten, longer folder name", "/usr/lib/chromium/chromium", {"chromium " + arg + "2 --x"}, wa, false},
      {"longer then exact", "/usr/lib/chromium/chromium", {"x", arg + "2;" + arg}, wa, true},
      {"other program", "/usr/bin/vim", {"vim", arg}, wa, false},
      {"unknown executable", std::nullopt, {"x", arg}, wa, false},
      {"profile outside the browser folder", "/usr/lib/chromium/chromium", {"x", "--user-data-dir=/tmp/p"},
       "/tmp/p", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(web_is_profile_process(c.exe, c.args, dir, c.profile, sys), c.match) << c.name;
}

// The explanation takes three things at once: the root account, the closed pipe in the error, and
// no --no-sandbox argument. Each of the last three cases lacks just one of them. Root is passed in
// as a flag, so the test gives the same result under any account.
TEST(BrowserRules, LaunchFailureText) {
  const std::string closed = "browser did not come up: Browser.getVersion: the browser closed its pipe";
  const std::vector<std::string> plain = {"--window-position=-32000,-32000"};
  const std::vector<std::string> unsandboxed = {"--headless=new", "--no-sandbox"};
  struct Case {
    const char* name;
    std::string err;
    bool root;
    std::vector<std::string> args;
    bool explained;
  } cases[] = {
      {"root, closed pipe", closed, true, plain, true},
      {"root without the sandbox", closed, true, unsandboxed, false},
      {"normal user", closed, false, plain, false},
      {"root, other failure", "browser launch (chromium): No such file or directory", true, plain, false},
  };
  for (const auto& c : cases) {
    std::string text = web_launch_failure_text(c.err, c.root, c.args);
    if (c.explained) {
      EXPECT_EQ(text, "web chat needs Korvane run as a normal user: the browser refuses to start for the root account. "
                      "Start Korvane from your own login, not as root (" + c.err + ")")
          << c.name;
    } else {
      // Without the explanation the error must come through unchanged; with it, the original text
      // is kept in brackets at the end.
      EXPECT_EQ(text, c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvane
