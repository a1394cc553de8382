// New-card notifications: what reaches the notification service on the bus,
// the icon file and the desktop entry.
#include "cards/toasts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop_peers.h"
#include "support/invoke.h"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

// Points XDG_DATA_HOME (and HOME) somewhere for the scope of a test.
class DataHomeEnv {
 public:
  // A null argument unsets the variable instead of setting it to an empty string. Both variables
  // are handled because the data folder can be derived from either one.
  DataHomeEnv(const char* data_home, const char* home) {
    save("XDG_DATA_HOME", data_home);
    save("HOME", home);
  }
  ~DataHomeEnv() {
    // A variable that was absent before is removed again, not left behind empty. The casts give
    // both branches of the conditional the same type, void.
    for (auto& [k, v] : saved_) v ? (void)setenv(k.c_str(), v->c_str(), 1) : (void)unsetenv(k.c_str());
  }

 private:
  // The old value is copied into a string before setenv runs, since the pointer from getenv may no
  // longer be valid after the environment changes.
  void save(const std::string& k, const char* v) {
    const char* old = std::getenv(k.c_str());
    saved_.push_back({k, old ? std::optional<std::string>(old) : std::nullopt});
    v ? (void)setenv(k.c_str(), v, 1) : (void)unsetenv(k.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct Notify {
  std::string icon, title, body;
  bool operator==(const Notify&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Notify& n) {
  return os << "{icon '" << n.icon << "', title '" << n.title << "', body '" << n.body << "'}";
}

// The Notify calls in dbus-monitor's output: the string arguments app name,
// icon, summary and body of each.
std::vector<Notify> notify_calls(const std::string& text) {
  std::vector<Notify> calls;
  std::istringstream in(text);
  std::string line;
  // This is -1 outside a call and 0 while the arguments of one are being collected, so strings
  // from other messages in the output are passed over.
  int strings = -1;
  std::vector<std::string> s;
  while (std::getline(in, line)) {
    if (line.find("member=Notify") != std::string::npos) {
      strings = 0;
      s.clear();
      continue;
    }
    // The three leading blanks select top-level arguments; strings nested in arrays are indented
    // further and don't match. For a line holding "Korvane" in quotes, the tag takes 11 of 19
    // characters and the closing quote one, which leaves the 7 of the name.
    const std::string tag = "   string \"";
    if (strings >= 0 && line.rfind(tag, 0) == 0 && line.size() > tag.size()) {
      s.push_back(line.substr(tag.size(), line.size() - tag.size() - 1));
      // The call is complete at four strings, and anything later in it is ignored until the next
      // Notify header. A call that the monitor has only partly written is not counted yet, so a
      // poller simply sees it on a later read.
      if (s.size() == 4) {
        if (s[0] == "Korvane") calls.push_back({s[1], s[2], s[3]});
        strings = -1;
      }
    }
  }
  return calls;
}

bool bus_and_display() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* display = std::getenv("DISPLAY");
  return bus && *bus && std::string(bus) != "disabled:" && display && *display;
}

// Asks the bus itself whether the name has an owner. The answer stays false until the daemon has
// claimed it, which makes this usable as a wait_for predicate.
bool notification_service_up() {
  auto r = test::run_process({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.freedesktop.Notifications"},
                             {});
  return r.out.find("boolean true") != std::string::npos;
}

const char kBody[] = "Waiting in Approvals. Nothing runs without you.";

}  // namespace

TEST(NewCardToasts, NotificationsSeenOnTheBus) {
  if (!bus_and_display()) GTEST_SKIP() << "needs a D-Bus session and a display (scripts/test-env.sh)";
  test::TempDataHome home;
  std::string mon_file = (home.path() / "monitor.txt").string();
  // The monitor must be listening before the batch sends anything, or calls would be missing from
  // its file; hence the wait below for its first output. Both children are declared after home, so
  // they are stopped before home is destroyed.
  test::Child monitor({"/usr/bin/dbus-monitor", "--session",
                       "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"},
                      mon_file);
  ASSERT_TRUE(test::wait_for([&] { return test::read_file(mon_file).find("NameAcquired") != std::string::npos; }))
      << "dbus-monitor did not start";
  test::Child daemon({"/usr/bin/dunst"}, (home.path() / "dunst.log").string());
  ASSERT_TRUE(test::wait_for(notification_service_up)) << test::read_file((home.path() / "dunst.log").string());

  {
    // The icon is installed by the test process itself, so its own environment must point at the
    // test's home, but only for this block.
    DataHomeEnv env(home.path().c_str(), std::getenv("HOME"));
    toast_icon_install();
  }
  const std::string icon = (home.data_dir() / "toast-icon.png").string();
  const std::string long_title(200, 'x');
  auto r = test::invoke_batch(home.path(), {
                                               R"(notify_new_cards {"pending":0})",
                                               R"(notify_new_cards {"pending":-3,"title":"never"})",
                                               R"(notify_new_cards {"pending":1})",
                                               R"(notify_new_cards {"pending":5,"title":null,"body":""})",
                                               R"(notify_new_cards {"pending":2,"title":"<b>Tom & Jerry</b>","body":"a<br>b"})",
                                               R"(notify_new_cards {"pending":3,"title":")" + long_title + "\"}",
                                           });
  EXPECT_EQ(r.out, "ok null\nok null\nok null\nok null\nok null\nok null\n") << r.err;

  // The six commands yield four calls. A missing or null title becomes the count, with "card" in
  // the singular for 1, and a missing or empty body becomes kBody. Markup characters arrive
  // escaped, and the 200-character title is cut to 80.
  const std::vector<Notify> want = {
      {icon, "1 card to approve", kBody},
      {icon, "5 cards to approve", kBody},
      {icon, "&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;", "a&lt;br&gt;b"},
      {icon, std::string(80, 'x'), kBody},
  };
  // The monitor writes its file independently of the batch, so the calls may show up after the
  // batch has returned. Using >= lets a surplus call end the wait too and fail the comparison
  // below.
  ASSERT_TRUE(test::wait_for([&] { return notify_calls(test::read_file(mon_file)).size() >= want.size(); }))
      << test::read_file(mon_file);
  // Nothing was sent for pending 0 or below: the first call seen is pending 1's.
  EXPECT_EQ(notify_calls(test::read_file(mon_file)), want);
}

TEST(NewCardToasts, RefusedWithoutANotificationService) {
  test::TempDataHome home;
  // Pending 0 still succeeds without a bus, since there is nothing to send; only pending 4 needs
  // the service. The check covers just the start of the output, leaving the reason open.
  auto r = test::run_process({KORVANE_INVOKE, "--batch"},
                             {"XDG_DATA_HOME=" + home.path().string(), "DBUS_SESSION_BUS_ADDRESS=disabled:"},
                             "notify_new_cards {\"pending\":0}\nnotify_new_cards {\"pending\":4}\n");
  EXPECT_EQ(r.out.rfind("ok null\nerr db: notification failed: ", 0), 0u) << r.out;
}

TEST(NewCardToasts, IconWrittenOnceAndNeverReplaced) {
  test::TempDataHome home;
  DataHomeEnv env(home.path().c_str(), std::getenv("HOME"));
  const fs::path icon = home.data_dir() / "toast-icon.png";

  toast_icon_install();  // creates the data folder too
  std::string png = test::read_file(icon.string());
  // The 8-byte signature and the IHDR chunk (4 length, 4 type, 13 data, 4 checksum) make 33 bytes,
  // so every fixed offset read below is in range.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // PNG stores numbers with the high byte first. The uint8_t cast comes before widening because
  // char may be signed: the last byte of 128 is 0x80, which would otherwise widen to 0xFFFFFF80.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 128u);  // width
  EXPECT_EQ(be32(20), 128u);  // height
  EXPECT_EQ(png[24], 8);      // bits per channel
  EXPECT_EQ(png[25], 6);      // colour type RGBA

  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the second install looks at it.
  std::ofstream(icon, std::ios::trunc) << "the operator's own picture";
  toast_icon_install();
  EXPECT_EQ(test::read_file(icon.string()), "the operator's own picture");
}

TEST(NewCardToasts, DesktopEntryPointsAtTheRunningProgram) {
  test::TempDataHome home;
  DataHomeEnv env(home.path().c_str(), std::getenv("HOME"));
  const fs::path entry = home.path() / "applications" / "org.korvane.Korvane.desktop";
  ASSERT_EQ(toast_desktop_entry_path(), entry);

  fs::create_directories(entry.parent_path());
  // Unlike the icon, an existing entry has to be replaced, so that it follows the program when its
  // path changes.
  std::ofstream(entry) << "stale";
  ASSERT_EQ(toast_shortcut_register(), std::nullopt);
  std::string text = test::read_file(entry.string());
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(text, "[Desktop Entry]\nType=Application\nName=Korvane\nExec=" + desktop_entry_exec(exe) +
                      "\nIcon=" + (home.data_dir() / "toast-icon.png").string() +
                      "\nTerminal=false\nCategories=Office;\n");
  EXPECT_FALSE(fs::exists(entry.string() + ".part"));
}

TEST(NewCardToasts, DesktopEntryWithoutADataFolder) {
  DataHomeEnv env(nullptr, nullptr);
  EXPECT_EQ(toast_shortcut_register(), "no XDG data folder (neither XDG_DATA_HOME nor HOME is set)");
}

TEST(NewCardToasts, ExecValueQuotesThePath) {
  // Two layers of escaping add up. Quoting puts a backslash before $, ` and ", and the entry's
  // string format then doubles that backslash. A backslash in the path therefore becomes two and
  // then four. A percent sign is doubled because a single one would start a field code.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/korvane/korvane", R"("/opt/korvane/korvane")"},
      {"/home/ann/My Apps/korvane", R"("/home/ann/My Apps/korvane")"},
      {"/tmp/$HOME/`id`/korvane", R"("/tmp/\\$HOME/\\`id\\`/korvane")"},
      {"/tmp/a\"b/korvane", R"("/tmp/a\\"b/korvane")"},
      {"/tmp/back\\slash", R"("/tmp/back\\\\slash")"},
      {"/tmp/100%u/korvane", R"("/tmp/100%%u/korvane")"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(desktop_entry_exec(path), want) << path;
}
