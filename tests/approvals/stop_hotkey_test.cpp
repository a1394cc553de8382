// The STOP hotkey: a real key press on an X server reaches the grab, pauses,
// persists and announces the pause with origin "hotkey"; a taken key or a
// missing display gives the non-fatal lines.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "cards/kill_switch.h"
#include "desktop_peers.h"
#include "kernel/app_states.h"
#include "store/db.h"
#include "store/settings.h"
#include "support/invoke.h"

using namespace korvane;
using namespace std::chrono_literals;

namespace {

// An application handle whose "main thread" is the test: posted work waits
// in a queue until the test runs it.
class RecordingApp : public AppHandle {
 public:
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard lk(mu_);
    events.push_back(event + " " + json_dump(payload));
  }
  void channel_send(uint64_t, const Json&) override {}
  void post_main(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      posted_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  void exit(int) override {}

  // Runs one posted job; false when none came within the hang guard.
  bool run_one_posted() {
    std::function<void()> fn;
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, 20s, [&] { return !posted_.empty(); })) return false;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
    return true;
  }
  std::vector<std::string> events;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
};

// Points DISPLAY somewhere for the scope of a test, restoring it afterwards.
class DisplayEnv {
 public:
  explicit DisplayEnv(const char* value) {
    if (const char* d = std::getenv("DISPLAY")) saved_ = d;
    if (value) {
      setenv("DISPLAY", value, 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  ~DisplayEnv() {
    if (saved_) {
      setenv("DISPLAY", saved_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

 private:
  std::optional<std::string> saved_;
};

struct HotkeyFixture {
  test::TempDataHome home;
  test::PrivateX x{home.path().string()};
  AppStates states;
  RecordingApp app;

  HotkeyFixture() {
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    states.manage(std::make_shared<DbState>(), "DbState");
    states.manage(std::make_shared<KillSwitchState>(), "KillSwitchState");
    db_init(*states.get<DbState>());
  }
  KillSwitchState& ks() { return *states.get<KillSwitchState>(); }
  std::optional<std::string> stored() { return db_read_setting(*states.get<DbState>(), kKillSwitchSetting).value(); }
  void press(const std::string& keys) {
    auto r = test::run_process({"/usr/bin/xdotool", "key", keys}, {"DISPLAY=" + x.display()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

const char kHotkeyEvent[] = R"(kill-switch-changed {"paused":true,"origin":"hotkey"})";

}  // namespace

TEST(StopHotkey, PressPausesPersistsAndAnnounces) {
  HotkeyFixture f;
  ASSERT_FALSE(f.x.display().empty()) << "Xvfb did not start";
  DisplayEnv env(f.x.display().c_str());
  auto grab = stop_hotkey_register(f.states, f.app);
  ASSERT_TRUE(grab.has_value()) << grab.error();

  f.press("ctrl+alt+p");
  testing::internal::CaptureStderr();
  bool ran = f.app.run_one_posted();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran) << "the key press never reached the grab";
  EXPECT_TRUE(kill_switch_is_paused(f.ks()));
  EXPECT_EQ(f.stored(), "true");
  EXPECT_EQ(f.app.events, std::vector<std::string>{kHotkeyEvent});
  EXPECT_NE(err.find("[korvane-harness] STOP hotkey fired — paused\n"), std::string::npos) << err;

  // Already paused: every press writes the row and announces again, also
  // with Num Lock and Caps Lock on.
  f.press("Num_Lock");
  f.press("Caps_Lock");
  f.press("ctrl+alt+p");
  ASSERT_TRUE(f.app.run_one_posted()) << "the press with the lock keys on never reached the grab";
  f.press("Num_Lock");
  f.press("Caps_Lock");
  EXPECT_EQ(f.app.events, (std::vector<std::string>{kHotkeyEvent, kHotkeyEvent}));
  EXPECT_EQ(f.stored(), "true");
}

TEST(StopHotkey, KeyTakenByAnotherClientIsNotFatal) {
  HotkeyFixture f;
  ASSERT_FALSE(f.x.display().empty()) << "Xvfb did not start";
  DisplayEnv env(f.x.display().c_str());
  auto first = stop_hotkey_register(f.states, f.app);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = stop_hotkey_register(f.states, f.app);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().rfind(
                "[korvane-harness] STOP hotkey 'CommandOrControl+Alt+P' not registered (non-fatal): the key is "
                "grabbed by another client (BadAccess",
                0),
            0u)
      << second.error();
}

TEST(StopHotkey, NoDisplayIsNotFatal) {
  AppStates states;
  RecordingApp app;
  states.manage(std::make_shared<DbState>(), "DbState");
  states.manage(std::make_shared<KillSwitchState>(), "KillSwitchState");
  DisplayEnv env(nullptr);
  auto grab = stop_hotkey_register(states, app);
  ASSERT_FALSE(grab.has_value());
  EXPECT_EQ(grab.error(), "[korvane-harness] global-shortcut plugin failed (non-fatal): no X display (DISPLAY is not set)");
  EXPECT_FALSE(kill_switch_is_paused(*states.get<KillSwitchState>()));
}
