// History lists what the operator did and what went out, once each, under
// the part of Korvane it belongs to: Stop and Resume, and a sent email under
// Email (its card came from a conversation, whose watcher writes the rows).
#include <string>

#include "kernel/helpers.h"
#include "operator_window.h"

using namespace korvane;
using test::OperatorWindow;
using test::text_of;

namespace {

// The History rows whose words include `what`, as "what | who" lines.
std::vector<std::string> history_rows(test::InProcessShell& s, const std::string& what) {
  auto j = json_parse(s.eval("return [...document.querySelectorAll('.view tbody tr')].filter(r => r.innerText.includes(" +
                             json_dump(Json(what)) + ")).map(r => r.querySelector('.entry-what').innerText + ' | ' + "
                             "r.querySelector('.pill')?.innerText)"));
  std::vector<std::string> out;
  if (j && j->is_array())
    for (const auto& r : *j) out.push_back(r.get<std::string>());
  return out;
}

Json log_row(const std::string& watcher, const std::string& classification, const std::string& text, const std::string& card) {
  return Json{{"entry", Json{{"watcher_id", watcher}, {"classification", classification}, {"action_text", text}, {"took_ms", nullptr},
                             {"card_id", card}, {"ts", now_unix_ms()}}}};
}

}  // namespace

TEST_F(OperatorWindow, HistoryListsStopResumeAndASentEmailOnceEach) {
  test::InProcessShell& s = *this->s;

  // Stop and Resume from the top bar: one row each in the log (other tests of
  // this window may have stopped it before).
  // Rows of a kind in the log, and how many times they say it happened (a repeat is counted on its row).
  const auto logged = [&](const std::string& classification, bool times) {
    int64_t n = 0;
    const Json log = s.call("db_list_action_log", Json{{"limit", 1000}});
    for (const auto& r : log["value"])
      if (r["classification"].is_string() && r["classification"].get<std::string>() == classification)
        n += times ? r.value("repeat_count", int64_t{1}) : 1;
    return n;
  };
  const int64_t stops = logged("panic_stop", true), resumes = logged("panic_resume", true);
  go("today");
  s.click(".stop-btn");
  ASSERT_TRUE(s.wait_for("document.querySelector('.stop-btn.resume')"));
  s.click(".stop-btn.resume");
  ASSERT_TRUE(s.wait_for("document.querySelector('.stop-btn:not(.resume)')"));
  ASSERT_TRUE(test::pump_until([&] { return logged("panic_resume", true) == resumes + 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(logged("panic_stop", true), stops + 1);

  // An email reply proposed from a conversation, approved and sent: the rows
  // the card kernel, the mail send and the interface write for it.
  const std::string card = "hist-mail-1";
  Json row = {{"id", card}, {"kind", "reply"}, {"badge", nullptr}, {"badge_tone", nullptr}, {"time_label", nullptr},
              {"title", "Re: Friday booking"}, {"subtitle", nullptr}, {"body_json", nullptr}, {"draft", "See you Friday."},
              {"labels_json", nullptr}, {"source_kind", "watcher"}, {"source_ref", "conv:conv-43f9c6fc"}, {"status", "pending"},
              {"hash", card}, {"ts", now_unix_ms()}, {"archetype", nullptr},
              {"payload_json", json_dump(Json{{"handler", "mail-send"}, {"handlerPayload", Json{{"to", "anna@example.test"}}}})}};
  ASSERT_EQ(s.call("db_save_card", Json{{"card", row}})["ok"], true);
  // The interface's row says the send started; the mail send's row that it went.
  ASSERT_EQ(s.call("db_log_action", log_row("card:conv-43f9c6fc", "act_mail-send", "mail-send submit approved reply over mail", card))["ok"], true);
  ASSERT_EQ(s.call("db_log_action", log_row("conv:conv-43f9c6fc", "act_sent_mail-send", "mail submitted (15 chars, verified)", card))["ok"], true);

  go("history");
  ASSERT_TRUE(s.wait_for("document.querySelector('.view')?.innerText.includes('Everything runs again')")) << text_of(s, ".view");
  // Every Stop and Resume of the log, once each, in words.
  const auto starts = [](const std::vector<std::string>& rows, const std::string& head) {
    for (const auto& r : rows)
      if (r.rfind(head, 0) != 0 || r.find(" | You") == std::string::npos) return false;
    return true;
  };
  const auto stopped = history_rows(s, "Everything was stopped"), resumed = history_rows(s, "Everything runs again");
  EXPECT_EQ(static_cast<int64_t>(stopped.size()), logged("panic_stop", false));
  EXPECT_EQ(static_cast<int64_t>(resumed.size()), logged("panic_resume", false));
  EXPECT_TRUE(starts(stopped, "Everything was stopped: nothing goes out until Resume")) << stopped.front();
  EXPECT_TRUE(starts(resumed, "Everything runs again")) << resumed.front();
  ASSERT_TRUE(s.wait_for("document.querySelector('.view')?.innerText.includes('by email')")) << text_of(s, ".view");
  EXPECT_EQ(history_rows(s, "by email"), std::vector<std::string>{"Sent “Re: Friday booking” by email | Email"});
  EXPECT_EQ(history_rows(s, "New card to approve: “Re: Friday booking”"),
            std::vector<std::string>{"New card to approve: “Re: Friday booking” | Email"});
  s.screenshot("operator-window-history.png");
}
