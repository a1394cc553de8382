// The drop gesture: what each move event makes of the main window's state
// and the pointer, and a real title-bar drag under openbox.
#include <gtest/gtest.h>


#include "desktop/window_drop.h"
#include "store/store_fixture.h"  // EventSink
#include "desktop_session.h"

using namespace korvane;
using namespace korvane::test;

namespace {

// The events a sink got since the last call, as "name payload" lines.
std::vector<std::string> take(EventSink& sink, size_t& from) {
  // The caller's cursor is moved to the end of the log, so a second call returns just what came in
  // between. If the sink held three events and from was 1, the last two are returned and from
  // becomes 3.
  auto all = sink.events();
  std::vector<std::string> out;
  for (; from < all.size(); ++from) out.push_back(all[from].first + " " + json_dump(all[from].second));
  return out;
}

// The main window spans 100..300 by 100..200.
DropEnv env(bool main_max_or_min, int px, int py, std::string title) {
  // The lambdas outlive this call inside the returned DropEnv, so they capture the arguments by
  // copy. The window id they are passed is ignored, so main and other windows get the same
  // answers.
  return DropEnv{[=](uint32_t) { return main_max_or_min; },
                 [=](int& x, int& y) {
                   x = px;
                   y = py;
                   return true;
                 },
                 [](uint32_t, int& l, int& t, int& r, int& b) {
                   l = 100, t = 100, r = 300, b = 200;
                   return true;
                 },
                 [=](uint32_t) { return title; }};
}

// A case is one event: start true is the beginning of a move, false its end. The rectangle
// includes its right and bottom edges, so x = 300 is a drop and x = 301 is not. The end is
// reported wherever the pointer is, and the drop follows it only over the main window and with a
// title that is not blank.
TEST(DropEvent, Table) {
  const uint32_t kMain = 7, kOther = 9;
  struct Case {
    const char* name;
    uint32_t main;
    bool start;
    uint32_t window;
    DropEnv env;
    std::vector<std::string> want;
  } cases[] = {
      {"move starts", kMain, true, kOther, env(false, 0, 0, "Mail"), {"window-drag-start {\"title\":\"Mail\"}"}},
      {"untitled window starts silently", kMain, true, kOther, env(false, 0, 0, "  "), {}},
      {"the main window itself", kMain, true, kMain, env(false, 150, 150, "Korvane"), {}},
      {"main maximized or minimized: not even the end", kMain, false, kOther, env(true, 150, 150, "Mail"), {}},
      {"released elsewhere", kMain, false, kOther, env(false, 50, 150, "Mail"), {"window-drag-end null"}},
      {"released over main", kMain, false, kOther, env(false, 150, 150, "Mail"),
       {"window-drag-end null", "window-dropped {\"hwnd\":9,\"title\":\"Mail\"}"}},
      {"on the right edge", kMain, false, kOther, env(false, 300, 150, "Mail"),
       {"window-drag-end null", "window-dropped {\"hwnd\":9,\"title\":\"Mail\"}"}},
      {"on the bottom edge", kMain, false, kOther, env(false, 150, 200, "Mail"),
       {"window-drag-end null", "window-dropped {\"hwnd\":9,\"title\":\"Mail\"}"}},
      {"one past the edge", kMain, false, kOther, env(false, 301, 150, "Mail"), {"window-drag-end null"}},
      {"untitled released over main", kMain, false, kOther, env(false, 150, 150, ""), {"window-drag-end null"}},
      {"no main window known", 0, false, kOther, env(false, 150, 150, "Mail"), {}},
  };
  for (const auto& c : cases) {
    // A fresh sink for each case, so events of an earlier row cannot leak into the comparison.
    EventSink app;
    size_t from = 0;
    window_drop_event(&app, c.main, c.start, c.window, c.env);
    EXPECT_EQ(take(app, from), c.want) << c.name;
  }
}

// The limit counts UTF-16 units, not bytes or characters. In the last case 510 + 2 = 512 is one
// too many, and the half that is left over comes out as U+FFFD, three bytes in UTF-8.
TEST(DropEvent, TitleCutTo511Units) {
  EXPECT_EQ(window_title_cut(std::string(600, 'a')), std::string(511, 'a'));
  EXPECT_EQ(window_title_cut("short"), "short");
  // 510 units and then a character of two units: only its first half fits.
  std::string astral = std::string(510, 'a') + "\xF0\x9F\x98\x80" + "b";
  EXPECT_EQ(window_title_cut(astral), std::string(510, 'a') + "\xEF\xBF\xBD");
}

// The frame's title bar: between the frame's top and the client's top.
void title_bar_point(unsigned long client, int& x, int& y) {
  Display* d = DesktopSession::get().dpy();
  Window root = DefaultRootWindow(d), cur = client;
  // Climbs from the client to the ancestor that is a direct child of the root, which is the frame
  // when the window manager has reparented the client. The bound of 16 keeps the loop finite.
  for (int i = 0; i < 16; ++i) {
    Window r, parent, *kids = nullptr;
    unsigned int n;
    if (!XQueryTree(d, cur, &r, &parent, &kids, &n)) break;
    // Xlib allocates the child list even though just the parent is wanted here.
    if (kids) XFree(kids);
    if (parent == root || parent == 0) break;
    cur = parent;
  }
  int fx, fy, cx, cy;
  Window child;
  XTranslateCoordinates(d, cur, root, 0, 0, &fx, &fy, &child);
  XTranslateCoordinates(d, client, root, 0, 0, &cx, &cy, &child);
  x = cx + 40;
  // Halfway down the bar: a frame at y = 100 with its client at y = 120 gives 110.
  y = fy + (cy - fy) / 2;
}

TEST(DropGesture, TitleBarDragOverTheMainWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under scripts/test-env.sh";
  ASSERT_TRUE(DesktopSession::get().ready());
  FixtureWindow main_window("Main stand-in", "Korvane", 400, 300);
  FixtureWindow dragged("Dragged mail", "Mailer", 200, 120);
  ASSERT_NE(main_window.id(), 0u);
  ASSERT_NE(dragged.id(), 0u);
  xdotool_out({"windowmove", "--sync", std::to_string(main_window.id()), "700", "300"});
  xdotool_out({"windowmove", "--sync", std::to_string(dragged.id()), "100", "100"});
  // Static because the watch keeps this pointer on its own thread and may outlive the test body.
  static EventSink app;
  size_t from = 0;
  window_drop_install(&app, static_cast<uint32_t>(main_window.id()));

  auto drag = [&](int to_x, int to_y) {
    int x = 0, y = 0;
    // Looked up again for every drag, since the previous one may have moved the window.
    title_bar_point(dragged.id(), x, y);
    xdotool_out({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    // Let the window manager see the pointer arrive before the press.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    xdotool_out({"mousedown", "1"});
    for (int i = 1; i <= 6; ++i) {
      // Moves in six steps, multiplying before dividing so that the last lands exactly on the
      // target: from x = 150 to 300 the stops are 175, 200 and so on up to 300.
      xdotool_out({"mousemove", "--sync", std::to_string(x + (to_x - x) * i / 6), std::to_string(y + (to_y - y) * i / 6)});
    }
    xdotool_out({"mouseup", "1"});
  };
  // The watch starts on its own thread; the first drag may come before it
  // listens, so drag until the interface has heard a start.
  const std::string start = "window-drag-start {\"title\":\"Dragged mail\"}";
  std::vector<std::string> seen;
  for (int round = 0; round < 10 && seen.empty(); ++round) {
    // The target shifts by 10 pixels a round, because a window that followed the last drag already
    // has its title bar near the old target and would hardly move.
    drag(300, 150 + round * 10);  // away from the main window
    wait_until([&] { return app.events().size() >= from + 2; }, 5000);
    seen = take(app, from);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{start, "window-drag-end null"}));

  int mx = 0, my = 0;
  title_bar_point(main_window.id(), mx, my);
  // 100 pixels right of and below the title bar point is well inside the 400 by 300 client.
  drag(mx + 100, my + 100);
  ASSERT_TRUE(wait_until([&] { return app.events().size() >= from + 3; }, 30000));
  EXPECT_EQ(take(app, from),
            (std::vector<std::string>{start, "window-drag-end null",
                                      "window-dropped {\"hwnd\":" + std::to_string(dragged.id()) +
                                          ",\"title\":\"Dragged mail\"}"}));
}

}  // namespace
