// What the store's writers log shows in History in the operator's words:
// a card proposed and rejected (the card kernel), a customer forgotten (the
// records), a mailbox that cannot be reached (the mail watch, written by the
// interface). Making a customer is logged by no one, and adds nothing.
#include <set>
#include <string>

#include "first_run.h"
#include "kernel/helpers.h"

using namespace korvane;
using test::FirstRun;

namespace {

bool history_says(test::InProcessShell& s, const std::string& what, const std::string& who) {
  return s.wait_for("[...document.querySelectorAll('.view tbody tr')].some(r => r.innerText.includes(" +
                    json_dump(Json(what)) + ") && r.innerText.includes(" + json_dump(Json(who)) + "))");
}

}  // namespace

TEST_F(FirstRun, WhatThePartsLogShowsInHistoryInWords) {
  test::InProcessShell& s = *this->s;

  // Records: a new customer (not logged), then forgotten (logged).
  go("records");
  s.click("[data-new=\"customer\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('input[name=\"displayName\"]')"));
  s.set("input[name=\"displayName\"]", "Siti Rahmah");
  s.set("select[name=\"aliasKind\"]", "phone");
  s.set("input[name=\"aliasValue\"]", "+65 8123 0000");
  s.click("form.editor button[type=\"submit\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('.view-head h1')?.textContent === 'Siti Rahmah'"));
  ASSERT_TRUE(s.wait_for("[...document.querySelectorAll('button')].some(b => b.textContent.includes('Forget customer'))"));
  const std::string forget = "[...document.querySelectorAll('button')].find(b => b.textContent.includes('Forget customer')";
  s.eval(forget + ").click(); return true");
  ASSERT_TRUE(s.wait_for("[...document.querySelectorAll('button')].some(b => b.textContent.includes('Click again to delete'))"));
  s.eval("[...document.querySelectorAll('button')].find(b => b.textContent.includes('Click again to delete')).click(); return true");
  ASSERT_TRUE(s.wait_for("document.querySelector('.rail-item[data-view=\"records\"]').getAttribute('aria-current') === 'page'"));

  // Cards: one proposed through the core, rejected on the Approvals page.
  Json card = {{"id", "hist-1"}, {"kind", "reply"}, {"badge", "Reply"}, {"badge_tone", nullptr}, {"time_label", nullptr},
               {"title", "Reply to Arjun about Friday"}, {"subtitle", "WhatsApp"}, {"body_json", nullptr}, {"draft", nullptr},
               {"labels_json", nullptr}, {"source_kind", "watcher"}, {"source_ref", "webchat:whatsapp"}, {"status", "pending"},
               {"hash", "hist-1"}, {"ts", now_unix_ms()}, {"archetype", nullptr}, {"payload_json", nullptr}};
  ASSERT_EQ(s.call("db_save_card", Json{{"card", card}})["ok"], true);
  go("console");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-card=\"hist-1\"]')"));
  s.click("[data-card=\"hist-1\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-card-detail=\"hist-1\"] [data-act=\"reject\"]')"));
  s.click("[data-card-detail=\"hist-1\"] [data-act=\"reject\"]");

  // Mail: a mailbox whose server cannot be reached, checked now from the Email page.
  const std::string host = "127.0.0.1";
  const auto url = test::unreachable_url("x");
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  Json account = {{"address", "history-test@example.test"}, {"username", ""}, {"imap_host", host}, {"imap_port", port},
                  {"imap_security", "tls"}, {"smtp_host", host}, {"smtp_port", port}, {"smtp_security", "tls"},
                  {"sent_mailbox", "Sent"}};
  auto saved = s.call("mail_set_credentials", Json{{"account", account}, {"password", "not-a-real-one"}});
  ASSERT_EQ(saved["ok"], true) << json_dump(saved);
  go("email");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-mail=\"check\"]')")) << test::page_text(s);
  s.click("[data-mail=\"check\"]");

  // History says each in words, with who did it.
  go("history");
  EXPECT_TRUE(history_says(s, "A customer was forgotten with everything kept about them", "You")) << test::page_text(s);
  EXPECT_TRUE(history_says(s, "New card to approve: “Reply to Arjun about Friday”", "Web chat")) << test::page_text(s);
  EXPECT_TRUE(history_says(s, "You rejected “Reply to Arjun about Friday”", "You")) << test::page_text(s);
  EXPECT_TRUE(history_says(s, "Could not be reached", "Email")) << test::page_text(s);
  const std::string text = test::page_text(s);
  for (const char* raw : {"customer_forget_cascade", "card_rejected", "mail:inbox", "spine:forget"}) {
    EXPECT_EQ(text.find(raw), std::string::npos) << raw << " shows: " << text;
  }
  s.screenshot("first-run-history.png");

  // Exactly what the writers log, and nothing for making the customer.
  auto log = s.call("db_list_action_log", Json{{"limit", 100}});
  ASSERT_EQ(log["ok"], true) << json_dump(log);
  std::multiset<std::string> kinds;
  for (const auto& r : log["value"]) kinds.insert(r.value("classification", ""));
  EXPECT_EQ(kinds.count("customer_forget_cascade"), 1u) << json_dump(log);
  EXPECT_GE(kinds.count("card_proposed"), 1u) << json_dump(log);
  EXPECT_EQ(kinds.count("card_rejected"), 1u) << json_dump(log);
  EXPECT_GE(kinds.count("offline"), 1u) << json_dump(log);
  // A second pass of the mail watch may already have raised its health card.
  for (const auto& k : kinds) {
    EXPECT_TRUE(k == "customer_forget_cascade" || k == "card_proposed" || k == "card_rejected" || k == "offline" ||
                k == "carded")
        << "a row no writer should have made: " << k;
  }
  s.call("mail_clear_credentials", Json::object());
}
