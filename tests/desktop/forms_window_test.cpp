// The Forms page in the real program's window: a GTK form's fields are read
// from its window, a fill of them is proposed and approved as a card, the
// page shows what each field reads back after the fill, and Undo empties
// them again under the same card.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/ui_assets.h"
#include "common/json.h"
#include "desktop/uia.h"
#include "support/shell_driver.h"
// Last: Xlib's macros (Status, None) would break the headers above.
#include "desktop_session.h"

using namespace korvane;
using namespace std::chrono_literals;

namespace {

std::string js(const std::string& s) { return json_dump(Json(s)); }

// The field of that name in the window, as the probe reads it now.
std::string value_in(uint32_t id, const std::string& name) {
  auto p = uia_probe(id);
  if (!p) return "<" + app_error_text(p.error()) + ">";
  for (const auto& e : *p)
    if (e["name"] == name) return e["value"].get<std::string>();
  return "<no field " + name + ">";
}

TEST(FormsWindow, ReadFillReportAndUndo) {
  auto& desk = test::DesktopSession::get();  // the display first: the window shell opens it
  if (std::getenv("DISPLAY") == nullptr || !desk.ready()) GTEST_SKIP() << "needs a display with a window manager";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";

  test::Child form;
  form.start({KORVANE_FIXTURE_FORM, "Order form", "Formfix"}, true);
  std::string line = form.read_line();
  ASSERT_FALSE(line.empty()) << "the form did not start";
  const uint32_t id = static_cast<uint32_t>(std::stoul(line));
  ASSERT_TRUE(test::wait_until([&] { return value_in(id, "Reference") == "R-1"; })) << value_in(id, "Reference");

  auto* s = new test::InProcessShell(true);  // left to the process end, like the program's own window
  ASSERT_TRUE(s->shell) << "no window";
  ASSERT_TRUE(s->page_ready());
  ASSERT_TRUE(s->wait_for("window.__korvaneTest && document.querySelector('.rail-item')"));
  s->eval("window.__korvaneTest.setHoldMs(2000); return true");

  // A new form, read from the open window.
  s->click(".rail-item[data-view=\"forms\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-new=\"form\"]')"));
  s->click("[data-new=\"form\"]");
  const std::string option = "document.querySelector('[data-probe-window] option[value=\"" + std::to_string(id) + "\"]')";
  ASSERT_TRUE(s->wait_for(option)) << s->eval("return document.body.innerText");
  s->set("[data-probe-window]", std::to_string(id));
  s->click("[data-probe-read]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-probe-note]')", 60s)) << s->eval("return document.body.innerText");
  // The names the labels beside the fields give them; the read-only
  // Reference and the two Notes (which a fill would refuse) are left out.
  EXPECT_EQ(s->eval("return document.querySelector('textarea[name=fields]').value"),
            js("Account\nCloser\nEmail\nMobile\nSecret\nDate\nCity\nName"));  // in the order the toolkit lists them
  EXPECT_EQ(s->eval("return document.querySelector('input[name=appName]').value"), js("Formfix"));
  EXPECT_EQ(s->eval("return document.querySelector('input[name=windowTitle]').value"), js("Order form"));
  s->screenshot("forms-read-fields.png");
  s->set("textarea[name=fields]", "Name\nCity\nDate");
  s->eval("document.querySelector('textarea[name=fields]').closest('form').requestSubmit(); return true");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-fill-form]')")) << s->eval("return document.body.innerText");

  // Values proposed as a card, approved; the fill runs when the hold ends.
  s->eval("document.querySelector('[data-fill-form]').click(); return true");
  ASSERT_TRUE(s->wait_for("document.querySelector('input[name=fill-2]')"));
  s->set("input[name=fill-0]", "Ann Berg");
  s->set("input[name=fill-1]", "Oslo");
  s->set("input[name=fill-2]", "1/2/2025");
  s->click("[data-propose-fill]");
  s->click(".rail-item[data-view=\"console\"]");
  const std::string card = "[...document.querySelectorAll('[data-card]')].find(e => e.innerText.includes('Fill Order form'))";
  ASSERT_TRUE(s->wait_for(card, 60s)) << s->eval("return document.body.innerText");
  s->eval(card + ".click(); return true");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-card-detail] [data-act=\"approve\"]')"));
  s->click("[data-card-detail] [data-act=\"approve\"]");
  ASSERT_TRUE(test::pump_until([&] { return value_in(id, "City") == "Oslo"; }, 60s))
      << value_in(id, "City") << s->eval("return document.body.innerText")
      << json_dump(s->call("db_list_action_log", Json{{"limit", 20}}));

  // Two of three read back as written: the page says so, field by field.
  s->click(".rail-item[data-view=\"forms\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-fill-result] [data-fill-grade]')", 60s))
      << s->eval("return document.body.innerText");
  EXPECT_EQ(s->eval("return document.querySelector('[data-fill-grade]').dataset.fillGrade"), js("some"));
  EXPECT_EQ(s->eval("return document.querySelector('[data-fill-grade]').innerText"), js("2 of 3 fields filled and checked"));
  EXPECT_EQ(s->eval("return document.querySelector('[data-fill-field=\"Date\"]').innerText.includes('01.02.2025')"), "true");
  EXPECT_EQ(s->eval("return document.querySelector('[data-fill-field=\"Date\"]').innerText.includes('Reads differently')"),
            "true");
  EXPECT_EQ(value_in(id, "Name"), "Ann Berg");
  s->screenshot("forms-fill-result.png");

  // Undo asks twice, then empties every field of the card.
  s->click("[data-undo-fill]");
  s->click("[data-undo-fill]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-undo-done]')", 60s)) << s->eval("return document.body.innerText");
  EXPECT_EQ(value_in(id, "Name"), "");
  EXPECT_EQ(value_in(id, "City"), "");
  EXPECT_EQ(value_in(id, "Date"), "");
  auto log = json_dump(s->call("db_list_action_log", Json{{"limit", 20}}));
  EXPECT_NE(log.find("fill 2/3 fields verified into Formfix window"), std::string::npos) << log;
  EXPECT_NE(log.find("clear 3/3 fields verified empty in Formfix window (undo;"), std::string::npos) << log;
}

}  // namespace
