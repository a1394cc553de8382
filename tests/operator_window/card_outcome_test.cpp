// An approved card says on itself what became of its action: done, undone,
// or failed and why; never "see History".
#include <string>

#include "kernel/helpers.h"
#include "operator_window.h"

using namespace korvane;
using test::OperatorWindow;
using test::text_of;
using namespace std::chrono_literals;

namespace {

Json card_row(const std::string& id, const std::string& title, const Json& payload) {
  return Json{{"id", id}, {"kind", "reply"}, {"badge", nullptr}, {"badge_tone", nullptr}, {"time_label", nullptr},
              {"title", title}, {"subtitle", nullptr}, {"body_json", nullptr}, {"draft", nullptr}, {"labels_json", nullptr},
              {"source_kind", "system"}, {"source_ref", "outcome-" + id}, {"status", "pending"}, {"hash", id},
              {"ts", now_unix_ms()}, {"archetype", nullptr}, {"payload_json", json_dump(payload)}};
}

}  // namespace

TEST_F(OperatorWindow, AnApprovedCardSaysWhatBecameOfItsAction) {
  test::InProcessShell& s = *this->s;
  struct Case {
    std::string id, title;
    Json payload;
    bool undo;
    std::string state, says;
  };
  const Case cases[] = {
      {"out-practice", "Practice: send invoice", Json{{"handler", "act-noop"}}, false, "done", "nothing left this computer"},
      {"out-undone", "Practice: undo me", Json{{"handler", "act-noop"}}, true, "undone", "Undone. Nothing was sent."},
      // No mailbox is set up on this computer: the send fails, and the card says so.
      {"out-mail", "Email reply to Anna",
       Json{{"handler", "mail-send"}, {"handlerPayload", Json{{"account", "shop@example.test"}, {"to", "anna@example.test"}, {"subject", "Re: Friday"}, {"text", "See you Friday."}}}},
       false, "failed", "Not sent: it failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A hold lasts long enough to be seen armed on a slow machine, and one to
    // undo long enough for the click to land inside it.
    s.eval(std::string("window.__korvaneTest.setHoldMs(") + (c.undo ? "60000" : "10000") + "); return true");
    ASSERT_EQ(s.call("db_save_card", Json{{"card", card_row(c.id, c.title, c.payload)}})["ok"], true);
    go("today");
    go("console");
    const std::string item = "[data-card=\"" + c.id + "\"]";
    ASSERT_TRUE(s.wait_for("document.querySelector('" + item + "')")) << text_of(s, ".view");
    s.click(item);
    const std::string detail = "[data-card-detail=\"" + c.id + "\"]";
    ASSERT_TRUE(s.wait_for("document.querySelector('" + detail + " [data-act=\"approve\"]')"));
    s.click(detail + " [data-act=\"approve\"]");
    const std::string hold = "document.querySelector('[data-hold=\"hold-" + c.id + "\"]')";
    ASSERT_TRUE(s.wait_for(hold, 60s)) << "no hold was armed";
    if (c.undo) s.click("[data-hold=\"hold-" + c.id + "\"] [data-hold-act=\"undo\"]");
    ASSERT_TRUE(s.wait_for("!" + hold, 60s));
    ASSERT_TRUE(test::pump_until([&] { return s.eval("return await window.__korvaneTest.idle()") == "true"; }, 60s));

    // The decided card, opened again, says what happened.
    s.eval("document.querySelectorAll('.approvals .tab')[2].click(); return true");
    ASSERT_TRUE(s.wait_for("document.querySelector('" + item + "')")) << text_of(s, ".view");
    s.click(item);
    const std::string outcome = detail + " [data-outcome]";
    EXPECT_TRUE(s.wait_for("document.querySelector('" + outcome + "')?.dataset.outcome === '" + c.state + "'"))
        << text_of(s, detail);
    const std::string said = text_of(s, outcome);
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(said.find("History"), std::string::npos) << said;
    if (c.state == "failed") {
      EXPECT_NE(said.find("No mailbox is set up yet."), std::string::npos) << "no reason given: " << said;
    }
    s.screenshot("operator-window-outcome-" + c.id + ".png");
  }
}
