// The real program's window under Xvfb with the real coding-agent tool
// (offline, against the Messages-API stand-in): a write task started in
// Agents asks through a card in Approvals that shows what it will write, and
// approving that card there is what writes exactly that to the file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "agent_tool/real_tool.h"
#include "app/ui_assets.h"
#include "common/json.h"
#include "support/shell_driver.h"

using namespace korvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new test::MessagesApiEnv);

bool has_row(const Json& rows, const std::string& classification, const std::string& card) {
  if (!rows.is_array()) return false;
  for (const auto& r : rows)
    if (r.value("classification", Json()) == classification && r.value("card_id", Json()) == card) return true;
  return false;
}

TEST(AgentWindow, WriteTaskAsksInApprovalsAndApprovingWritesTheFile) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  if (!fs::exists(test::kTool)) GTEST_SKIP() << "the tool is not installed at " << test::kTool << " (run scripts/setup)";
  ASSERT_NE(test::g_api, nullptr) << "the Messages-API stand-in did not start";

  char tmpl[] = "/tmp/korvane-agent-window-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path traces = tmpl;
  test::write_tool_wrapper(traces / "bin", traces);
  setenv("PATH", ((traces / "bin").string() + ":/usr/bin:/bin").c_str(), 1);

  test::InProcessShell s(/*with_store=*/true);
  ASSERT_TRUE(s.shell);
  s.shell->present();
  ASSERT_TRUE(s.wait_for("window.__korvaneTest && document.querySelector('.rail-item')")) << "the interface did not start";

  const fs::path mods = s.home.path() / "Korvane AI" / "data" / "mods";
  const fs::path target = mods / "greeting.json";

  // The operator starts a task that may write files.
  s.click(".rail-item[data-view=\"agents\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('input[name=\"agent-write\"]')"));
  s.set("textarea", "WRITE " + target.string() + " :: {\"greeting\":\"hello\"}");
  s.click("input[name=\"agent-write\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('input[name=\"agent-write\"]').checked"));
  s.click("[data-act=\"run-task\"]");

  // Its step waits as a card in Approvals.
  s.click(".rail-item[data-view=\"console\"]");
  const std::string card = "[...document.querySelectorAll('[data-card]')].find(e => e.textContent.includes('greeting.json'))";
  ASSERT_TRUE(s.wait_for(card, 90s)) << "no approval card came: " << s.eval("return document.querySelector('.view')?.innerText");
  EXPECT_FALSE(fs::exists(target)) << "the file was written before the operator approved";
  s.eval(card + ".click(); return true");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-card-detail] [data-act=\"approve\"]')"));
  const auto card_id = json_parse(s.eval("return document.querySelector('[data-card-detail]').getAttribute('data-card-detail')"));
  ASSERT_TRUE(card_id && card_id->is_string());
  // Before approving, the operator sees what the step will write.
  const auto shown = json_parse(
      s.eval("return document.querySelector('[data-card-detail] [data-step-input=\"content\"] pre')?.textContent ?? null"));
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, R"({"greeting":"hello"})");
  s.screenshot("agent-window-ask.png");

  // Approving there is what writes the file.
  s.click("[data-card-detail] [data-act=\"approve\"]");
  ASSERT_TRUE(test::pump_until([&] { return fs::exists(target); }, 90s)) << "approving did not write the file";
  EXPECT_EQ(test::read_file(target), R"({"greeting":"hello"})");

  // The task ends with its answer; the core logged the allowed step under the card.
  s.click(".rail-item[data-view=\"agents\"]");
  ASSERT_TRUE(s.wait_for("[...document.querySelectorAll('pre')].some(p => p.textContent === 'Done.')", 90s))
      << s.eval("return document.querySelector('.view')?.innerText");
  s.screenshot("agent-window-done.png");
  auto log = s.call("db_list_action_log", Json{{"limit", 50}});
  ASSERT_EQ(log["ok"], true) << json_dump(log);
  EXPECT_TRUE(has_row(log["value"], "provider_write_allowed", card_id->get<std::string>())) << json_dump(log);
  EXPECT_TRUE(has_row(log["value"], "card_approved", card_id->get<std::string>())) << json_dump(log);

  test::expect_only_loopback(traces);
  std::error_code ec;
  fs::remove_all(traces, ec);
}

}  // namespace
