// The screen watch in the real program's window under Xvfb: the operator
// picks a GTK window by clicking it in the Screens view; passes over it read its text
// through OCR, skip a picture that did not change, and turn changed text
// into a card that the tiny local model classified. Every pass leaves its
// action-log row.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/ui_assets.h"
#include "common/json.h"
#include "desktop/uia_pick.h"
#include "models/chat_server_fixture.h"
#include "models/kitchen.h"
#include "support/shell_driver.h"
// Last: Xlib's macros (Status, None) would break the headers above.
#include "desktop/desktop_session.h"

using namespace korvane;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTitle = "Front desk notes";
constexpr const char* kClass = "Deskfix";

// The GTK test window whose text changes when the test says so.
class TextWindow {
 public:
  explicit TextWindow(const std::string& text) {
    child_.start({KORVANE_FIXTURE_TEXT, kTitle, kClass, text}, true, true);
    std::string line = child_.read_line();
    id_ = line.empty() ? 0 : std::stoul(line);
    if (id_ != 0) test::wait_until([&] { return test::DesktopSession::get().managed(id_); });
  }
  unsigned long id() const { return id_; }
  // The new text, once it is on the screen.
  bool show(const std::string& text) { return child_.write_line(text) && child_.read_line() == "shown"; }

 private:
  test::Child child_;
  unsigned long id_ = 0;
};

// The passes' rows of one watcher, oldest first.
std::vector<Json> rows_of(test::InProcessShell& s, const std::string& watcher) {
  auto env = s.call("db_list_action_log", Json{{"limit", 200}});
  std::vector<Json> out;
  if (!env.value("ok", false) || !env["value"].is_array()) return out;
  for (const auto& r : env["value"])
    if (r.value("watcher_id", "") == watcher) out.insert(out.begin(), r);
  return out;
}

}  // namespace

TEST(ScreenWatch, PassesReadTheWindowSkipWhatDidNotChangeAndCardNewText) {
  auto& desk = test::DesktopSession::get();  // the display first: the window shell opens it
  if (std::getenv("DISPLAY") == nullptr || !desk.ready()) GTEST_SKIP() << "needs a display with a window manager";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  ASSERT_TRUE(std::filesystem::exists(test::tiny_chat_model())) << "tiny models missing; run scripts/setup";
  ASSERT_TRUE(test::chat_port_freed()) << test::kChatPortBusy;
  // Other programs on a shared machine must not make the passes stand down for memory.
  setenv("KORVANE_MEM_CAP_PCT", "99", 1);

  TextWindow win("Welcome to the front desk");
  ASSERT_NE(win.id(), 0u) << "the test window did not start";

  auto* s = new test::InProcessShell(true);  // left to the process end, like the program's own window
  ASSERT_TRUE(s->shell) << "no window";
  // The model goes in before the page runs: the interface starts the local server at once.
  std::error_code ec;
  test::install_tiny_chat_model(s->home.path(), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(s->page_ready());
  ASSERT_TRUE(s->wait_for("window.__korvaneTest && document.querySelector('.rail-item')"));

  // Pick the window by clicking it. It sits below the program's window, where
  // a click reaches it; the click comes once the pick listens.
  s->click(".rail-item[data-view=\"screens\"]");
  test::xdotool_out({"windowmove", "--sync", std::to_string(win.id()), "40", "1000"});
  std::atomic<bool> listening{false};
  window_pick_on_listening_for_tests([&] { listening = true; });
  s->shell->present();
  s->eval("[...document.querySelectorAll('button')].find(b => b.innerText.includes('Pick a window by clicking')).click();"
          "return true");
  ASSERT_TRUE(test::pump_until([&] { return listening.load(); }, 60s)) << "the pick did not start";
  window_pick_on_listening_for_tests(nullptr);
  test::xdotool_out({"mousemove", "--sync", "100", "1100"});
  test::xdotool_out({"click", "1"});
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-loop]')", 40s)) << s->eval("return document.body.innerText");

  // The same window watched again from the list of open windows is the same loop.
  const std::string row = "[...document.querySelectorAll('tr')].find(r => !r.dataset.loop && r.innerText.includes('" +
                          std::string(kTitle) + "') && r.querySelector('button'))";
  ASSERT_TRUE(s->wait_for(row, 60s)) << s->eval("return document.body.innerText");
  s->eval(row + ".querySelector('button').click(); return true");
  auto loops = [&] {
    auto env = s->call("db_get_setting", Json{{"key", "screen_loops"}});
    auto list = env["value"].is_string() ? json_parse(env["value"].get<std::string>()) : std::nullopt;
    return list && list->is_array() ? *list : Json::array();
  };
  // Watching it again changes nothing: still the one loop once the change has run.
  ASSERT_EQ(s->eval("return await window.__korvaneTest.screensSettled()"), "true");
  ASSERT_EQ(loops().size(), 1u) << json_dump(loops());
  EXPECT_EQ(loops()[0]["source"], (Json{{"appName", kClass}, {"title", kTitle}}));
  EXPECT_EQ(s->eval("return document.querySelectorAll('[data-loop]').length"), "1");
  auto id_json = json_parse(s->eval("return document.querySelector('[data-loop]').dataset.loop"));
  ASSERT_TRUE(id_json && id_json->is_string());
  const std::string id = id_json->get<std::string>();
  const std::string watcher = "screen:" + id;
  auto pass = [&] {
    auto r = json_parse(s->eval("return await window.__korvaneTest.screenPass(" + json_dump(Json(id)) + ")", 120s));
    return r && r->is_object() ? *r : Json();
  };

  // The first pass reads the text and classifies it (the tiny model's lane is "routine").
  Json first = pass();
  ASSERT_TRUE(first.is_object()) << "no pass ran";
  EXPECT_EQ(first["outcome"], "carded") << json_dump(first);

  // Nothing moved: the pass stops at the picture.
  Json same = pass();
  EXPECT_EQ(same["outcome"], "unchanged-pixels") << json_dump(same);
  EXPECT_EQ(same["detail"], "no tile moved");

  // New text: read, classified and carded.
  ASSERT_TRUE(win.show("Invoice 1042 is overdue, please call Dana back"));
  Json changed = pass();
  ASSERT_EQ(changed["outcome"], "carded") << json_dump(changed);
  ASSERT_TRUE(changed["cardId"].is_string());
  const std::string card = changed["cardId"];
  ASSERT_TRUE(test::pump_until([&] { return s->eval("return await window.__korvaneTest.idle()") == "true"; }, 60s));

  // The card waits in Approvals with the text it saw.
  auto cards = s->call("db_list_cards", Json::object());
  ASSERT_EQ(cards["ok"], true) << json_dump(cards);
  Json found;
  for (const auto& c : cards["value"])
    if (c.value("id", "") == card) found = c;
  ASSERT_TRUE(found.is_object()) << json_dump(cards);
  EXPECT_EQ(found["status"], "pending");
  EXPECT_EQ(found["source_kind"], "watcher");
  EXPECT_EQ(found["source_ref"], watcher);
  EXPECT_EQ(found["badge"], kClass);
  EXPECT_NE(found.value("body_json", "").find("overdue"), std::string::npos) << json_dump(found);
  s->click(".rail-item[data-view=\"console\"]");
  EXPECT_TRUE(s->wait_for("document.querySelector('[data-card=\"" + card + "\"]')"));

  // One row per pass, under the loop's watcher id.
  auto rows = rows_of(*s, watcher);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["classification"], first["outcome"]);
  EXPECT_EQ(rows[1]["classification"], "unchanged-pixels");
  EXPECT_EQ(rows[2]["classification"], "carded");
  EXPECT_EQ(rows[2]["card_id"], card);

  // The Screens view shows the last check.
  s->click(".rail-item[data-view=\"screens\"]");
  EXPECT_TRUE(s->wait_for("document.querySelector('[data-loop]')?.innerText.includes('Card made')"))
      << s->eval("return document.body.innerText");
  s->screenshot("screen-watch-screens.png");
  kitchen_stop(chat_kitchen());
}
