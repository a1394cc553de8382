// A click the window holds behind keystrokes the page has not handled yet,
// and the ways the window can end while it is held: closed from the
// interface, the shell destroyed, a new document loaded. Real key presses and
// clicks through the X server, into the real window, on a display of this
// process's own.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ui_assets.h"
#include "support/invoke.h"
#include "support/own_display.h"
#include "support/shell_driver.h"

using namespace korvane;
using test::InProcessShell;
using test::pump_until;
using namespace std::chrono_literals;

namespace {

// The toolkit's complaints about a widget or object that is not (or no
// longer) one: a held event handed to a view that is gone shows up here, since
// the toolkit's own code is not under the sanitizer.
std::atomic<int> criticals{0};

void count_criticals(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (level & G_LOG_LEVEL_CRITICAL) ++criticals;
  g_log_default_handler(domain, level, message, nullptr);
}

class OwnDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    // GObjects through malloc, so that a sanitizer build sees one used after it is freed.
    setenv("G_SLICE", "always-malloc", 0);
    test::start_own_display();
    g_log_set_default_handler(&count_criticals, nullptr);
  }
};
const auto* const kOwnDesktop = ::testing::AddGlobalTestEnvironment(new OwnDesktop);

// Longer than the window holds input for a page that makes no progress: a
// timer of the hold left behind would have fired by then.
constexpr auto kPastStallLimit = 2500ms;

int page_number(InProcessShell& s, const std::string& expr) {
  auto j = json_parse(s.eval("return " + expr));
  return j && j->is_number_integer() ? j->get<int>() : -1;
}

// Types five keys into the window and clicks it right after, while the page
// spends 300 ms on each key; returns once the page has handled two of them
// (three are still on their way, so the click is held).
void type_then_click(InProcessShell& s) {
  ASSERT_EQ(s.eval("window.__t = { keys: 0, downs: 0, log: [] };"
                   "window.addEventListener('keydown', (e) => { window.__t.keys++; window.__t.log.push(e.key + (e.repeat ? '*' : ''));"
                   "  const end = performance.now() + 300; while (performance.now() < end) {} }, true);"
                   "window.addEventListener('mousedown', () => { window.__t.downs++; window.__t.log.push('click'); }, true); return true"),
            "true");
  const std::string win = std::to_string(s.shell->native_window_id());
  ASSERT_NE(win, "0");
  std::atomic<bool> sent{false};
  std::thread input([&] {
    test::xdotool_out({"mousemove", "--window", win, "200", "200"});
    test::xdotool_out({"key", "--delay", "20", "a", "b", "c", "d", "e"});
    test::xdotool_out({"click", "1"});
    sent = true;
  });
  const bool two_handled = pump_until([&] { return sent && page_number(s, "window.__t.keys") >= 2; }, 30s);
  input.join();
  ASSERT_TRUE(two_handled) << "keys handled: " << page_number(s, "window.__t.keys");
  EXPECT_EQ(page_number(s, "window.__t.downs"), 0) << "the click overtook the keys typed before it";
}

}  // namespace

TEST(HeldInput, AClickHeldBehindKeystrokesIsLetGoCleanlyWhenTheWindowEnds) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  enum class End { kClosed, kDestroyed, kReloaded, kCaughtUp };
  struct Row {
    const char* name;
    End end;
  };
  const Row rows[] = {
      {"window closed from the interface while the click is held", End::kClosed},
      {"shell destroyed while the click is held", End::kDestroyed},
      {"a new document loaded while the click is held", End::kReloaded},
      {"page catches up, then the shell is destroyed", End::kCaughtUp},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    criticals = 0;
    auto s = std::make_unique<InProcessShell>();
    ASSERT_TRUE(s->shell);
    s->shell->present();
    ASSERT_TRUE(s->page_ready());
    type_then_click(*s);
    switch (r.end) {
      case End::kClosed:
        s->shell->builtin("window", "close", Json::object(), [](Reply) {});
        pump_until([] { return false; }, kPastStallLimit);
        break;
      case End::kDestroyed:
        break;
      case End::kReloaded:
        s->shell->load_uri(s->shell->current_uri());
        EXPECT_TRUE(s->wait_for("typeof window.__t === 'undefined' && window.__korvane", 30s))
            << "the new document did not come";
        break;
      case End::kCaughtUp:
        // Every key reaches the page once, and then the click (nothing the
        // web view handed back comes again later).
        EXPECT_TRUE(s->wait_for("window.__t.log.includes('click') && window.__t.keys >= 5", 30s));
        pump_until([] { return false; }, 1s);
        EXPECT_EQ(s->eval("return window.__t.log.join(' ')"), "\"a b c d e click\"");
        break;
    }
    s.reset();
    pump_until([] { return false; }, kPastStallLimit);
    EXPECT_EQ(criticals.load(), 0) << "the toolkit was handed a widget that is gone";
  }
}
