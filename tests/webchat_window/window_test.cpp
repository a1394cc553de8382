// The real window under Xvfb against the stand-in WhatsApp page in a real
// browser: the operator links the app and sees its login code, the watch
// mirrors the chats into Chats with their pictures, reading a chat with a new
// message drafts its reply with the local model onto a card, and that reply,
// edited on the card and approved, is typed and then sent by a second card
// after its hold; Undo in the hold and STOP before Enter send nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>

#include "app/ui_assets.h"
#include "models/chat_server_fixture.h"
#include "support/shell_driver.h"
#include "support/webchat_fixture.h"
#include "webchat/browser_session.h"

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
  const auto model = test::tiny_chat_model().parent_path() / "tiny-chat-brief.gguf";
  ASSERT_TRUE(std::filesystem::exists(model)) << "tiny models missing; run scripts/setup";
  ASSERT_TRUE(test::chat_port_freed()) << test::kChatPortBusy;
  // Other programs on a shared machine must not make the passes stand down for memory.
  setenv("KORVANE_MEM_CAP_PCT", "99", 1);
  test::WebChatFixture fixture;
  ASSERT_EQ(fixture.start(), "");
  ASSERT_TRUE(fixture.set_fx(Json{{"linked", false}}));

  // The program's own browser state, launched headless (and without the
  // sandbox, which refuses root) for the machine the tests run on.
  auto web = web_browser_state_new();
  web->launch.extra_args = {"--headless=new", "--disable-gpu"};
  if (geteuid() == 0) web->launch.extra_args.push_back("--no-sandbox");
  auto* s = new test::InProcessShell(true, {}, [web](AppStates& st) { st.manage(web, "WebBrowserState"); });
  ASSERT_TRUE(s->shell) << "no window";
  // The model goes in before the page runs: the interface starts the local server at once.
  std::error_code ec;
  test::install_tiny_chat_model(s->home.path(), ec, "tiny-chat-brief.gguf");
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(s->page_ready());
  ASSERT_TRUE(s->wait_for("window.__korvaneTest && document.querySelector('.rail-item')"));
  for (const char* app : {"whatsapp", "telegram"}) {
    auto r = s->call("db_set_setting", Json{{"key", std::string("web_start_host_") + app},
                                            {"valueJson", fixture.start_host_json(app)}});
    ASSERT_EQ(r.value("ok", false), true) << json_dump(r);
  }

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
                          ".some(e => e.textContent === n))", 15s))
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
    ASSERT_TRUE(s->wait_for(card_titled(head), 30s)) << s->eval("return document.body.innerText");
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
    ASSERT_TRUE(s->wait_for(card_titled("Send the reply to Ann on WhatsApp"), 30s))
        << s->eval("return document.body.innerText");
  };
  auto idle = [&] {
    return test::pump_until([&] { return s->eval("return await window.__korvaneTest.idle()") == "true"; }, 30s);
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
  s->eval("window.__korvaneTest.setHoldMs(2000); return true");
  s->click(".rail-item[data-view=\"console\"]");
  ASSERT_TRUE(s->wait_for(card_titled("Type a reply to Ann into WhatsApp"), 30s)) << s->eval("return document.body.innerText");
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
      30s))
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
