// A window dropped onto the real program's window: the page shows the drop
// target while the drag lasts, and the dropped window becomes a watched
// screen; a window that is not among the listed ones is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/ui_assets.h"
#include "common/json.h"
#include "support/shell_driver.h"
// Last: Xlib's macros (Status, None) would break the headers above.
#include "desktop_session.h"

using namespace korvane;
using namespace std::chrono_literals;

namespace {

TEST(DropWindow, TheDroppedWindowIsWatchedAndAnUnlistedOneRefused) {
  auto& desk = test::DesktopSession::get();  // the display first: the window shell opens it
  if (std::getenv("DISPLAY") == nullptr || !desk.ready()) GTEST_SKIP() << "needs a display with a window manager";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  test::FixtureWindow dragged("Inbox (3) - Mailer", "Mailer", 300, 200);
  ASSERT_NE(dragged.id(), 0u);

  auto* s = new test::InProcessShell(true);  // left to the process end, like the program's own window
  ASSERT_TRUE(s->shell) << "no window";
  ASSERT_TRUE(s->page_ready());
  ASSERT_TRUE(s->wait_for("window.__korvaneTest && document.querySelector('.rail-item')"));
  auto loops = [&] {
    auto env = s->call("db_get_setting", Json{{"key", "screen_loops"}});
    auto list = env["value"].is_string() ? json_parse(env["value"].get<std::string>()) : std::nullopt;
    return list && list->is_array() ? *list : Json::array();
  };

  // The events as the drop watch sends them.
  s->shell->emit("window-drag-start", Json{{"title", "Inbox (3) - Mailer"}});
  ASSERT_TRUE(s->wait_for("document.querySelector('.drop-target')?.innerText.includes('Inbox (3) - Mailer')"));
  s->screenshot("drop-target.png");
  s->shell->emit("window-drag-end", Json(nullptr));
  s->shell->emit("window-dropped", Json{{"hwnd", dragged.id()}, {"title", "Inbox (3) - Mailer"}});
  ASSERT_TRUE(s->wait_for("document.body.innerText.includes('Now watching “Inbox (3) - Mailer”')"))
      << s->eval("return document.body.innerText");
  EXPECT_EQ(s->eval("return !!document.querySelector('.drop-target')"), "false");
  ASSERT_EQ(loops().size(), 1u) << json_dump(loops());
  EXPECT_EQ(loops()[0]["source"], (Json{{"appName", "Mailer"}, {"title", "Inbox (3) - Mailer"}}));

  // A window the list does not hold (closed, minimized, or not a window to watch).
  s->shell->emit("window-dropped", Json{{"hwnd", 1}, {"title", "Gone"}});
  ASSERT_TRUE(s->wait_for("document.body.innerText.includes('adoption refused. Nothing persisted')"))
      << s->eval("return document.body.innerText");
  EXPECT_EQ(loops().size(), 1u) << json_dump(loops());
  s->click(".rail-item[data-view=\"screens\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-loop]')?.innerText.includes('Inbox (3) - Mailer')"));
  s->screenshot("drop-watched.png");
}

}  // namespace
