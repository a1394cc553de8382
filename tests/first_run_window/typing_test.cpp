// Keystrokes land in the field they were typed in, even while the page is
// slow to handle each one (a busy computer running a local model): typing a
// name and clicking the next field right after must not carry the rest of
// the name over. Real key presses and clicks through the X server, into the
// real window.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "first_run.h"
#include "support/invoke.h"

using namespace korvane;
using test::FirstRun;
using test::InProcessShell;

namespace {

struct Point {
  int x = 0, y = 0;
};

// The centre of an element in window coordinates.
Point centre_of(InProcessShell& s, const std::string& selector) {
  auto j = json_parse(s.eval("const r = document.querySelector(" + json_dump(Json(selector)) +
                             ").getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]"));
  if (!j || !j->is_array() || j->size() != 2) return {};
  return {(*j)[0].get<int>(), (*j)[1].get<int>()};
}

std::string value_of(InProcessShell& s, const std::string& selector) {
  auto j = json_parse(s.eval("return document.querySelector(" + json_dump(Json(selector)) + ")?.value ?? ''"));
  return j && j->is_string() ? j->get<std::string>() : std::string();
}

}  // namespace

// Keeps every core busy while it lives, as a local model does.
class CpuLoad {
 public:
  CpuLoad() {
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
      threads_.emplace_back([this] {
        while (!stop_) {
        }
      });
  }
  ~CpuLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

TEST_F(FirstRun, TypedTextStaysInTheFieldItWasTypedInWhileThePageIsSlow) {
  InProcessShell& s = *this->s;
  s.click(".rail-item[data-view=\"records\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-new=\"customer\"]')"));
  s.click("[data-new=\"customer\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('input[name=\"displayName\"]')"));

  // Each keystroke now costs the page 80 ms, as a re-render does on a busy computer.
  s.eval("window.__slowKeys = () => { const end = performance.now() + 80; while (performance.now() < end) {} };"
         "window.addEventListener('keydown', window.__slowKeys, true); return true");
  const Point name = centre_of(s, "input[name=\"displayName\"]");
  const Point phone = centre_of(s, "input[name=\"aliasValue\"]");
  const std::string win = std::to_string(s.shell->native_window_id());
  ASSERT_NE(win, "0");

  struct Row {
    const char* name;
    const char* pause;  // between the last key of the name and the click on the phone field
  };
  const Row rows[] = {
      {"click right after the name", "0"},
      {"click 0.4 s after the name", "0.4"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    s.set("input[name=\"displayName\"]", "");
    s.set("input[name=\"aliasValue\"]", "");
    // Click the name, type it, click the phone field, type the number, all
    // while every core is busy.
    std::atomic<bool> typed{false};
    std::thread keys([&] {
      CpuLoad load;
      test::xdotool_out({"mousemove", "--window", win, std::to_string(name.x), std::to_string(name.y), "click", "1"});
      test::xdotool_out({"type", "--delay", "15", "Ling Tan"});
      test::xdotool_out({"sleep", r.pause, "mousemove", "--window", win, std::to_string(phone.x), std::to_string(phone.y), "click",
           "1"});
      test::xdotool_out({"type", "--delay", "15", "+65 9123 4567"});
      typed = true;
    });
    // Every keystroke has been handled once both fields hold all the characters typed.
    const bool settled = test::pump_until(
        [&] {
          if (!typed) return false;
          return value_of(s, "input[name=\"displayName\"]").size() +
                     value_of(s, "input[name=\"aliasValue\"]").size() ==
                 std::string("Ling Tan+65 9123 4567").size();
        },
        std::chrono::seconds(120));
    keys.join();
    ASSERT_TRUE(settled) << value_of(s, "input[name=\"displayName\"]") << " | "
                         << value_of(s, "input[name=\"aliasValue\"]");
    EXPECT_EQ(value_of(s, "input[name=\"displayName\"]"), "Ling Tan");
    EXPECT_EQ(value_of(s, "input[name=\"aliasValue\"]"), "+65 9123 4567");
  }
  s.eval("window.removeEventListener('keydown', window.__slowKeys, true); return true");
}
