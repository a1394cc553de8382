// The real program's window under Xvfb, end to end: a no-op card saved through
// the core shows in Approvals; approving it arms a hold that runs out and fires
// through a fresh approval token; the act row shows in History; the decision
// is still there after the interface starts again. Then the record editors and
// the model files panel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "app/runtime.h"
#include "app/startup.h"
#include "app/ui_assets.h"
#include "common/json.h"
#include "kernel/helpers.h"
#include "models/unit/gguf_writer.h"
#include "platform/window_shell.h"
#include "support/invoke.h"
#include "support/shell_driver.h"
#include "support/window_icon.h"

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

// The review badge: drawn in the icon's bottom-right corner, mostly red.
bool badge_red(uint32_t argb) {
  const unsigned r = (argb >> 16) & 0xff, g = (argb >> 8) & 0xff, b = argb & 0xff;
  return r > 180 && g < 140 && b < 140;
}

// A customer added from Records under a name and a phone number; true once
// their page shows.
bool new_customer_by_phone(InProcessShell& s, const std::string& name, const std::string& phone) {
  s.click(".rail-item[data-view=\"records\"]");
  if (!s.wait_for("document.querySelector('[data-new=\"customer\"]')")) return false;
  s.click("[data-new=\"customer\"]");
  if (!s.wait_for("document.querySelector('input[name=\"displayName\"]')")) return false;
  s.set("input[name=\"displayName\"]", name);
  s.set("select[name=\"aliasKind\"]", "phone");
  s.set("input[name=\"aliasValue\"]", phone);
  s.click("form.editor button[type=\"submit\"]");
  return s.wait_for("document.querySelector('.view-head h1')?.textContent === " + json_dump(Json(name)));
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
  // The hold windows are ten seconds and more; the test hook shortens them,
  // yet leaves a slow machine time to see the hold and its saved row.
  s.eval("window.__korvaneTest.setHoldMs(10000); return true");

  // A no-op card saved through the core shows in Approvals.
  auto saved = s.call("db_save_card", Json{{"card", noop_card(now_unix_ms())}});
  ASSERT_EQ(saved["ok"], true) << json_dump(saved);
  s.click(".rail-item[data-view=\"console\"]");
  ASSERT_TRUE(s.wait_for(std::string("document.querySelector('[data-card=\"") + kCard + "\"]')"))
      << "the card did not reach Approvals";
  // One card waits: the badge is drawn over the window's own icon.
  EXPECT_TRUE(pump_until([] { auto p = test::own_window_icon_pixel(92, 92); return p && badge_red(*p); }, 60s))
      << "no badge over the icon";
  s.click(std::string("[data-card=\"") + kCard + "\"]");
  const std::string approve = std::string("[data-card-detail=\"") + kCard + "\"] [data-act=\"approve\"]";
  ASSERT_TRUE(s.wait_for("document.querySelector('" + approve + "')"));
  s.screenshot("shell-e2e-approvals.png");

  // Approving arms the hold, which runs out and fires.
  s.click(approve);
  const std::string hold = std::string("document.querySelector('[data-hold=\"hold-") + kCard + "\"]')";
  ASSERT_TRUE(s.wait_for(hold, 60s)) << "no hold was armed";
  s.screenshot("shell-e2e-hold.png");
  // The strip shows before the held row is saved: wait for the row itself.
  Json rows;
  ASSERT_TRUE(pump_until([&] {
    rows = s.call("db_list_pending_sends", Json::object());
    return rows["ok"] == true && rows["value"].size() == 1u;
  }, 60s)) << json_dump(rows);
  EXPECT_EQ(rows["value"][0]["kind"], "practice");
  ASSERT_TRUE(s.wait_for("!" + hold, 60s)) << "the hold did not run out";
  ASSERT_TRUE(pump_until([&] { return s.eval("return await window.__korvaneTest.idle()") == "true"; }, 60s));

  // The core fired it: the card is approved, the act door wrote its row, the
  // interface wrote its own before it asked for the token, and the held row is gone.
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

  // Nothing waits any more: the badge is gone and the plain icon is back.
  EXPECT_TRUE(pump_until([] { auto p = test::own_window_icon_pixel(92, 92); return p && !badge_red(*p); }, 60s))
      << "the badge stayed, or the icon went with it";
  EXPECT_TRUE(test::own_window_icon_pixel(64, 64).has_value());

  // History says what happened in words, naming the card; the raw row stays in the tooltip.
  s.click(".rail-item[data-view=\"history\"]");
  EXPECT_TRUE(s.wait_for("[...document.querySelectorAll('.entry-what')].some(p => p.textContent.startsWith("
                         "'Practice run of “Practice: send invoice INV-E2E”: nothing was sent'))"))
      << s.eval("return document.querySelector('.view')?.innerText");
  EXPECT_TRUE(s.wait_for("[...document.querySelectorAll('.entry-what')].some(p => p.textContent.startsWith("
                         "'You approved “Practice: send invoice INV-E2E”'))"));
  EXPECT_TRUE(s.wait_for("[...document.querySelectorAll('.entry-what')].some(p => p.title.includes('act_fired_noop'))"));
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
  ASSERT_TRUE(new_customer_by_phone(s, "Mei Ling", "+65 9123-4567"));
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
// cannot reach its host says so in words, the core's text behind Details. The
// hub is never reached: every request goes to a proxy address where nothing listens.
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
  const std::string shown = s.eval("return document.querySelector('[data-command=\"download_assets\"]').innerText");
  EXPECT_NE(shown.find("No internet connection"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("request failed"), std::string::npos) << shown;
  const std::string details = s.eval("return document.querySelector('[data-command=\"download_assets\"] [data-refusal-details]').textContent");
  EXPECT_NE(details.find("download: request failed: "), std::string::npos) << details;
  EXPECT_NE(details.find("attempts exhausted"), std::string::npos) << details;
  s.eval("document.querySelector('[data-asset=\"gemma-4-e2b\"]').scrollIntoView(); return true");
  s.screenshot("shell-e2e-model-files.png");
}

// What a new user does first, through the window: a booking and a shift for
// today show on Today; the booking names a customer, who then lists it; an
// alias finds her; a second record of her is merged from the screen; a second
// shift on one day reads as a sentence; a sheet computes as it is typed; the
// send policy set in Permissions is what the core's setting holds.
TEST_F(EndToEnd, NewUserJourneysThroughTheWindow) {
  InProcessShell& s = *shell;
  const std::string submit = "form.editor button[type=\"submit\"]";
  const auto text_of = [&](const std::string& selector) {
    auto v = json_parse(s.eval("return document.querySelector(" + json_dump(Json(selector)) + ")?.innerText ?? ''"));
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };

  // A booking for Anna Tan today, and a shift for a new person on the roster.
  s.click(".rail-item[data-view=\"calendar\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-new=\"booking\"]')"));
  s.click("[data-new=\"booking\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('input[name=\"service\"]')"));
  const std::string today = json_parse(s.eval("return document.querySelector('input[name=\"date\"]').value"))->get<std::string>();
  s.set("input[name=\"date\"]", today);
  s.set("input[name=\"service\"]", "Gel nails");
  s.set("input[name=\"customer\"]", "Anna Tan");
  s.set("input[name=\"start\"]", "10:00");
  s.click(submit);
  ASSERT_TRUE(s.wait_for("!document.querySelector('input[name=\"service\"]')")) << text_of(".view");
  s.click("[data-new=\"shift\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('.editor input[placeholder]')"));
  s.set(".editor input[placeholder]", "Ravi");
  s.eval("[...document.querySelectorAll('.editor button')].find(b => b.textContent.trim() === 'Add').click(); return true");
  ASSERT_TRUE(s.wait_for("[...document.querySelectorAll('.editor select option')].some(o => o.textContent === 'Ravi')"));
  s.click(submit);
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-shift]')")) << text_of(".view");

  // A second shift for Ravi on the same day is refused in a sentence.
  s.click("[data-new=\"shift\"]");
  ASSERT_TRUE(s.wait_for("[...document.querySelectorAll('.editor select option')].some(o => o.textContent === 'Ravi')"));
  s.eval("const sel = document.querySelector('.editor select');"
         "sel.value = [...sel.options].find(o => o.textContent === 'Ravi').value;"
         "sel.dispatchEvent(new Event('change', { bubbles: true })); return true");
  s.click(submit);
  ASSERT_TRUE(s.wait_for("document.querySelector('.editor')?.innerText.includes('This person already has a shift on that day')"))
      << text_of(".editor");
  EXPECT_EQ(text_of(".view").find("UNIQUE"), std::string::npos);
  s.screenshot("shell-e2e-second-shift.png");
  // The core's own refusal reads the same, with no Retry.
  s.eval("document.querySelector('.editor button.ghost').click(); return true");
  auto ravi = s.call("db_list_staff", Json::object());
  ASSERT_EQ(ravi["ok"], true);
  std::string ravi_id;
  for (const auto& p : ravi["value"]) if (p["display_name"] == "Ravi") ravi_id = p["id"];
  auto again = s.call("db_save_shift", Json{{"shift", Json{{"id", "sh-again"}, {"staff_id", ravi_id}, {"date", today},
                                                          {"start_min", 600}, {"dur", 60}, {"created_ms", 1}}}});
  ASSERT_EQ(again["ok"], false);
  EXPECT_NE(again["error"].get<std::string>().find("UNIQUE constraint failed: shifts.staff_id, shifts.date"), std::string::npos);

  // Ravi leaves: his last day is set on the roster, his shift stays.
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-staff=\"" + ravi_id + "\"]')")) << text_of(".view");
  s.click("[data-staff=\"" + ravi_id + "\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('input[name=\"staffTo\"]')"));
  s.set("input[name=\"staffHours\"]", "30");
  s.set("input[name=\"staffTo\"]", today);
  s.click(submit);
  ASSERT_TRUE(s.wait_for("!document.querySelector('input[name=\"staffTo\"]')")) << text_of(".view");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-staff=\"" + ravi_id + "\"]')?.innerText.includes('Last day')"))
      << text_of(".view");
  s.eval("document.querySelector('[data-staff]').scrollIntoView(); return true");
  s.screenshot("shell-e2e-roster.png");
  auto staff = s.call("db_list_staff", Json::object());
  ASSERT_EQ(staff["value"].size(), 1u) << json_dump(staff);
  EXPECT_EQ(staff["value"][0]["active_to"], today);
  EXPECT_EQ(staff["value"][0]["weekly_hours_target"], 30);
  EXPECT_EQ(s.call("db_list_shifts", Json{{"fromDate", today}, {"toDate", today + "~"}})["value"].size(), 1u);

  // Today lists both.
  s.click(".rail-item[data-view=\"today\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('.view')?.innerText.includes('Gel nails')")) << text_of(".view");
  EXPECT_TRUE(s.wait_for("document.querySelector('.view')?.innerText.includes('Ravi')")) << text_of(".view");
  EXPECT_EQ(text_of(".view").find("Nothing booked today"), std::string::npos);

  // A task: the box keeps its own text while typed into; Add follows whether it holds any,
  // and the box empties once the task is on the list.
  const std::string task_box = ".view form.row input.input", add = ".view form.row button[type=\"submit\"]";
  ASSERT_TRUE(s.wait_for("document.querySelector('" + task_box + "')"));
  EXPECT_EQ(s.eval("return document.querySelector('" + add + "').disabled"), "true");
  s.set(task_box, "   ");
  EXPECT_EQ(s.eval("return document.querySelector('" + add + "').disabled"), "true");
  s.set(task_box, "Order more gel polish");
  ASSERT_TRUE(s.wait_for("!document.querySelector('" + add + "').disabled"));
  s.click(add);
  ASSERT_TRUE(s.wait_for("[...document.querySelectorAll('.task-text')].some(t => t.textContent === 'Order more gel polish')"))
      << text_of(".view");
  EXPECT_TRUE(s.wait_for("document.querySelector('" + task_box + "').value === '' && document.querySelector('" + add +
                         "').disabled"));
  s.screenshot("shell-e2e-today.png");

  // The booking named Anna Tan: she is a customer now, and her page lists it.
  auto anna = s.call("db_lookup_customer_by_alias", Json{{"kind", "name"}, {"value", "anna tan"}});
  ASSERT_EQ(anna["ok"], true) << json_dump(anna);
  ASSERT_TRUE(anna["value"].is_object()) << json_dump(anna);
  const std::string anna_id = anna["value"]["id"];
  auto hers = s.call("db_list_bookings_by_customer", Json{{"customerId", anna_id}});
  ASSERT_EQ(hers["value"].size(), 1u) << json_dump(hers);
  EXPECT_EQ(hers["value"][0]["service"], "Gel nails");

  // Known by a chat handle too; searching the handle finds her.
  ASSERT_EQ(s.call("db_add_customer_alias", Json{{"customerId", anna_id}, {"kind", "handle"}, {"value", "annab"},
                                                 {"raw", "@AnnaB"}, {"source", "manual"}})["ok"],
            true);
  s.click(".rail-item[data-view=\"records\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-new=\"customer\"]')"));
  s.set(".view-head input.input", "annab");
  ASSERT_TRUE(s.wait_for("document.querySelectorAll('.view table tbody tr').length === 1 && "
                         "document.querySelector('.view table').innerText.includes('Anna Tan')"))
      << text_of(".view");
  s.screenshot("shell-e2e-records-alias.png");

  // Her page: her booking, no internal id anywhere.
  s.click(".view table tbody tr");
  ASSERT_TRUE(s.wait_for("document.querySelector('.view-head h1')?.textContent === 'Anna Tan'"));
  ASSERT_TRUE(s.wait_for("document.querySelector('.view')?.innerText.includes('Gel nails')")) << text_of(".view");
  EXPECT_EQ(text_of(".view").find(anna_id), std::string::npos);
  s.screenshot("shell-e2e-customer.png");

  // Her Calendar shows only hers.
  s.eval("[...document.querySelectorAll('.view-head button')].find(b => b.textContent.includes('Calendar')).click(); return true");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-act=\"everyone\"]')")) << text_of(".view");
  EXPECT_TRUE(s.wait_for("document.querySelectorAll('[data-booking]').length === 1"));
  EXPECT_EQ(s.eval("return document.querySelectorAll('[data-shift]').length"), "0");
  s.screenshot("shell-e2e-customer-calendar.png");

  // A second record of her, made by phone, is merged into the first from the screen.
  ASSERT_TRUE(new_customer_by_phone(s, "Anna T.", "+65 8123 0000"));
  // Her handle is Anna Tan's already: the core's refusal reads as a sentence, with no Retry.
  ASSERT_TRUE(s.wait_for("document.querySelector('select[name=\"aliasKind\"]')"));
  s.set("select[name=\"aliasKind\"]", "handle");
  s.set("input[name=\"aliasValue\"]", "@AnnaB");
  s.click(submit);
  ASSERT_TRUE(s.wait_for("document.querySelector('.notice.error')?.innerText.includes('This chat handle already belongs to another customer.')"))
      << text_of(".view");
  EXPECT_EQ(s.eval("return !!document.querySelector('.notice.error .notice-action')"), "false");
  EXPECT_EQ(text_of(".view").find("did not answer"), std::string::npos);
  s.screenshot("shell-e2e-refusal.png");
  auto second = s.call("db_lookup_customer_by_alias", Json{{"kind", "phone"}, {"value", "+6581230000"}});
  const std::string second_id = second["value"]["id"];
  // Opened from Records, on Anna Tan's page: she keeps her record.
  s.click(".rail-item[data-view=\"records\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('.view table')?.innerText.includes('Anna Tan')"));
  s.eval("[...document.querySelectorAll('.view table tbody tr')].find(r => r.innerText.includes('Anna Tan')).click(); return true");
  ASSERT_TRUE(s.wait_for("document.querySelector('select[name=\"mergeOther\"] option[value=\"" + second_id + "\"]')"))
      << text_of(".view");
  s.set("select[name=\"mergeOther\"]", second_id);
  s.click("[data-act=\"merge\"]");
  ASSERT_TRUE(s.wait_for("!document.querySelector('select[name=\"mergeOther\"] option[value=\"" + second_id + "\"]')"));
  // Her number moved over and is listed as it was written, not as the lower-cased matching key.
  ASSERT_TRUE(s.wait_for("document.querySelector('.view')?.innerText.includes('+65 8123 0000')")) << text_of(".view");
  s.screenshot("shell-e2e-merged.png");
  auto resolved = s.call("db_get_customer", Json{{"id", second_id}});
  EXPECT_EQ(resolved["value"]["id"], anna_id) << json_dump(resolved);

  // A chat with her that no customer holds yet is tied to her from her page.
  auto conv = s.call("db_save_conversation",
                     Json{{"conversation", Json{{"id", "conv-anna"}, {"source_label", "WhatsApp"}, {"contact_label", "Anna Tan"},
                                                {"unread_count", 0}, {"status", "open"}, {"last_msg_ms", now_unix_ms()},
                                                {"created_ms", now_unix_ms()}}}});
  ASSERT_EQ(conv["ok"], true) << json_dump(conv);
  s.click(".rail-item[data-view=\"records\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('.view table')?.innerText.includes('Anna Tan')"));
  s.eval("[...document.querySelectorAll('.view table tbody tr')].find(r => r.innerText.includes('Anna Tan')).click(); return true");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-entity=\"conversation\"]')")) << text_of(".view");
  s.click("[data-entity=\"conversation\"]");
  ASSERT_TRUE(s.wait_for("!document.querySelector('[data-entity=\"conversation\"]')")) << text_of(".view");
  auto tied = s.call("db_list_conversations", Json::object());
  EXPECT_EQ(tied["value"][0]["customer_id"], anna_id) << json_dump(tied);

  // A sheet that multiplies a price of 40 by 3 hours shows 120 as it is typed.
  s.click(".rail-item[data-view=\"calc\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-new=\"sheet\"]')"));
  s.click("[data-new=\"sheet\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('textarea[name=\"body\"]')"));
  s.set("textarea[name=\"body\"]", "price = 40\nhours = 3\nprice * hours");
  EXPECT_TRUE(s.wait_for("document.querySelector('[data-calc-results] [data-line=\"2\"]')?.textContent === '120'"))
      << text_of("[data-calc-results]");
  EXPECT_EQ(text_of("[data-calc-total]"), "120");
  s.screenshot("shell-e2e-calc-computes.png");
  // The starter templates were put in once.
  auto templates = s.call("db_list_calc_templates", Json{{"limit", 10}});
  EXPECT_GE(templates["value"].size(), 3u) << json_dump(templates);
  EXPECT_EQ(s.call("db_get_setting", Json{{"key", "calc_seeded_v1"}})["value"], "true");

  // A starter template asks for its values and starts a sheet worked out with them.
  s.eval("[...document.querySelectorAll('.list-item')].find(li => li.innerText.includes('Hourly job'))"
         ".querySelector('[data-use-template]').click(); return true");
  ASSERT_TRUE(s.wait_for("document.querySelector('input[name=\"param-price\"]')")) << text_of(".view");
  s.set("input[name=\"param-price\"]", "50");
  s.set("input[name=\"param-hours\"]", "2");
  s.click(submit);
  ASSERT_TRUE(s.wait_for("document.querySelector('textarea[name=\"body\"]')?.value.startsWith('price = 50\\nhours = 2')"))
      << text_of(".view");
  EXPECT_TRUE(s.wait_for("document.querySelector('[data-calc-total]')?.textContent === '100'")) << text_of("[data-calc-results]");

  // A sheet from the Quotes template is a quote from its first save, its state shown at once.
  EXPECT_EQ(s.eval("return document.querySelector('select[name=\"quote\"]')?.value ?? null"), "\"draft\"");
  s.set("input[name=\"name\"]", "Hourly job for Anna");
  s.click(submit);
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-sheet-quotes]')")) << text_of(".view");
  EXPECT_EQ(s.eval("return document.querySelector('select[name=\"quote\"]').value"), "\"draft\"");
  // The saved sheet opens unchanged; its name edited, Save comes on, and goes off again
  // once the name is back as saved.
  const std::string save_off = "document.querySelector('" + submit + "').disabled";
  EXPECT_TRUE(s.wait_for(save_off)) << text_of(".view");
  s.set("input[name=\"name\"]", "Hourly job for Anna Tan");
  EXPECT_TRUE(s.wait_for("!" + save_off));
  s.set("input[name=\"name\"]", "Hourly job for Anna");
  EXPECT_TRUE(s.wait_for(save_off));
  std::string quote_sheet;
  auto listed = s.call("db_list_calc", Json{{"limit", 10}});
  for (const auto& r : listed["value"]) {
    if (r["name"] == "Hourly job for Anna") quote_sheet = r["id"].get<std::string>();
  }
  ASSERT_FALSE(quote_sheet.empty());
  auto marks = json_parse(s.call("db_get_setting", Json{{"key", "calc_quote_states_v1"}})["value"].get<std::string>());
  ASSERT_TRUE(marks.has_value());
  EXPECT_EQ((*marks)[quote_sheet], "draft") << json_dump(*marks);

  // Sent as a quote to a chat: the amount goes into that chat's reply draft.
  ASSERT_EQ(s.call("db_save_conversation",
                   Json{{"conversation", Json{{"id", "conv-web-anna"}, {"watcher_id", "web-whatsapp"}, {"source_label", "WhatsApp"},
                                              {"contact_label", "Anna Tan"}, {"unread_count", 0}, {"status", "open"},
                                              {"last_msg_ms", now_unix_ms()}, {"created_ms", now_unix_ms()}}}})["ok"],
            true);
  const std::string open_sheet = "[data-calc=\"" + quote_sheet + "\"]";
  s.click(".rail-item[data-view=\"today\"]");
  s.click(".rail-item[data-view=\"calc\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('" + open_sheet + "')"));
  s.click(open_sheet);
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-quote-to] option[value=\"conv-web-anna\"]')")) << text_of(".view");
  s.set("[data-quote-to]", "conv-web-anna");
  s.click("[data-quote-send]");
  ASSERT_TRUE(s.wait_for("JSON.parse(localStorage.getItem('kh-chat-drafts-v1') ?? '{}')['t:conv-web-anna'] === 'Hourly job for Anna: 100'"))
      << s.eval("return localStorage.getItem('kh-chat-drafts-v1')");
  EXPECT_TRUE(s.wait_for("document.querySelector('[data-drafted]')")) << "the chat with a draft is not marked";

  // Once a reply carrying it was sent, the quote moves on from the sheet: accepted, then paid through its card.
  ASSERT_EQ(s.call("db_upsert_quote", Json{{"quote", Json{{"card_id", "card-quote-anna"}, {"sheet_id", quote_sheet},
                                                          {"conversation_id", "conv-web-anna"}, {"contact", "Anna Tan"},
                                                          {"amount_canon", "100"}, {"state", "sent"}, {"created_ms", now_unix_ms()}}}})["ok"],
            true);
  s.click(".rail-item[data-view=\"calc\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('" + open_sheet + "')"));
  s.click(open_sheet);
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-quote=\"card-quote-anna\"] [data-quote-accepted]')")) << text_of(".view");
  EXPECT_TRUE(s.wait_for("document.querySelector('" + open_sheet + "').innerText.includes('Quote sent')"));
  // The sheet's own state says the same as the list: one quote, one state.
  EXPECT_TRUE(s.wait_for("document.querySelector('[data-sheet-quote-state]')?.innerText === 'Quote sent'")) << text_of(".view");
  EXPECT_EQ(s.eval("return !!document.querySelector('select[name=\"quote\"]')"), "false");
  s.click("[data-quote=\"card-quote-anna\"] [data-quote-accepted]");
  ASSERT_TRUE(s.wait_for("!document.querySelector('[data-quote-accepted]')"));
  EXPECT_TRUE(s.wait_for("document.querySelector('[data-sheet-quote-state]')?.innerText === 'Quote accepted' && "
                         "document.querySelector('" + open_sheet + "').innerText.includes('Quote accepted')"))
      << text_of(".view");
  EXPECT_EQ(s.call("db_list_quotes", Json::object())["value"][0]["state"], "accepted");
  s.click("[data-quote=\"card-quote-anna\"] [data-quote-paid]");
  s.screenshot("shell-e2e-calc-quote.png");
  EXPECT_EQ(s.call("db_list_quotes", Json::object())["value"][0]["state"], "accepted") << "marked paid before the card was approved";
  // Marking paid proposes a card, saved after the click returns: wait for its row.
  std::string paid_card;
  pump_until([&] {
    const Json cards = s.call("db_list_cards", Json::object());
    for (const auto& c : cards["value"]) {
      if (c["payload_json"].is_string() && c["payload_json"].get<std::string>().find("quote-paid") != std::string::npos) {
        paid_card = c["id"].get<std::string>();
      }
    }
    return !paid_card.empty();
  }, 60s);
  ASSERT_FALSE(paid_card.empty());
  s.click(".rail-item[data-view=\"console\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-card=\"" + paid_card + "\"]')"));
  s.click("[data-card=\"" + paid_card + "\"]");
  const std::string approve_paid = "[data-card-detail=\"" + paid_card + "\"] [data-act=\"approve\"]";
  ASSERT_TRUE(s.wait_for("document.querySelector('" + approve_paid + "')"));
  s.click(approve_paid);
  ASSERT_TRUE(pump_until([&] { return s.eval("return await window.__korvaneTest.idle()") == "true"; }, 60s));
  EXPECT_TRUE(pump_until([&] { return s.call("db_list_quotes", Json::object())["value"][0]["state"] == "paid"; }, 60s));

  // The pad works a line out as it is typed and keeps it once Enter is pressed.
  s.click(".rail-item[data-view=\"calc\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('input[name=\"pad\"]')"));
  s.set("input[name=\"pad\"]", "12.5 x 4 + 10%");
  EXPECT_TRUE(s.wait_for("document.querySelector('[data-pad-result]')?.textContent === '55'")) << text_of("[data-pad-result]");
  s.eval("document.querySelector('input[name=\"pad\"]').form.requestSubmit(); return true");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-pad-entry]')"));
  s.screenshot("shell-e2e-calc-template-pad.png");
  auto pad = s.call("db_get_setting", Json{{"key", "calc_pad_history_v1"}});
  auto kept = json_parse(pad["value"].get<std::string>());
  ASSERT_TRUE(kept && kept->is_array() && kept->size() == 1u) << json_dump(pad);
  EXPECT_EQ((*kept)[0]["expr"], "12.5 x 4 + 10%");
  EXPECT_EQ((*kept)[0]["value"], 55);

  // The send policy, set in Permissions, is what the core's setting holds.
  s.click(".rail-item[data-view=\"permissions\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-act=\"edit-policy\"]')")) << text_of(".view");
  s.click("[data-act=\"edit-policy\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('textarea[name=\"allowlist\"]')"));
  s.eval("[...document.querySelectorAll('.segmented button')].find(b => b.textContent === 'Only listed contacts').click(); return true");
  s.set("textarea[name=\"allowlist\"]", "Anna Tan\nMei Ling\n");
  s.set("textarea[name=\"blocklist\"]", "spam");
  s.click(submit);
  ASSERT_TRUE(s.wait_for("!document.querySelector('textarea[name=\"allowlist\"]')")) << text_of(".view");
  auto policy = s.call("db_get_setting", Json{{"key", "send_policy"}});
  EXPECT_EQ(policy["value"], R"({"mode":"allowlist","allowlist":["Anna Tan","Mei Ling"],"blocklist":["spam"]})")
      << json_dump(policy);
  EXPECT_TRUE(s.wait_for("document.querySelector('.view')?.innerText.includes('Only listed contacts')"));
  s.screenshot("shell-e2e-send-policy.png");
}

namespace {

Json plain_card(const std::string& id, const std::string& source_ref, const std::string& payload) {
  Json c = noop_card(now_unix_ms());
  c["id"] = id;
  c["title"] = "Card " + id;
  c["source_ref"] = source_ref;
  c["hash"] = source_ref;
  c["payload_json"] = payload;
  return c;
}

std::string card_sel(const std::string& id, const std::string& inner = "") {
  return "document.querySelector('[data-card-detail=\"" + id + "\"]" + (inner.empty() ? "" : " " + inner) + "')";
}

}  // namespace

// A decision the core refuses never reads as taken: the card shows what the
// store holds and why, without a restart. First an approval of a card that was
// decided behind the window's back, then a held card whose hold runs out while
// everything is stopped.
TEST_F(EndToEnd, RefusedApprovalsShowTheRefusalNotApproved) {
  InProcessShell& s = *shell;
  s.eval("window.__korvaneTest.setHoldMs(10000); return true");  // long enough to be seen armed
  const std::string stale = "e2e-stale-1";
  ASSERT_EQ(s.call("db_save_card", Json{{"card", plain_card(stale, "e2e-stale", "null")}})["ok"], true);
  s.click(".rail-item[data-view=\"console\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-card=\"" + stale + "\"]')"));
  s.click("[data-card=\"" + stale + "\"]");
  ASSERT_TRUE(s.wait_for(card_sel(stale, "[data-act=\"approve\"]")));
  // Rejected in the store; the window still shows it waiting.
  ASSERT_EQ(s.call("db_set_card_status", Json{{"id", stale}, {"status", "rejected"}})["ok"], true);
  s.click("[data-card-detail=\"" + stale + "\"] [data-act=\"approve\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-refusal=\"" + stale + "\"]')"))
      << s.eval("return document.querySelector('.card-pane')?.innerText");
  EXPECT_TRUE(s.wait_for(card_sel(stale, "[data-status=\"rejected\"]")))
      << s.eval("return document.querySelector('.card-pane')?.innerText");
  EXPECT_EQ(s.eval("return !!" + card_sel(stale, "[data-status=\"approved\"]")), "false");
  const std::string said = s.eval("return document.querySelector('[data-refusal=\"" + stale + "\"]').innerText");
  EXPECT_NE(said.find("already decided"), std::string::npos) << said;
  EXPECT_EQ(said.find("transition"), std::string::npos) << said;
  s.screenshot("shell-e2e-refused-approval.png");

  // Everything is stopped; a practice card approved now is held, and its hold
  // runs out without sending: the card says so instead of "approved".
  const std::string held = "e2e-stopped-1";
  ASSERT_EQ(s.call("pause_all", Json::object())["ok"], true);
  ASSERT_TRUE(s.wait_for("document.querySelector('.paused-banner')")) << "the window did not hear of the stop";
  ASSERT_EQ(s.call("db_save_card", Json{{"card", plain_card(held, "demo-invoice-e2e-stopped", R"({"handler":"act-noop"})")}})["ok"], true);
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-card=\"" + held + "\"]')"));
  s.click("[data-card=\"" + held + "\"]");
  ASSERT_TRUE(s.wait_for(card_sel(held, "[data-act=\"approve\"]")));
  s.click("[data-card-detail=\"" + held + "\"] [data-act=\"approve\"]");
  // The hold is armed and runs out; its row goes without anything being sent.
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-hold=\"hold-" + held + "\"]')", 60s)) << "no hold was armed";
  ASSERT_TRUE(s.wait_for("!document.querySelector('[data-hold=\"hold-" + held + "\"]')", 60s)) << "the hold did not run out";
  ASSERT_TRUE(pump_until([&] { return s.call("db_list_pending_sends", Json::object())["value"] == Json::array(); }, 60s));
  s.eval("document.querySelectorAll('.approvals .tab')[2].click(); return true");  // Decided
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-card=\"" + held + "\"] [data-status=\"refused\"]')"))
      << s.eval("return document.querySelector('.card-list')?.innerText");
  s.click("[data-card=\"" + held + "\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-refusal=\"" + held + "\"]')"))
      << s.eval("return document.querySelector('.card-pane')?.innerText");
  EXPECT_TRUE(s.wait_for(card_sel(held, "[data-status=\"refused\"]")));
  auto log = s.call("db_list_action_log", Json{{"limit", 200}});
  EXPECT_FALSE(has_row(log["value"], "act_fired_noop", held)) << json_dump(log);
  s.screenshot("shell-e2e-stopped-hold.png");
  ASSERT_EQ(s.call("resume_all", Json::object())["ok"], true);
}

// Two customers who are one person: the second is met under the same number
// written another way, a merge card waits in Approvals, and approving it
// merges them in the store.
TEST_F(EndToEnd, SameNumberBecomesAMergeCardAndApprovingMerges) {
  InProcessShell& s = *shell;
  ASSERT_TRUE(new_customer_by_phone(s, "Lim Wei", "8765 4321"));
  auto lim = s.call("db_lookup_customer_by_alias", Json{{"kind", "phone"}, {"value", "87654321"}});
  ASSERT_TRUE(lim["value"].is_object()) << json_dump(lim);
  const std::string lim_id = lim["value"]["id"];

  // Met as a chat contact: a new customer, since nobody holds the number in this form.
  auto met = json_parse(s.eval("return await window.__korvaneTest.meetContact('+65 8765 4321', 'WhatsApp')"));
  ASSERT_TRUE(met && met->is_string()) << "the contact was not met";
  const std::string new_id = met->get<std::string>();
  ASSERT_NE(new_id, lim_id);

  std::string merge_id;
  ASSERT_TRUE(pump_until([&] {
    auto cards = s.call("db_list_cards", Json::object());
    for (const auto& c : cards["value"]) {
      if (c["status"] == "pending" && c["payload_json"].is_string() &&
          c["payload_json"].get<std::string>().find("\"customer-merge\"") != std::string::npos) {
        merge_id = c["id"];
      }
    }
    return !merge_id.empty();
  }, 60s)) << "no merge card";
  s.click(".rail-item[data-view=\"console\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-card=\"" + merge_id + "\"]')"));
  s.click("[data-card=\"" + merge_id + "\"]");
  ASSERT_TRUE(s.wait_for(card_sel(merge_id, ".care-key input")));
  s.click("[data-card-detail=\"" + merge_id + "\"] .care-key input");
  s.screenshot("shell-e2e-merge-card.png");
  s.click("[data-card-detail=\"" + merge_id + "\"] [data-act=\"approve\"]");
  ASSERT_TRUE(pump_until([&] {
    auto c = s.call("db_get_customer", Json{{"id", new_id}});
    return c["ok"] == true && c["value"].is_object() && c["value"]["id"] == lim_id;
  }, 60s)) << json_dump(s.call("db_get_customer", Json{{"id", new_id}}));
  auto aliases = s.call("db_list_customer_aliases", Json{{"customerId", lim_id}});
  EXPECT_EQ(aliases["value"].size(), 2u) << json_dump(aliases);
  EXPECT_EQ(s.eval("return !!document.querySelector('[data-refusal=\"" + merge_id + "\"]')"), "false");
}

// A chat contact nobody knew becomes a customer; the booking card proposed for
// them books it on approval, tied to them, and it shows in the Calendar and on
// Records. (The card is the one the chat's commitment reading proposes; the
// reading itself needs the local model and is covered by the interface's tests.)
TEST_F(EndToEnd, ApprovedBookingCardBooksForTheCustomerMetInAChat) {
  InProcessShell& s = *shell;
  auto met = json_parse(s.eval("return await window.__korvaneTest.meetContact('+65 8111 2222', 'WhatsApp')"));
  ASSERT_TRUE(met && met->is_string()) << "the contact was not met";
  const std::string customer = met->get<std::string>();
  auto held = s.call("db_lookup_customer_by_alias", Json{{"kind", "phone"}, {"value", "+6581112222"}});
  ASSERT_EQ(held["value"]["id"], customer) << json_dump(held);

  const std::string today = json_parse(s.eval(
      "const d = new Date(); return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`"))
                                ->get<std::string>();
  const Json booking{{"id", "bk-e2e-chat"}, {"kind", "booking"}, {"customer", "+65 8111 2222"}, {"service", "Chat appointment"},
                     {"date", today}, {"start_min", 900}, {"dur", 60}, {"source", "WhatsApp"}, {"note", nullptr},
                     {"status", "pending"}, {"conversation_id", nullptr}, {"created_ms", 1}};
  Json card = plain_card("e2e-booking-1", "conv-e2e-booking", json_dump(Json{{"handler", "booking"},
                                                                               {"handlerPayload", Json{{"booking", booking}, {"customerId", customer}}}}));
  card["kind"] = "booking";
  card["title"] = "Book +65 8111 2222 at 15:00?";
  card["source_kind"] = "watcher";
  ASSERT_EQ(s.call("db_save_card", Json{{"card", card}})["ok"], true);
  s.click(".rail-item[data-view=\"console\"]");
  s.eval("document.querySelectorAll('.approvals .tab')[0].click(); return true");  // Waiting
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-card=\"e2e-booking-1\"]')"));
  s.click("[data-card=\"e2e-booking-1\"]");
  ASSERT_TRUE(s.wait_for(card_sel("e2e-booking-1", "[data-act=\"approve\"]")));
  EXPECT_EQ(s.call("db_list_bookings_by_customer", Json{{"customerId", customer}})["value"], Json::array());
  s.click("[data-card-detail=\"e2e-booking-1\"] [data-act=\"approve\"]");
  Json hers;
  ASSERT_TRUE(pump_until([&] {
    hers = s.call("db_list_bookings_by_customer", Json{{"customerId", customer}});
    return hers["ok"] == true && hers["value"].size() == 1u;
  }, 60s)) << json_dump(hers);
  EXPECT_EQ(hers["value"][0]["status"], "confirmed");
  EXPECT_EQ(hers["value"][0]["start_min"], 900);

  s.click(".rail-item[data-view=\"calendar\"]");
  EXPECT_TRUE(s.wait_for("document.querySelector('.view')?.innerText.includes('Chat appointment')"))
      << s.eval("return document.querySelector('.view')?.innerText");
  s.screenshot("shell-e2e-chat-booking-calendar.png");
  s.click(".rail-item[data-view=\"records\"]");
  EXPECT_TRUE(s.wait_for("document.querySelector('.view')?.innerText.includes('+65 8111 2222')"))
      << s.eval("return document.querySelector('.view')?.innerText");
}

// A re-embedding sweep cut short (its job row left behind, as a crash leaves
// it) runs again when the interface starts, and its row goes once it ran; a
// row of a kind this build does not know stays.
TEST_F(EndToEnd, SweepLeftByACrashRunsAgainAtTheNextStart) {
  InProcessShell& s = *shell;
  const int64_t now = now_unix_ms();
  ASSERT_EQ(s.call("db_save_job", Json{{"row", Json{{"key", "memory-reembed-sweep"}, {"kind", "reembed-sweep"},
                                                    {"payload_json", "null"}, {"created_ms", now}}}})["ok"],
            true);
  ASSERT_EQ(s.call("db_save_job", Json{{"row", Json{{"key", "e2e-unknown"}, {"kind", "e2e-from-a-newer-build"},
                                                    {"payload_json", "{}"}, {"created_ms", now}}}})["ok"],
            true);
  s.eval("window.__korvaneTest = undefined; location.reload(); return true");
  ASSERT_TRUE(s.wait_for("window.__korvaneTest && document.querySelector('.rail-item')"));
  Json jobs;
  ASSERT_TRUE(pump_until([&] {
    jobs = s.call("db_list_jobs", Json::object());
    return jobs["ok"] == true && jobs["value"].size() == 1u;
  }, 60s)) << json_dump(jobs);
  EXPECT_EQ(jobs["value"][0]["key"], "e2e-unknown");
  Json reports;
  EXPECT_TRUE(pump_until([&] {
    reports = s.call("db_recent_error_reports", Json{{"limit", 50}});
    for (const auto& r : reports["value"]) {
      if (r["source"] == "scheduler" && r["message"].get<std::string>().find("e2e-from-a-newer-build") != std::string::npos) return true;
    }
    return false;
  }, 60s)) << json_dump(reports);
  ASSERT_EQ(s.call("db_delete_job", Json{{"key", "e2e-unknown"}})["ok"], true);
}

// Other assistants' notes being brought in when the program stopped (the
// import's job row left behind, as a crash leaves it) come in when the
// interface starts again, each note once, and the row goes once they are in.
TEST_F(EndToEnd, ForeignNotesImportLeftByACrashRunsAgainAtTheNextStart) {
  InProcessShell& s = *shell;
  const std::filesystem::path home = s.home.path() / "operator-home";
  std::filesystem::create_directories(home / ".hermes");
  std::ofstream(home / ".hermes" / "MEMORY.md") << "Deliveries come on Thursdays\n\nThe van parks behind the shop\n";
  const char* was = std::getenv("HOME");
  const std::string old_home = was ? was : "";
  setenv("HOME", home.c_str(), 1);
  // The first note was saved before the stop.
  ASSERT_EQ(s.call("db_save_long_term_fact",
                   Json{{"fact", Json{{"id", "foreign:hermes:MEMORY.md:0"}, {"content", "Deliveries come on Thursdays"},
                                      {"kind", "fact"}, {"topic_tags", "hermes/MEMORY.md"}, {"source", "imported"},
                                      {"ts", now_unix_ms()}}}})["ok"],
            true);
  ASSERT_EQ(s.call("db_save_job", Json{{"row", Json{{"key", "foreign-memory-import:hermes"}, {"kind", "foreign-memory-import"},
                                                    {"payload_json", R"({"source":"hermes"})"}, {"created_ms", now_unix_ms()}}}})["ok"],
            true);
  s.eval("window.__korvaneTest = undefined; location.reload(); return true");
  ASSERT_TRUE(s.wait_for("window.__korvaneTest && document.querySelector('.rail-item')"));
  auto hermes_notes = [&] {
    std::vector<std::string> out;
    const Json facts = s.call("db_list_long_term_facts", Json{{"limit", 500}});
    for (const auto& f : facts["value"])
      if (f["id"].get<std::string>().rfind("foreign:hermes:", 0) == 0) out.push_back(f["content"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto row_left = [&] {
    const Json jobs = s.call("db_list_jobs", Json::object());
    for (const auto& r : jobs["value"])
      if (r["key"] == "foreign-memory-import:hermes") return true;
    return false;
  };
  EXPECT_TRUE(pump_until([&] { return !row_left() && hermes_notes().size() == 2; }, 60s)) << json_dump(s.call("db_list_jobs", Json::object())) << json_dump(s.call("db_recent_error_reports", Json{{"limit", 5}}));
  EXPECT_EQ(hermes_notes(), (std::vector<std::string>{"Deliveries come on Thursdays", "The van parks behind the shop"}));
  setenv("HOME", old_home.c_str(), 1);
}
