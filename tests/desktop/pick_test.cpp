// Picking a window by clicking it, with synthetic clicks under a real window
// manager.
#include <gtest/gtest.h>

#include <future>

#include "desktop/uia_pick.h"
#include "platform/x11_windows.h"
#include "desktop_session.h"

using namespace korvane;
using namespace korvane::test;

namespace {

class Pick : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under scripts/test-env.sh";
    ASSERT_TRUE(DesktopSession::get().ready());
  }
  // Moves the pointer onto the middle of the window and clicks.
  static void click_on(unsigned long id) {
    Display* d = DesktopSession::get().dpy();
    int x = 0, y = 0;
    Window child;
    XWindowAttributes a{};
    XGetWindowAttributes(d, id, &a);
    XTranslateCoordinates(d, id, DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y, &child);
    xdotool_out({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    xdotool_out({"click", "1"});
  }
  // Starts a pick while the other window is in front and clicks the target
  // once the pick listens; the pick then answers as soon as the window
  // manager has brought the target to the front. Nothing here waits for a
  // time: a busy machine only makes each step come later.
  static std::string pick_by_click(unsigned long target, unsigned long other) {
    xdotool_out({"windowactivate", "--sync", std::to_string(other)});
    std::promise<void> listening;
    window_pick_on_listening_for_tests([&] { listening.set_value(); });
    std::future<std::string> answer = std::async(std::launch::async, [] {
      auto r = uia_pick_window(60'000);
      return r ? json_dump(*r) : app_error_text(r.error());
    });
    listening.get_future().wait();
    window_pick_on_listening_for_tests(nullptr);
    click_on(target);
    return answer.get();
  }
};

TEST_F(Pick, RefusesZeroAndTimesOutWithinTheCap) {
  TempDataHome home;
  auto r = invoke(home.path(), "uia_pick_window", R"({"timeoutMs":0})");
  EXPECT_EQ(lines_of(r.out).at(0),
            "uia: pick refused: timeout_ms must be positive (the pick is one-shot, never open-ended)");
  // A budget above the cap waits only as long as the cap.
  EXPECT_EQ(pick_budget_ms(120000, PickLimits{}), 60000u);
  EXPECT_EQ(pick_budget_ms(500, PickLimits{}), 500u);
  auto timed_out = uia_pick_window(120000, PickLimits{.cap_ms = 120, .poll_ms = 30});
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(app_error_text(timed_out.error()),
            "uia: pick timed out: no window was clicked within the budget (one-shot, invoke again to retry)");
}

TEST_F(Pick, ClickedWindowIsAnswered) {
  FixtureWindow other("Pick other", "Picker", 300, 200);
  FixtureWindow target("Pick target (2)", "Picker", 300, 200);
  // Keep the two apart so the pointer is over only one of them.
  xdotool_out({"windowmove", "--sync", std::to_string(other.id()), "600", "100"});
  xdotool_out({"windowmove", "--sync", std::to_string(target.id()), "100", "500"});
  std::string out = pick_by_click(target.id(), other.id());
  auto j = json_parse(out);
  ASSERT_TRUE(j.has_value() && j->is_object()) << out;
  EXPECT_EQ((*j)["window_id"].get<uint64_t>(), target.id());
  EXPECT_EQ((*j)["title"], "Pick target (2)");
  EXPECT_EQ((*j)["app_name"], "Picker");
  EXPECT_EQ((*j)["is_minimized"], false);
}

TEST_F(Pick, ClickOnAChildControlPicksItsWindow) {
  FixtureWindow other("Pick other 3", "Picker", 300, 200);
  xdotool_out({"windowmove", "--sync", std::to_string(other.id()), "900", "100"});
  // The middle of the GTK form is one of its entries: the click lands on a control.
  Child form;
  form.start({KORVANE_FIXTURE_FORM, "Pick form", "Formfix"}, true);
  std::string line = form.read_line();
  ASSERT_FALSE(line.empty());
  unsigned long id = std::stoul(line);
  ASSERT_TRUE(wait_until([&] { return DesktopSession::get().managed(id); }));
  xdotool_out({"windowmove", "--sync", std::to_string(id), "100", "400"});
  ASSERT_TRUE(wait_until([&] { return DesktopSession::get().viewable(id); }));
  auto j = json_parse(pick_by_click(id, other.id()));
  ASSERT_TRUE(j && j->is_object());
  EXPECT_EQ((*j)["window_id"].get<uint64_t>(), id);
  EXPECT_EQ((*j)["title"], "Pick form");
}

TEST_F(Pick, OwnWindowsAreNeverListed) {
  // A window that says it belongs to this very process is not adoptable: the
  // enumeration that the pick checks leaves it out.
  FixtureWindow own("Our own window", "Picker", 300, 200, "", {"--pid", std::to_string(getpid())});
  FixtureWindow foreign("A foreign window", "Picker", 300, 200);
  auto wins = x11_list_windows();
  ASSERT_TRUE(wins.has_value());
  bool own_seen = false, foreign_seen = false;
  for (const auto& w : *wins) {
    own_seen = own_seen || w.id == own.id();
    foreign_seen = foreign_seen || w.id == foreign.id();
  }
  EXPECT_FALSE(own_seen);
  EXPECT_TRUE(foreign_seen);
}

}  // namespace
