// The real window under Xvfb against the stand-in WhatsApp page in a real
// browser: the operator links the app and sees its login code, the watch
// mirrors the chats into Chats with their pictures, reading a chat with a new
// message drafts its reply with the local model onto a card, and that reply,
// edited on the card and approved, is typed and then sent by a second card
// after its hold; Undo in the hold and STOP before Enter send nothing.
#include <gtest/gtest.h>

#include <ctime>

#include "app/ui_assets.h"
#include "window_setup.h"

using namespace korvane;
using namespace std::chrono_literals;

namespace {

Json chat(const std::string& jid, const std::string& name, int64_t t, int unread, const std::string& body) {
  return Json{{"jid", jid}, {"name", name}, {"t", t}, {"unread", unread}, {"pic", "ok"},
              {"msgs", Json::array({Json{{"type", "chat"}, {"body", body}, {"t", t},
                                         {"id", Json{{"_serialized", jid + "-1"}, {"fromMe", false}}}}})}};
}

std::string js(const std::string& s) { return json_dump(Json(s)); }

}  // namespace

TEST(WebChatWindow, OperatorLinksMirrorsAndSendsThroughApprovals) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  // The brief variant of the tiny chat model: its free answers end, so a draft is written.
  test::WebChatWindow w;
  ASSERT_EQ(test::open_webchat_window(w, "tiny-chat-brief.gguf", Json{{"linked", false}}), "");
  auto& fixture = w.fixture;
  auto& web = w.web;
  auto* s = w.shell;

  // Linking shows the app's login code while it is signed out. Only an app
  // whose chats can be read and answered is offered.
  s->click(".rail-item[data-view=\"chats\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-webchat-link=\"whatsapp\"]')"));
  EXPECT_EQ(s->eval("return !!document.querySelector('[data-webchat-app=\"telegram\"]')"), "false");
  s->click("[data-webchat-link=\"whatsapp\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-webchat-code=\"whatsapp\"]')", 90s))
      << s->eval("return document.querySelector('[data-webchat=\"panel\"]').innerText");
  EXPECT_EQ(s->eval("return document.querySelector('[data-webchat-code=\"whatsapp\"]').getAttribute('src').slice(0, 22)"),
            "\"data:image/png;base64,\"");
  EXPECT_EQ(s->eval("return document.querySelector('[data-webchat-code=\"whatsapp\"]').naturalWidth"), "264");
  auto setting = s->call("db_get_setting", Json{{"key", "web_chat_apps"}});
  EXPECT_EQ(setting.value("value", Json()), Json("[{\"app\":\"whatsapp\",\"enabled\":true}]")) << json_dump(setting);
  s->screenshot("webchat-window-login-code.png");

  // The phone scans it: the page is linked, and a check shows it signed in.
  int64_t now = time(nullptr);
  Json chats = Json::array({chat("111@c.us", "Ann", now - 60, 1, "Are you open on Saturday?"),
                            chat("222@c.us", "Anna", now - 120, 0, "Thanks for yesterday!")});
  ASSERT_TRUE(fixture.set_fx(Json{{"chats", chats}}));
  fixture.reload(*web, "whatsapp");
  s->click("[data-webchat-check=\"whatsapp\"]");
  ASSERT_TRUE(s->wait_for("!document.querySelector('[data-webchat-code]') && "
                          "document.querySelector('[data-webchat-app=\"whatsapp\"] .pill.ok')", 60s))
      << s->eval("return document.querySelector('[data-webchat=\"panel\"]').innerText");
  s->click("[data-webchat-open=\"whatsapp\"]");  // a signed-in app opens and answers at its first look
  EXPECT_TRUE(s->wait_for("document.querySelector('[data-webchat=\"note\"]')?.innerText === 'WhatsApp is signed in.'", 60s))
      << s->eval("return document.querySelector('[data-webchat=\"panel\"]').innerText");

  // One pass of the watch mirrors the chats and fills the one without unread messages.
  ASSERT_EQ(s->eval("return await window.__korvaneTest.webChatTick('whatsapp')", 180s), "true");
  ASSERT_TRUE(s->wait_for("['Ann', 'Anna'].every(n => [...document.querySelectorAll('.list-title')]"
                          ".some(e => e.textContent === n))", 60s))
      << s->eval("return document.body.innerText");
  auto log = json_dump(s->call("db_list_action_log", Json::object()));
  EXPECT_NE(log.find("checked=2 changed=0 dived=1 (populate 1) baseline"), std::string::npos) << log;
  auto open_chat = [&](const std::string& name) {
    s->eval("[...document.querySelectorAll('.list-item')].find(e => e.querySelector('.list-title')?.textContent === " +
            js(name) + ").click(); return true");
  };
  // The chats show their pictures, handed over once by the page.
  EXPECT_EQ(s->eval("return document.querySelectorAll('.list-item .avatar img').length"), "2")
      << s->eval("return document.body.innerText");
  open_chat("Anna");
  EXPECT_TRUE(s->wait_for("[...document.querySelectorAll('.bubble')].some(e => e.textContent === 'Thanks for yesterday!')"))
      << s->eval("return document.body.innerText");
  // Filling reads what the operator has already seen in the app: its newest
  // message is theirs, yet no reply is drafted for it.
  EXPECT_EQ(s->eval("return document.querySelector('.pane-foot .textarea').value"), "\"\"");

  // Ann has an unread message, which the pass leaves alone; the chat says so,
  // and that reading it marks it read in the app. The operator reads it: the
  // local model drafts the reply onto a card.
  open_chat("Ann");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-chat=\"dive\"]')"));
  EXPECT_TRUE(s->wait_for("document.querySelector('[data-chat=\"unread\"]')?.innerText.startsWith('1 unread message in WhatsApp.')"))
      << s->eval("return document.body.innerText");
  s->click("[data-chat=\"dive\"]");
  EXPECT_TRUE(s->wait_for("[...document.querySelectorAll('.bubble')].some(e => e.textContent === 'Are you open on Saturday?') && "
                          "document.querySelector('[data-chat=\"note\"]')?.innerText === "
                          "'1 message read. A drafted reply waits in Approvals.'", 180s))
      << s->eval("return document.body.innerText");
  log = json_dump(s->call("db_list_action_log", Json::object()));
  EXPECT_NE(log.find("operator dive +1 message(s)"), std::string::npos) << log;
  s->screenshot("webchat-window-chats.png");

  CdpPage page;
  {
    auto slot = web_session_slot(*web, "whatsapp");
    std::lock_guard<std::mutex> lk(slot->mu);
    ASSERT_TRUE(slot->session);
    page = slot->session->page;
  }
  auto in_page = [&](const std::string& expr) { return page.evaluate(expr).value_or(Json("!unreadable")); };
  auto sent = [&] { return in_page("JSON.stringify(window.__fxSent || [])").get<std::string>(); };
  auto composer = [&] { return in_page("document.querySelector('footer div[contenteditable]').textContent"); };
  auto card_titled = [&](const std::string& head) {
    return "[...document.querySelectorAll('[data-card]')].find(e => e.innerText.startsWith(" + js(head) + "))";
  };
  // Approves the card; with edit, its draft is first replaced on the card.
  auto approve_card = [&](const std::string& head, const char* shot = nullptr, const char* edit = nullptr) {
    ASSERT_TRUE(s->wait_for(card_titled(head), 60s)) << s->eval("return document.body.innerText");
    s->eval(card_titled(head) + ".click(); return true");
    ASSERT_TRUE(s->wait_for("document.querySelector('[data-card-detail] [data-act=\"approve\"]')"));
    if (shot) s->screenshot(shot);
    if (edit) s->set("[data-card-detail] .card-draft-edit", edit);
    s->click("[data-card-detail] [data-act=\"approve\"]");
  };
  // The operator writes a reply to Ann and approves its typing: the draft
  // shows in the app's composer, and its send waits as a card of its own.
  auto reply = [&](const std::string& text, const char* shot = nullptr) {
    s->click(".rail-item[data-view=\"chats\"]");
    ASSERT_TRUE(s->wait_for("document.querySelector('.list-item')"));
    open_chat("Ann");
    ASSERT_TRUE(s->wait_for("document.querySelector('[data-chat=\"propose\"]')"));
    s->set(".pane-foot textarea", text);
    s->click("[data-chat=\"propose\"]");
    s->click(".rail-item[data-view=\"console\"]");
    approve_card("Type a reply to Ann into WhatsApp", shot);
    ASSERT_TRUE(test::pump_until([&] { return composer() == Json(text); }, 60s)) << json_dump(composer());
    ASSERT_TRUE(s->wait_for(card_titled("Send the reply to Ann on WhatsApp"), 60s))
        << s->eval("return document.body.innerText");
  };
  auto idle = [&] {
    return test::pump_until([&] { return s->eval("return await window.__korvaneTest.idle()") == "true"; }, 60s);
  };
  auto count = [](const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
  };

  // The drafted reply waits on its card for the operator to edit: approved
  // with the operator's words, it is typed into Ann's chat and its send waits
  // as a card of its own; approved, the send waits out its hold and the page
  // receives the message.
  // The hold lasts long enough to be seen armed on a slow machine.
  s->eval("window.__korvaneTest.setHoldMs(10000); return true");
  s->click(".rail-item[data-view=\"console\"]");
  ASSERT_TRUE(s->wait_for(card_titled("Type a reply to Ann into WhatsApp"), 60s)) << s->eval("return document.body.innerText");
  s->eval(card_titled("Type a reply to Ann into WhatsApp") + ".click(); return true");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-card-detail] .card-draft-edit')?.value.trim().length > 0"))
      << s->eval("return document.body.innerText");
  approve_card("Type a reply to Ann into WhatsApp", "webchat-window-drafted-card.png", "Yes, from nine to five.");
  ASSERT_TRUE(test::pump_until([&] { return composer() == Json("Yes, from nine to five."); }, 60s)) << json_dump(composer());
  approve_card("Send the reply to Ann on WhatsApp", "webchat-window-send-card.png");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-hold-act=\"undo\"]')"));
  s->screenshot("webchat-window-hold.png");
  ASSERT_TRUE(test::pump_until([&] { return sent() != "[]"; }, 60s)) << "nothing was sent";
  EXPECT_EQ(sent(), "[\"Yes, from nine to five.\"]");
  EXPECT_EQ(fixture.sent(), Json::array({Json{{"jid", "111@c.us"}, {"body", "Yes, from nine to five."}}}));
  ASSERT_TRUE(idle());
  log = json_dump(s->call("db_list_action_log", Json::object()));
  EXPECT_NE(log.find("send dispatched into whatsapp composer (23 chars, verified)"), std::string::npos) << log;
  EXPECT_EQ(count(log, "act_sent_web-send"), 1u) << log;
  EXPECT_EQ(composer(), Json(""));
  s->click(".rail-item[data-view=\"chats\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('.list-item')"));
  open_chat("Ann");
  EXPECT_TRUE(s->wait_for("[...document.querySelectorAll('.bubble-row.out .bubble')].some(e => e.textContent === "
                          "'Yes, from nine to five.')"))
      << s->eval("return document.body.innerText");
  s->screenshot("webchat-window-sent.png");

  // Undo within the hold: the row goes, nothing is sent, and the typed draft is cleared again.
  s->eval("window.__korvaneTest.setHoldMs(60000); return true");
  reply("Undo me, please.");
  approve_card("Send the reply to Ann on WhatsApp");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-hold-act=\"undo\"]')"));
  s->click("[data-hold-act=\"undo\"]");
  ASSERT_TRUE(s->wait_for("!document.querySelector('[data-hold-act=\"undo\"]')"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(s->call("db_list_pending_sends", Json::object()).value("value", Json()), Json::array());
  ASSERT_TRUE(test::pump_until([&] { return composer() == Json(""); }, 60s)) << json_dump(composer());
  EXPECT_EQ(sent(), "[\"Yes, from nine to five.\"]");
  EXPECT_TRUE(test::pump_until(
      [&] {
        log = json_dump(s->call("db_list_action_log", Json::object()));
        return log.find("clear whatsapp composer (undo)") != std::string::npos;
      },
      60s))
      << log;

  // STOP while the send waits before Enter: nothing is sent.
  web->timings.send_before_enter = 15s;  // no command runs now; the next send waits this long before its key
  s->eval("window.__korvaneTest.setHoldMs(2000); return true");
  reply("Stop me before Enter.");
  Json focused = in_page("window.__fxFocus || 0");
  approve_card("Send the reply to Ann on WhatsApp");
  ASSERT_TRUE(test::pump_until([&] { return in_page("window.__fxFocus || 0") != focused; }, 60s))
      << "the send never focused the composer";
  s->click(".stop-btn");
  ASSERT_TRUE(idle());
  ASSERT_TRUE(test::pump_until(
      [&] { return json_dump(s->call("db_list_action_log", Json::object())).find("act_web-send_failed") != std::string::npos; },
      60s));
  log = json_dump(s->call("db_list_action_log", Json::object()));
  EXPECT_NE(log.find("web: paused (panic-stop). Send refused; nothing was sent"), std::string::npos) << log;
  EXPECT_EQ(count(log, "act_sent_web-send"), 1u) << log;
  EXPECT_EQ(sent(), "[\"Yes, from nine to five.\"]");
  EXPECT_EQ(composer(), Json("Stop me before Enter."));
  s->screenshot("webchat-window-stopped.png");
}

// A number nobody knew writes "can I come Tuesday at 3?": reading the chat
// makes them a customer, and the local model's reading of the chat proposes
// the booking as a card; approved, the booking is in the Calendar on the
// Tuesday after the message, tied to them, and they are on Records. (The
// booking variant of the tiny model reads every chat as asking for Tuesday at
// 15:00.)
TEST(WebChatWindow, AStrangerAskingForATimeBecomesACustomerAndABookingCard) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  const int64_t now = time(nullptr);
  test::WebChatWindow w;
  ASSERT_EQ(test::open_webchat_window(w, "tiny-chat-booking.gguf",
                                      Json{{"chats", Json::array({chat("6581112222@c.us", "+65 8111 2222", now - 60, 1,
                                                                       "can I come Tuesday at 3?")})}}),
            "");
  auto* s = w.shell;

  s->click(".rail-item[data-view=\"chats\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-webchat-link=\"whatsapp\"]')"));
  s->click("[data-webchat-link=\"whatsapp\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-webchat-app=\"whatsapp\"] .pill.ok')", 90s))
      << s->eval("return document.querySelector('[data-webchat=\"panel\"]').innerText");
  ASSERT_EQ(s->eval("return await window.__korvaneTest.webChatTick('whatsapp')", 180s), "true");
  // Seen in the list, the number is a customer already.
  Json held;
  ASSERT_TRUE(test::pump_until([&] {
    held = s->call("db_lookup_customer_by_alias", Json{{"kind", "phone"}, {"value", "+6581112222"}});
    return held["value"].is_object();
  }, 60s)) << json_dump(held);
  const std::string customer = held["value"]["id"];
  EXPECT_EQ(held["value"]["display_name"], "+65 8111 2222");

  // The operator reads the chat; its words ask for a time.
  ASSERT_TRUE(s->wait_for("[...document.querySelectorAll('.list-title')].some(e => e.textContent === '+65 8111 2222')", 60s))
      << s->eval("return document.body.innerText");
  s->eval("[...document.querySelectorAll('.list-item')].find(e => e.querySelector('.list-title')?.textContent === "
          "'+65 8111 2222').click(); return true");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-chat=\"dive\"]')"));
  s->click("[data-chat=\"dive\"]");
  ASSERT_TRUE(s->wait_for("[...document.querySelectorAll('.bubble')].some(e => e.textContent === 'can I come Tuesday at 3?')", 180s))
      << s->eval("return document.body.innerText");

  // The Tuesday after the message, as the operator's calendar counts days.
  const std::string tuesday = json_parse(s->eval(
      "const d = new Date(" + std::to_string((now - 60) * 1000) + "); const t = new Date(d.getFullYear(), d.getMonth(), "
      "d.getDate() + (((2 - d.getDay() + 7) % 7) || 7)); "
      "return `${t.getFullYear()}-${String(t.getMonth() + 1).padStart(2, '0')}-${String(t.getDate()).padStart(2, '0')}`"))
                                  ->get<std::string>();
  // The card writes the day and time as the operator's language does ("Tue, …, 3:00 PM"); the booking
  // itself, checked below, is on that Tuesday.
  const std::string title = "Book +65 8111 2222 on Tue";
  const std::string card = "[...document.querySelectorAll('[data-card]')].find(e => e.innerText.startsWith(" + js(title) + "))";
  s->click(".rail-item[data-view=\"console\"]");
  ASSERT_TRUE(s->wait_for(card, 180s)) << s->eval("return document.body.innerText");
  // Proposed, nothing is booked yet.
  EXPECT_EQ(s->call("db_list_bookings_by_customer", Json{{"customerId", customer}})["value"], Json::array());
  s->eval(card + ".click(); return true");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-card-detail] [data-act=\"approve\"]')"));
  EXPECT_TRUE(s->wait_for("document.querySelector('[data-card-detail]').innerText.includes('can I come Tuesday at 3?')"))
      << s->eval("return document.querySelector('[data-card-detail]').innerText");
  s->screenshot("webchat-window-booking-card.png");
  s->click("[data-card-detail] [data-act=\"approve\"]");
  Json hers;
  ASSERT_TRUE(test::pump_until([&] {
    hers = s->call("db_list_bookings_by_customer", Json{{"customerId", customer}});
    return hers["ok"] == true && hers["value"].size() == 1u;
  }, 60s)) << json_dump(hers);
  EXPECT_EQ(hers["value"][0]["status"], "confirmed");
  EXPECT_EQ(hers["value"][0]["date"], tuesday);
  EXPECT_EQ(hers["value"][0]["start_min"], 900);
  EXPECT_EQ(hers["value"][0]["source"], "WhatsApp");

  // In the Calendar on that Tuesday (the week after this one, unless today is Monday).
  s->click(".rail-item[data-view=\"calendar\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('.week [data-day]')"));
  if (s->eval("return !!document.querySelector('[data-day=\"" + tuesday + "\"]')") == "false") {
    s->click("[aria-label=\"Next week\"]");
  }
  EXPECT_TRUE(s->wait_for("document.querySelector('[data-day=\"" + tuesday + "\"] [data-booking]')?.innerText.includes('+65 8111 2222')"))
      << s->eval("return document.querySelector('.view')?.innerText");
  s->screenshot("webchat-window-booking-calendar.png");
  s->click(".rail-item[data-view=\"records\"]");
  EXPECT_TRUE(s->wait_for("document.querySelector('.view')?.innerText.includes('+65 8111 2222')"))
      << s->eval("return document.querySelector('.view')?.innerText");
}

// The shop saves Ann's number as "Ann Lee", so her chat is renamed, and a
// stranger's chat shows the old name "Ann". Ann's conversation stays hers: her
// history, her customer and the replies written in it go to her chat only; the
// stranger is a conversation and a customer of their own, whose reading drafts
// from their own words and whose reply reaches only them. The interface
// starting again ties nothing anew.
TEST(WebChatWindow, ARenamedCustomersChatStaysTheirsWhenAStrangerTakesTheOldName) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  const int64_t now = time(nullptr);
  const std::string ann_jid = "6591112222@c.us";
  const std::string stranger_jid = "6599990000@c.us";
  const std::string secret = "Hi, Ann here. My door code is 4471.";
  test::WebChatWindow w;
  ASSERT_EQ(test::open_webchat_window(w, "tiny-chat-brief.gguf",
                                      Json{{"chats", Json::array({chat(ann_jid, "Ann", now - 600, 0, secret)})}}),
            "");
  auto& fixture = w.fixture;
  auto* s = w.shell;
  auto value_of = [](const Json& r) { return r.value("value", Json()); };
  // The stored conversation of that id, or the one shown under that label; null when none.
  auto conv_where = [&](const char* key, const std::string& value) {
    for (const auto& c : value_of(s->call("db_list_conversations", Json::object())))
      if (c.value(key, Json()) == Json(value)) return c;
    return Json();
  };
  auto texts_of = [&](const std::string& conv) {
    std::string all;
    for (const auto& m : value_of(s->call("db_list_messages", Json{{"conversationId", conv}})))
      all += m.value("text", "") + "\n";
    return all;
  };
  auto customer_of = [&](const std::string& phone) {
    return value_of(s->call("db_lookup_customer_by_alias", Json{{"kind", "phone"}, {"value", phone}}));
  };

  s->click(".rail-item[data-view=\"chats\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-webchat-link=\"whatsapp\"]')"));
  s->click("[data-webchat-link=\"whatsapp\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-webchat-app=\"whatsapp\"] .pill.ok')", 90s))
      << s->eval("return document.querySelector('[data-webchat=\"panel\"]').innerText");
  // The first look fills Ann's conversation and makes her a customer by her number.
  ASSERT_EQ(s->eval("return await window.__korvaneTest.webChatTick('whatsapp')", 180s), "true");
  Json ann;
  ASSERT_TRUE(test::pump_until([&] { return (ann = customer_of("+6591112222")).is_object(); }, 60s));
  const std::string ann_conv = conv_where("contact_label", "Ann").value("id", "");
  ASSERT_FALSE(ann_conv.empty());
  ASSERT_TRUE(test::pump_until([&] { return conv_where("id", ann_conv).value("customer_id", Json()) == ann["id"]; }, 60s));
  EXPECT_NE(texts_of(ann_conv).find("4471"), std::string::npos);

  // Ann's chat now shows "Ann Lee"; a stranger's shows "Ann" and asks for the code.
  ASSERT_TRUE(fixture.set_fx(Json{{"chats", Json::array({chat(ann_jid, "Ann Lee", now - 600, 0, secret),
                                                          chat(stranger_jid, "Ann", now - 60, 1,
                                                               "What is the door code again?")})}}));
  fixture.reload(*w.web, "whatsapp");
  ASSERT_EQ(s->eval("return await window.__korvaneTest.webChatTick('whatsapp')", 180s), "true");
  Json stranger;
  EXPECT_TRUE(test::pump_until([&] { return (stranger = customer_of("+6599990000")).is_object(); }, 60s));
  EXPECT_NE(stranger["id"], ann["id"]);
  // Ann's conversation, with her history, is shown under her new name and still hers.
  Json mine = conv_where("id", ann_conv);
  EXPECT_EQ(mine.value("contact_label", ""), "Ann Lee");
  EXPECT_EQ(mine.value("chat_id", Json()), Json(ann_jid));
  EXPECT_EQ(mine.value("customer_id", Json()), ann["id"]);
  // The stranger showing "Ann" has a conversation and a customer of their own.
  Json theirs = conv_where("contact_label", "Ann");
  ASSERT_TRUE(theirs.is_object());
  const std::string stranger_conv = theirs.value("id", "");
  ASSERT_NE(stranger_conv, ann_conv);
  EXPECT_EQ(theirs.value("chat_id", Json()), Json(stranger_jid));
  ASSERT_TRUE(test::pump_until([&] { return conv_where("id", stranger_conv).value("customer_id", Json()) == stranger["id"]; }, 60s));

  // Once the list shows both chats under their names now (it is read again every few seconds).
  auto open_chat = [&](const std::string& name) {
    s->click(".rail-item[data-view=\"chats\"]");
    ASSERT_TRUE(s->wait_for("['Ann', 'Ann Lee'].every(n => [...document.querySelectorAll('.list-title')].some(e => e.textContent === n))", 60s))
        << s->eval("return document.body.innerText");
    s->eval("[...document.querySelectorAll('.list-item')].find(e => e.querySelector('.list-title')?.textContent === " +
            js(name) + ").click(); return true");
    ASSERT_TRUE(s->wait_for("document.querySelector('[data-chat=\"dive\"]')"));
  };
  auto card_titled = [&](const std::string& head) {
    return "[...document.querySelectorAll('[data-card]')].find(e => e.innerText.startsWith(" + js(head) + "))";
  };
  auto approve_card = [&](const std::string& head) {
    s->click(".rail-item[data-view=\"console\"]");
    ASSERT_TRUE(s->wait_for(card_titled(head), 180s)) << s->eval("return document.body.innerText");
    s->eval(card_titled(head) + ".click(); return true");
    ASSERT_TRUE(s->wait_for("document.querySelector('[data-card-detail] [data-act=\"approve\"]')"));
    s->click("[data-card-detail] [data-act=\"approve\"]");
  };
  s->eval("window.__korvaneTest.setHoldMs(2000); return true");

  // The operator reads the stranger's chat: only the stranger's words are
  // stored there and drafted from, and the reply goes to the stranger only.
  open_chat("Ann");
  s->click("[data-chat=\"dive\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-chat=\"note\"]')?.innerText === "
                          "'1 message read. A drafted reply waits in Approvals.'", 180s))
      << s->eval("return document.body.innerText");
  EXPECT_EQ(texts_of(stranger_conv).find("4471"), std::string::npos) << texts_of(stranger_conv);
  EXPECT_NE(texts_of(stranger_conv).find("What is the door code again?"), std::string::npos);
  EXPECT_EQ(texts_of(ann_conv).find("door code again"), std::string::npos) << texts_of(ann_conv);
  approve_card("Type a reply to Ann into WhatsApp");
  approve_card("Send the reply to Ann on WhatsApp");
  ASSERT_TRUE(test::pump_until([&] { return fixture.sent().size() == 1u; }, 60s)) << json_dump(fixture.sent());
  EXPECT_EQ(fixture.sent()[0].value("jid", ""), stranger_jid) << json_dump(fixture.sent());

  // A reply written in Ann's conversation goes to Ann under her new name.
  open_chat("Ann Lee");
  s->set(".pane-foot textarea", "See you at three, Ann.");
  s->click("[data-chat=\"propose\"]");
  approve_card("Type a reply to Ann Lee into WhatsApp");
  approve_card("Send the reply to Ann Lee on WhatsApp");
  ASSERT_TRUE(test::pump_until([&] { return fixture.sent().size() == 2u; }, 60s)) << json_dump(fixture.sent());
  EXPECT_EQ(fixture.sent()[1], (Json{{"jid", ann_jid}, {"body", "See you at three, Ann."}}));

  // The interface starts again and looks at the list again: every tie stays.
  s->eval("window.__korvaneTest = undefined; location.reload(); return true");
  ASSERT_TRUE(s->wait_for("window.__korvaneTest && document.querySelector('.rail-item')", 60s));
  ASSERT_EQ(s->eval("return await window.__korvaneTest.webChatTick('whatsapp')", 180s), "true");
  EXPECT_TRUE(test::pump_until([&] { return s->eval("return await window.__korvaneTest.idle()") == "true"; }, 60s));
  EXPECT_EQ(conv_where("id", ann_conv).value("customer_id", Json()), ann["id"]);
  EXPECT_EQ(conv_where("id", stranger_conv).value("customer_id", Json()), stranger["id"]);
  EXPECT_EQ(fixture.sent().size(), 2u);
  s->screenshot("webchat-window-renamed.png");
}
