// The real program's window under Xvfb, end to end: a no-op card saved through
// the core shows in Approvals; approving it arms a hold that runs out and fires
// through a fresh approval token; the act row shows in History; the decision
// is still there after the interface starts again. Then the record editors and
// the model files panel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "app/helpers.h"
#include "app/runtime.h"
#include "app/startup.h"
#include "app/ui_assets.h"
#include "common/json.h"
#include "platform/window_shell.h"
#include "models/unit/gguf_writer.h"
#include "support/invoke.h"
#include "support/shell_driver.h"

using namespace korvane;
using test::InProcessShell;
using test::pump_until;
using namespace std::chrono_literals;

namespace {

// The start-up runs once per process, so the tests of this file share one window.
InProcessShell& shared_shell() {
  static InProcessShell* s = new InProcessShell(/*with_store=*/true);  // left to the process end, like the program's own
  return *s;
}

constexpr const char* kCard = "e2e-noop-1";

Json noop_card(int64_t ts) {
  return Json{{"id", kCard},
              {"kind", "practice"},
              {"badge", "Practice"},
              {"badge_tone", nullptr},
              {"time_label", nullptr},
              {"title", "Practice: send invoice INV-E2E"},
              {"subtitle", "A practice card: approving it sends nothing"},
              {"body_json", R"(["Approve it to feel how a held action goes out."])"},
              {"draft", nullptr},
              {"labels_json", nullptr},
              {"source_kind", "system"},
              {"source_ref", "demo-invoice-e2e"},
              {"status", "pending"},
              {"hash", "demo-invoice-e2e"},
              {"ts", ts},
              {"archetype", nullptr},
              {"payload_json", R"({"handler":"act-noop"})"}};
}

bool has_row(const Json& rows, const std::string& classification, const std::string& card) {
  if (!rows.is_array()) return false;
  for (const auto& r : rows) {
    if (r.value("classification", Json()).is_string() && r["classification"] == classification &&
        r.value("card_id", Json()).is_string() && r["card_id"] == card) {
      return true;
    }
  }
  return false;
}

// The window with the interface started; tests skip where there is no display
// or no built interface.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
    if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
    shell = &shared_shell();
    ASSERT_TRUE(shell->shell);
    shell->shell->present();
    ASSERT_TRUE(shell->wait_for("window.__korvaneTest && document.querySelector('.rail-item')"))
        << "the interface did not start";
  }
  InProcessShell* shell = nullptr;
};

}  // namespace

TEST_F(EndToEnd, NoopCardIsApprovedHeldFiredAndLogged) {
  InProcessShell& s = *shell;
  // The hold windows are ten seconds and more; the test hook shortens them.
  s.eval("window.__korvaneTest.setHoldMs(2000); return true");

  // A no-op card saved through the core shows in Approvals.
  auto saved = s.call("db_save_card", Json{{"card", noop_card(now_unix_ms())}});
  ASSERT_EQ(saved["ok"], true) << json_dump(saved);
  s.click(".rail-item[data-view=\"console\"]");
  ASSERT_TRUE(s.wait_for(std::string("document.querySelector('[data-card=\"") + kCard + "\"]')"))
      << "the card did not reach Approvals";
  s.click(std::string("[data-card=\"") + kCard + "\"]");
  const std::string approve = std::string("[data-card-detail=\"") + kCard + "\"] [data-act=\"approve\"]";
  ASSERT_TRUE(s.wait_for("document.querySelector('" + approve + "')"));
  s.screenshot("shell-e2e-approvals.png");

  // Approving arms the hold, which runs out and fires.
  s.click(approve);
  const std::string hold = std::string("document.querySelector('[data-hold=\"hold-") + kCard + "\"]')";
  ASSERT_TRUE(s.wait_for(hold, 5s)) << "no hold was armed";
  s.screenshot("shell-e2e-hold.png");
  auto rows = s.call("db_list_pending_sends", Json::object());
  ASSERT_EQ(rows["ok"], true) << json_dump(rows);
  ASSERT_EQ(rows["value"].size(), 1u);
  EXPECT_EQ(rows["value"][0]["kind"], "practice");
  ASSERT_TRUE(s.wait_for("!" + hold, 10s)) << "the hold did not run out";
  ASSERT_TRUE(pump_until([&] { return s.eval("return await window.__korvaneTest.idle()") == "true"; }, 10s));

  // The core fired it: the card is approved, the act door wrote its row, the
  // interface wrote its own once the outcome was known, and the held row is gone.
  auto cards = s.call("db_list_cards", Json::object());
  ASSERT_EQ(cards["ok"], true);
  ASSERT_FALSE(cards["value"].empty());
  EXPECT_EQ(cards["value"][0]["status"], "approved");
  auto log = s.call("db_list_action_log", Json{{"limit", 50}});
  ASSERT_EQ(log["ok"], true) << json_dump(log);
  EXPECT_TRUE(has_row(log["value"], "card_approved", kCard)) << json_dump(log);
  EXPECT_TRUE(has_row(log["value"], "act_fired_noop", kCard)) << json_dump(log);
  EXPECT_TRUE(has_row(log["value"], "act_noop", kCard)) << json_dump(log);
  EXPECT_EQ(s.call("db_list_pending_sends", Json::object())["value"], Json::array());

  // History shows the act row.
  s.click(".rail-item[data-view=\"history\"]");
  EXPECT_TRUE(s.wait_for("[...document.querySelectorAll('.pill')].some(p => p.textContent === 'act_fired_noop')"))
      << "History did not show act_fired_noop";
  s.screenshot("shell-e2e-history.png");

  // The decision survives the interface starting again: the card comes back decided.
  s.eval("window.__korvaneTest = undefined; location.reload(); return true");
  ASSERT_TRUE(s.wait_for("window.__korvaneTest && document.querySelector('.rail-item')"));
  s.click(".rail-item[data-view=\"console\"]");
  ASSERT_TRUE(s.wait_for("document.querySelectorAll('.approvals .tab').length === 4"));
  s.eval("document.querySelectorAll('.approvals .tab')[2].click(); return true");  // Decided
  EXPECT_TRUE(s.wait_for(std::string("document.querySelector('[data-card=\"") + kCard + "\"] .st-approved')"))
      << "the approved card did not come back as approved: "
      << s.eval("return document.querySelector('.card-list')?.innerText");
  s.screenshot("shell-e2e-restarted.png");
}

TEST_F(EndToEnd, RecordsCalendarCustomerFormAndSheetEditorsWriteThroughTheCore) {
  InProcessShell& s = *shell;
  const std::string submit = "form.editor button[type=\"submit\"]";

  // A booking made in the Calendar.
  s.click(".rail-item[data-view=\"calendar\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-new=\"booking\"]')"));
  s.click("[data-new=\"booking\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('input[name=\"service\"]')"));
  std::string day = json_parse(s.eval("return document.querySelector('input[name=\"date\"]').value"))->get<std::string>();
  s.set("input[name=\"service\"]", "Haircut and colour");
  s.set("input[name=\"customer\"]", "Mei Ling");
  s.set("input[name=\"start\"]", "14:30");
  s.set("input[name=\"dur\"]", "45");
  s.click(submit);
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-booking]')")) << "the booking did not show in the week";
  s.screenshot("shell-e2e-calendar.png");
  auto bookings = s.call("db_list_bookings", Json{{"fromDate", day}, {"toDate", day + "~"}});
  ASSERT_EQ(bookings["ok"], true) << json_dump(bookings);
  ASSERT_EQ(bookings["value"].size(), 1u);
  EXPECT_EQ(bookings["value"][0]["service"], "Haircut and colour");
  EXPECT_EQ(bookings["value"][0]["customer"], "Mei Ling");
  EXPECT_EQ(bookings["value"][0]["start_min"], 870);
  EXPECT_EQ(bookings["value"][0]["dur"], 45);

  // A customer added in Records, under the canonical phone number.
  s.click(".rail-item[data-view=\"records\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-new=\"customer\"]')"));
  s.click("[data-new=\"customer\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('input[name=\"displayName\"]')"));
  s.set("input[name=\"displayName\"]", "Mei Ling");
  s.set("select[name=\"aliasKind\"]", "phone");
  s.set("input[name=\"aliasValue\"]", "+65 9123-4567");
  s.click(submit);
  ASSERT_TRUE(s.wait_for("document.querySelector('.view-head h1')?.textContent === 'Mei Ling'"));
  auto who = s.call("db_lookup_customer_by_alias", Json{{"kind", "phone"}, {"value", "+6591234567"}});
  ASSERT_EQ(who["ok"], true) << json_dump(who);
  EXPECT_EQ(who["value"]["display_name"], "Mei Ling");

  // A form target.
  s.click(".rail-item[data-view=\"forms\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-new=\"form\"]')"));
  s.click("[data-new=\"form\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('input[name=\"appName\"]')"));
  s.set("input[name=\"name\"]", "New delivery");
  s.set("input[name=\"appName\"]", "Stockpoint");
  s.set("input[name=\"windowTitle\"]", "Stockpoint - New delivery");
  s.set("textarea[name=\"fields\"]", "Customer\nAddress\n\n");
  s.click(submit);
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-form]')"));
  auto forms = s.call("db_list_form_targets", Json::object());
  ASSERT_EQ(forms["value"].size(), 1u) << json_dump(forms);
  EXPECT_EQ(forms["value"][0]["fields_json"], R"(["Customer","Address"])");

  // A calculation sheet.
  s.click(".rail-item[data-view=\"calc\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-new=\"sheet\"]')"));
  s.click("[data-new=\"sheet\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('textarea[name=\"body\"]')"));
  s.set("input[name=\"name\"]", "Quote for Tan");
  s.set("textarea[name=\"body\"]", "3 x 40\n+ delivery 15");
  s.click(submit);
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-calc]')"));
  auto sheets = s.call("db_list_calc", Json{{"limit", 10}});
  ASSERT_EQ(sheets["value"].size(), 1u) << json_dump(sheets);
  EXPECT_EQ(sheets["value"][0]["name"], "Quote for Tan");
  EXPECT_EQ(sheets["value"][0]["body"], "3 x 40\n+ delivery 15");
  s.screenshot("shell-e2e-calc.png");
}

// Settings shows the model files; Download reports through its channel in the
// real window: a file already in place is reported done, and a download that
// cannot reach its host ends with the core's text on the panel. The hub is
// never reached: every request goes to a proxy address where nothing listens.
TEST_F(EndToEnd, ModelFilesDownloadRecordsReachTheBarsAndARefusalIsShown) {
  InProcessShell& s = *shell;
  struct NoHub {
    NoHub() {
      for (const char* k : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy"}) setenv(k, "http://127.0.0.1:9", 1);
      unsetenv("no_proxy");
      unsetenv("NO_PROXY");
    }
    ~NoHub() {
      for (const char* k : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy"}) unsetenv(k);
    }
  } no_hub;

  // The chat model's file is in the models folder; the embedding model's is not.
  const std::filesystem::path models = s.home.path() / "Korvane AI" / "models";
  std::filesystem::create_directories(models);
  const std::filesystem::path chat = models / "gemma-4-E2B_q4_0-it.gguf";
  {
    // A small language model of the chat model's family: another build, not a damaged file.
    std::ofstream f(chat, std::ios::binary);
    f << test::gguf_model("gemma4").b;
  }
  // Removed as soon as the download has looked at it, so the model watchdog
  // never tries to start a server on it.
  struct Remove {
    std::filesystem::path p;
    ~Remove() { std::filesystem::remove(p); }
  } remove_chat{chat};

  s.click(".rail-item[data-view=\"settings\"]");
  const auto state = [&](const char* id) {
    return std::string("document.querySelector('[data-asset=\"") + id + "\"]')?.dataset.assetState";
  };
  ASSERT_TRUE(s.wait_for(state("gemma-4-e2b") + " === 'installed'")) << s.eval("return document.body.innerText");
  ASSERT_TRUE(s.wait_for(state("nomic-embed") + " === 'missing'"));
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-fit]')"));

  s.click("[data-act=\"download\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-command=\"download_assets\"]')"))
      << s.eval("return document.body.innerText");
  std::filesystem::remove(chat);
  // The done record of the installed file came through the channel.
  EXPECT_EQ(s.eval("return " + state("gemma-4-e2b")), "\"done\"");
  EXPECT_EQ(s.eval("return document.querySelector('[data-asset-bar=\"gemma-4-e2b\"]').getAttribute('aria-valuenow')"),
            "\"100\"");
  const std::string refusal = s.eval("return document.querySelector('[data-command=\"download_assets\"]').textContent");
  EXPECT_NE(refusal.find("download: request failed: "), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("attempts exhausted"), std::string::npos) << refusal;
  s.eval("document.querySelector('[data-asset=\"gemma-4-e2b\"]').scrollIntoView(); return true");
  s.screenshot("shell-e2e-model-files.png");
}
