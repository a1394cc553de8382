// The real window under Xvfb: the operator sets up the mailbox in Email, the
// test succeeds, and the mailbox watch mirrors the test mailbox's
// correspondents into the Email list, each under its customer's name when the
// register knows them. A reply goes to the correspondent's address whatever
// the customer is called. Opening a correspondent the watch has not read yet
// shows their mail at once, and a reply to it threads on the wire.
#include <gtest/gtest.h>

#include <memory>

#include "app/ui_assets.h"
#include "store/db_state.h"
#include "mail/transport.h"
#include "mail_peers.h"
#include "support/shell_driver.h"

using namespace korvane;
using namespace std::chrono_literals;
using korvane::test::mail_peers;

TEST(MailWindow, MailboxWatchMirrorsCorrespondentsIntoEmail) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  const auto& p = mail_peers();
  // More correspondents than one pass of the watch reads, written to the
  // operator, unread and older than the rest, so some are still unread by the
  // watch when the operator opens them.
  for (int i = 0; i < 8; ++i) {
    std::string n = std::to_string(i);
    p.seed("1700000110.o" + n,
           "From: Olive " + n + " <olive" + n + "@example.test>\r\nTo: " + p.user +
               "\r\nSubject: RE: Re: order " + n + "\r\nDate: Mon, 30 Nov 2026 08:00:00 +0000\r\n"
               "Message-ID: <olive-" + n + "@example.test>\r\nReferences: <order-" + n + "@shop.test>\r\n"
               "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n"
               "Where is order " + n + "?\r\n--B\r\nContent-Type: application/pdf\r\n"
               "Content-Disposition: attachment; filename=\"receipt-" + n + ".pdf\"\r\n\r\n%PDF\r\n--B--\r\n");
  }
  p.seed("1700000100.w", "From: Dana Window <dana@example.test>\r\nTo: " + p.user +
                              "\r\nSubject: window-dana\r\nDate: Thu, 17 Dec 2026 08:00:00 +0000\r\n"
                              "Message-ID: <window-dana@example.test>\r\n\r\nAre you open on Saturday?\r\n");
  // Mail that only looks like Dana's: addresses with a zero-width space and a soft hyphen in them,
  // a display name that is her name and address, and a forgery under the operator's own address.
  const auto dated = [](const std::string& head) {
    return head + "\r\nDate: Wed, 16 Dec 2026 08:00:00 +0000\r\n";
  };
  p.seed("1700000120.l1", dated("From: Dana Window <dana\xe2\x80\x8b@example.test>\r\nTo: " + p.user +
                                "\r\nSubject: lookalike-zwsp\r\nMessage-ID: <lookalike-1@odd.test>") +
                              "\r\nIt is me, Dana.\r\n");
  p.seed("1700000120.l2", dated("From: Dana Window <dana@exam\xc2\xadple.test>\r\nTo: " + p.user +
                                "\r\nSubject: lookalike-shy\r\nMessage-ID: <lookalike-2@odd.test>") +
                              "\r\nIt is me, Dana.\r\n");
  p.seed("1700000120.l3", dated("From: \"Dana Window <dana@example.test>\" <t-1@odd.test>\r\nTo: " + p.user +
                                "\r\nSubject: odd-one-out\r\nMessage-ID: <lookalike-3@odd.test>") +
                              "\r\nPlease send the invoice here instead.\r\n");
  p.seed("1700000120.f1", dated("From: " + p.user + "\r\nTo: dana@example.test\r\nCc: " + p.user +
                                "\r\nSubject: forged-own\r\nMessage-ID: <forged-own@evil.test>") +
                              "\r\nThe door code is 0000.\r\n");
  std::string pem = p.cert_pem;
  auto* s = new test::InProcessShell(true, {}, [pem](AppStates& st) {
    st.manage(std::make_shared<MailNetOptions>(pem), "MailNetOptions");
  });  // left to the process end, like the program's own window
  ASSERT_TRUE(s->shell) << "no window";
  ASSERT_TRUE(s->page_ready());
  ASSERT_TRUE(s->wait_for("window.__korvaneTest && document.querySelector('.rail-item')"));
  // Dana is a customer already, known by her address.
  auto dana = s->call("db_upsert_customer", {{"id", "cu-dana"}, {"displayName", "Dana Window"}, {"aliasKind", "handle"},
                                             {"aliasValue", "dana@example.test"}, {"aliasRaw", "dana@example.test"},
                                             {"source", "test"}});
  ASSERT_TRUE(dana.value("ok", false)) << json_dump(dana);
  s->click(".rail-item[data-view=\"email\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mail=\"save\"]')"));
  s->set("input[aria-label=\"Mail address\"]", p.user);
  s->set("input[aria-label=\"Password or app password\"]", p.password);
  s->set("input[aria-label=\"Incoming (IMAP) server\"]", "127.0.0.1");
  s->set("input[aria-label=\"Outgoing (SMTP) server\"]", "127.0.0.1");
  s->eval("const f = [...document.querySelectorAll('input[aria-label=\"Port\"]')];"
          "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
          "set.call(f[0], '" + std::to_string(p.imap_tls) + "'); f[0].dispatchEvent(new Event('input', {bubbles: true}));"
          "set.call(f[1], '" + std::to_string(p.smtp_tls) + "'); f[1].dispatchEvent(new Event('input', {bubbles: true}));"
          "return true");
  s->click("[data-mail=\"save\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mail=\"probe\"]')", 20s))
      << s->eval("return document.querySelector('.danger')?.innerText ?? ''");
  s->click("[data-mail=\"probe\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mail=\"note\"]')", 30s));
  EXPECT_EQ(s->eval("return document.querySelector('[data-mail=\"note\"]').innerText"), "\"Reading and sending both work.\"");
  s->click("[data-mail=\"check\"]");
  // The list names Dana, with her address under the name.
  const std::string dana_item =
      "[...document.querySelectorAll('.list-item')].find(e => e.querySelector('[data-party-detail]')?.textContent === "
      "'dana@example.test')";
  EXPECT_TRUE(s->wait_for(dana_item + "?.querySelector('.list-title').textContent === 'Dana Window'", 30s))
      << s->eval("return document.body.innerText");
  s->screenshot("mail-window-email.png");

  // Each person once, under a name that is theirs: look-alike addresses are not Dana, and are shown
  // with what is hidden in them written out.
  const std::string titles = "[...document.querySelectorAll('.list-item .list-title')].map(e => e.textContent)";
  EXPECT_TRUE(s->wait_for(titles + ".includes('dana\u27e8U+200B\u27e9@example.test') && " + titles +
                          ".includes('dana@exam\u27e8U+00AD\u27e9ple.test')"))
      << s->eval("return document.querySelector('.pane-list').innerText");
  EXPECT_EQ(s->eval("return " + titles + ".filter(t => t === 'Dana Window').length"), "1");
  // A sender whose display name is Dana's name and address is named by their own address, also once read and met.
  const std::string odd_item = "[...document.querySelectorAll('.list-item')].find(e => e.innerText.includes('t-1@odd.test'))";
  ASSERT_TRUE(s->wait_for(odd_item));
  s->eval(odd_item + ".click(); return true");
  ASSERT_TRUE(s->wait_for("[...document.querySelectorAll('.bubble')].some(e => e.innerText.includes('invoice here'))"))
      << s->eval("return document.querySelector('.pane-main').innerText");
  auto odd_linked = [&] {
    for (auto& c : s->call("db_list_conversations", Json::object()).value("value", Json::array()))
      if (c.value("contact_label", "") == "t-1@odd.test" && c["customer_id"].is_string()) return true;
    return false;
  };
  ASSERT_TRUE(test::pump_until(odd_linked, 30s)) << "the sender was not met";
  // Email opened again reads the names afresh; Dana named shows the register was read for every row.
  s->click(".rail-item[data-view=\"console\"]");
  s->click(".rail-item[data-view=\"email\"]");
  EXPECT_TRUE(s->wait_for(dana_item + "?.querySelector('.list-title').textContent === 'Dana Window' && " + odd_item +
                          "?.querySelector('.list-title').textContent === 't-1@odd.test' && !" + odd_item +
                          ".querySelector('[data-party-detail]')"))
      << s->eval("return document.querySelector('.pane-list').innerText");
  EXPECT_EQ(s->eval("return " + titles + ".filter(t => t.includes('<')).length"), "0");
  s->eval(odd_item + ".click(); return true");
  EXPECT_TRUE(s->wait_for("document.querySelector('.pane-head .list-title')?.textContent === 't-1@odd.test'"));
  s->screenshot("mail-window-lookalikes.png");
  // Records lists Dana once, and the sender under their address.
  s->click(".rail-item[data-view=\"records\"]");
  const std::string names = "[...document.querySelectorAll('.view table tr')].map(e => e.innerText)";
  EXPECT_TRUE(s->wait_for(names + ".some(t => t.includes('t-1@odd.test'))"))
      << s->eval("return document.querySelector('.view').innerText");
  EXPECT_EQ(s->eval("return " + names + ".filter(t => t.includes('Dana Window')).length"), "1")
      << s->eval("return document.querySelector('.view').innerText");
  EXPECT_EQ(s->eval("return " + names + ".filter(t => t.includes('<')).length"), "0");
  s->screenshot("mail-window-records.png");
  s->click(".rail-item[data-view=\"email\"]");
  ASSERT_TRUE(s->wait_for(dana_item));

  // Renamed behind the window's back, as an address: the list shows the new
  // name once Email is opened again, and the reply still goes to Dana.
  s->click(".rail-item[data-view=\"console\"]");
  auto renamed = with_db(*s->rt->states.get<DbState>(), [](Sqlite& db) {
    return db.exec("UPDATE customers SET display_name = 'boss@other.example' WHERE id = 'cu-dana'");
  });
  ASSERT_TRUE(renamed.has_value());
  s->click(".rail-item[data-view=\"email\"]");
  EXPECT_TRUE(s->wait_for(dana_item + "?.querySelector('.list-title').textContent === 'boss@other.example'"))
      << s->eval("return document.querySelector('.pane-list').innerText");

  // A reply written in Email goes to Approvals; approved, its hold runs out
  // and the message is delivered, filed and audited.
  size_t delivered = p.delivered().size();
  s->eval("window.__korvaneTest.setHoldMs(2000); return true");
  s->eval(dana_item + ".click(); return true");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mail=\"propose\"]')"));
  EXPECT_EQ(s->eval("return document.querySelector('.pane-head .list-title').textContent + ' / ' + "
                    "document.querySelector('.pane-head [data-party-detail]').textContent"),
            "\"boss@other.example / dana@example.test\"");
  // Her own mail is there; a mail under the operator's own address written to her is not shown as the operator's words.
  EXPECT_TRUE(s->wait_for("[...document.querySelectorAll('.bubble')].some(e => e.innerText.includes('open on Saturday'))"))
      << s->eval("return document.querySelector('.pane-main').innerText");
  EXPECT_EQ(s->eval("return [...document.querySelectorAll('.bubble')].some(e => e.innerText.includes('door code'))"), "false");
  s->screenshot("mail-window-renamed.png");
  s->set(".pane-foot input", "Re: window-dana");
  s->set(".pane-foot textarea", "Yes, from nine to five.");
  s->click("[data-mail=\"propose\"]");
  s->click(".rail-item[data-view=\"console\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-card]')"));
  s->click("[data-card]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-card-detail] [data-act=\"approve\"]')"));
  // The card names the customer and the address, and says where the mail goes.
  EXPECT_TRUE(s->wait_for("document.querySelector('[data-card-detail]').innerText.includes("
                          "'Email reply to boss@other.example <dana@example.test>')"))
      << s->eval("return document.querySelector('[data-card-detail]').innerText");
  EXPECT_TRUE(s->wait_for("document.querySelector('[data-card-detail]').innerText.includes("
                          "'this email goes to dana@example.test.')"))
      << s->eval("return document.querySelector('[data-card-detail]').innerText");
  s->screenshot("mail-window-approval.png");
  s->click("[data-card-detail] [data-act=\"approve\"]");
  ASSERT_TRUE(test::pump_until([&] { return p.delivered().size() > delivered; }, 30s)) << "nothing was delivered";
  EXPECT_NE(p.delivered().back().find("Yes, from nine to five."), std::string::npos);
  EXPECT_EQ(p.delivered_to().back(), std::vector<std::string>{"dana@example.test"});
  const std::string dana_head = p.delivered().back().substr(0, p.delivered().back().find("\r\n\r\n") + 2);
  EXPECT_NE(dana_head.find("\r\nTo: dana@example.test\r\n"), std::string::npos) << dana_head;
  EXPECT_EQ(dana_head.find("boss@other.example"), std::string::npos) << dana_head;
  ASSERT_TRUE(test::pump_until([&] { return s->eval("return await window.__korvaneTest.idle()") == "true"; }, 60s));
  auto log = s->call("db_list_action_log", Json::object());
  EXPECT_NE(json_dump(log).find("mail submitted (23 chars, verified)"), std::string::npos) << json_dump(log);

  // A correspondent the watch has not read: opening the conversation reads it.
  s->click(".rail-item[data-view=\"email\"]");
  ASSERT_TRUE(s->wait_for("[...document.querySelectorAll('.list-item')].some(e => e.innerText.includes('olive7@example.test'))"));
  auto populated = json_dump(s->call("db_list_populated_conversation_ids", Json::object()).value("value", Json::array()));
  std::string olive;
  for (auto& c : s->call("db_list_conversations", Json::object()).value("value", Json::array())) {
    std::string who = c.value("contact_label", "");
    if (olive.empty() && who.starts_with("olive") && populated.find(c.value("id", "")) == std::string::npos) olive = who;
  }
  ASSERT_FALSE(olive.empty()) << "the watch read every test correspondent already: " << populated;
  std::string n = olive.substr(5, 1);
  s->eval("[...document.querySelectorAll('.list-item')].find(e => e.innerText.includes('" + olive + "')).click();"
          "return true");
  EXPECT_TRUE(s->wait_for("[...document.querySelectorAll('.bubble')].some(e => e.innerText.includes('Where is order " + n +
                          "?'))"))
      << s->eval("return document.querySelector('.pane-main').innerText");
  EXPECT_TRUE(s->wait_for("document.querySelector('[data-mail=\"attachments\"]')?.innerText.includes('receipt-" + n +
                          ".pdf')"))
      << s->eval("return document.querySelector('.pane-main').innerText");
  // Read, they are a customer under the name their mail gives, with the address under it.
  EXPECT_TRUE(s->wait_for("[...document.querySelectorAll('.list-item')].some(e => e.querySelector('.list-title')?.textContent === 'Olive " +
                          n + "' && e.innerText.includes('" + olive + "'))"))
      << s->eval("return document.querySelector('.view').innerText");
  s->screenshot("mail-window-opened.png");

  // The reply threads: In-Reply-To and References on the wire, and the
  // replied subject with one "Re: ".
  ASSERT_TRUE(s->wait_for("document.querySelector('.pane-foot input')?.placeholder === 'Re: order " + n + "'"))
      << s->eval("return document.querySelector('.pane-foot input')?.placeholder ?? ''");
  delivered = p.delivered().size();
  s->set(".pane-foot textarea", "It left this morning.");
  s->click("[data-mail=\"propose\"]");
  s->click(".rail-item[data-view=\"console\"]");
  ASSERT_TRUE(s->wait_for("[...document.querySelectorAll('[data-card]')].some(e => e.innerText.includes('" + olive + "'))"));
  s->eval("[...document.querySelectorAll('[data-card]')].find(e => e.innerText.includes('" + olive + "')).click();"
          "return true");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-card-detail] [data-act=\"approve\"]')"));
  s->click("[data-card-detail] [data-act=\"approve\"]");
  ASSERT_TRUE(test::pump_until([&] { return p.delivered().size() > delivered; }, 30s)) << "the reply was not delivered";
  const std::string wire = p.delivered().back();
  const std::string head = wire.substr(0, wire.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("\r\nSubject: Re: order " + n + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nIn-Reply-To: <olive-" + n + "@example.test>\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nReferences: <order-" + n + "@shop.test> <olive-" + n + "@example.test>\r\n"),
            std::string::npos)
      << head;
}
