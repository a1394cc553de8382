// Automations in the real program's window under Xvfb, as an operator meets
// them: an example mod copied out of the folder's own guide is listed but does
// nothing until acknowledged; then a matching card brings a proposed tool call
// filled from that card and attributed to the mod, and approving it calls the
// tool on the loopback MCP stand-in (the remote services cannot be reached
// from tests). Changing one byte of the file, disabling the mod and the panic
// stop each stop it again; a step granted to run without a card runs and
// is logged until taken back on Permissions. A mod's own page opens on the rail only once
// acknowledged, shows its blocks, and a tap on its button only proposes.
// Against the stand-in WhatsApp page in a real browser, the guide's
// booking-thanks example types and then sends its message to exactly the
// mirrored chat, and a contact without a chat is blocked, never guessed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/ui_assets.h"
#include "common/json.h"
#include "mcp/oauth_test_server.h"
#include "store/mods.h"
#include "support/shell_driver.h"
#include "support/webchat_fixture.h"
#include "webchat/browser_session.h"

using namespace korvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Json value_of(const Json& env) { return env.value("ok", false) ? env["value"] : Json(); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// One of the guide's "Complete examples", cut out of the README the folder was created with.
std::string guide_example(const std::string& guide, const std::string& id) {
  auto at = guide.find("\"id\": \"" + id + "\"");
  if (at == std::string::npos) return {};
  auto start = guide.rfind("```json\n", at);
  auto end = guide.find("\n```", at);
  if (start == std::string::npos || end == std::string::npos) return {};
  start += 8;
  return guide.substr(start, end - start) + "\n";
}

// The cards the store holds that the mod proposed.
Json mod_cards(test::InProcessShell& s, const std::string& ref = "mod:log-invoices") {
  s.eval("await window.__korvaneTest.modsSettled(); await window.__korvaneTest.idle(); return true");
  Json out = Json::array();
  for (const auto& c : value_of(s.call("db_list_cards", Json::object())))
    if (c.value("source_ref", "") == ref) out.push_back(c);
  return out;
}

bool logged(test::InProcessShell& s, const std::string& watcher, const std::string& classification) {
  for (const auto& r : value_of(s.call("db_list_action_log", Json{{"limit", 200}})))
    if (r.value("watcher_id", "") == watcher && r.value("classification", "") == classification) return true;
  return false;
}

// A card arriving through the one door, as a watcher of the mailbox would propose it.
void card_arrives(test::InProcessShell& s, const std::string& title, const std::string& hash) {
  Json p{{"kind", "decision"},
         {"badge", "Money"},
         {"title", title},
         {"subtitle", "Fresh Farm"},
         {"body", Json::array({"Due on Friday"})},
         {"source", Json{{"kind", "watcher"}, {"ref", "mail:inbox"}}},
         {"hash", hash}};
  s.eval("return window.__korvaneTest.propose(" + json_dump(p) + ").admitted");
}

}  // namespace

TEST(ModsWindow, AGuideExampleActsOnlyOnceAcknowledgedAndStopsWhenChangedDisabledOrHalted) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  if (!std::getenv("KORVANE_TEST_ENV")) GTEST_SKIP() << "needs scripts/test-env.sh (a D-Bus session with gnome-keyring)";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";

  test::OAuthTestServer mcp;
  test::OAuthTestServer::Switches sw;
  sw.speaks_mcp = true;
  mcp.set(sw);

  test::WebChatFixture fixture;
  ASSERT_EQ(fixture.start(), "");
  // The program's own browser state, launched headless (and without the sandbox, which refuses root).
  auto web = web_browser_state_new();
  web->launch.extra_args = {"--headless=new", "--disable-gpu"};
  if (geteuid() == 0) web->launch.extra_args.push_back("--no-sandbox");
  // Left to the process end, like the program's own window.
  auto* s = new test::InProcessShell(true, {}, [web](AppStates& st) { st.manage(web, "WebBrowserState"); });
  ASSERT_TRUE(s->shell) << "no window";
  ASSERT_TRUE(s->page_ready());
  ASSERT_TRUE(s->wait_for("window.__korvaneTest && document.querySelector('.rail-item')"));
  s->shell->present();
  const std::string body_text = "return document.querySelector('.view')?.innerText";

  // The connected service "accounts" of the example, with a pasted token the stand-in accepts.
  Json servers = Json::array({Json{{"id", "accounts"}, {"name", "Accounts"}, {"url", mcp.endpoint()}, {"pasted", true}}});
  ASSERT_TRUE(s->call("db_set_setting", Json{{"key", "mcp_servers"}, {"valueJson", json_dump(servers)}}).value("ok", false));
  ASSERT_TRUE(s->call("mcp_save_token", Json{{"serverId", "accounts"}, {"token", mcp.access_token()}}).value("ok", false));
  s->eval("await window.__korvaneTest.mcpReload(); return true");

  // ---- The example copied from the guide into the folder: listed, not acknowledged.
  auto dir = mods_dir_ensure();
  ASSERT_TRUE(dir) << dir.error().message;
  const std::string example = guide_example(read_file(*dir / "README.md"), "log-invoices");
  ASSERT_FALSE(example.empty()) << "the guide lost its log-invoices example";
  const fs::path file = *dir / "log-invoices.json";
  write_file(file, example);
  write_file(*dir / "broken.json", "{\"id\": \"broken\", \"name\": \"Broken\", \"when\": {}, \"do\": []}");
  s->click(".rail-item[data-view=\"mods\"]");
  s->click(".view button[title=\"Refresh\"]");
  const std::string listed = "document.querySelector('[data-mod=\"log-invoices\"][data-mod-state=\"unacknowledged\"]')";
  ASSERT_TRUE(s->wait_for(listed)) << s->eval(body_text);
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-refused=\"broken\"]')?.innerText.includes('at least one field')")) << s->eval(body_text);
  EXPECT_EQ(s->eval("return document.querySelector('.view').innerText.includes('\"id\"')"), "false") << "no raw JSON on the page";
  card_arrives(*s, "Invoice 17 is overdue", "t-invoice-17");
  EXPECT_TRUE(mod_cards(*s).empty()) << "an unacknowledged mod does nothing";
  s->screenshot("mods-window-listed.png");

  // ---- Acknowledged: a matching card brings the filled proposal, attributed to the mod.
  s->click("[data-mod=\"log-invoices\"] [data-act=\"acknowledge\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mod=\"log-invoices\"][data-mod-state=\"active\"]')")) << s->eval(body_text);
  auto hashes = json_parse(value_of(s->call("db_get_setting", Json{{"key", "mods_acknowledged_hashes"}})).get<std::string>());
  ASSERT_TRUE(hashes && hashes->contains("log-invoices"));
  card_arrives(*s, "Invoice 18 is overdue", "t-invoice-18");
  card_arrives(*s, "A new booking", "t-booking-1");
  Json cards = mod_cards(*s);
  ASSERT_EQ(cards.size(), 1u) << json_dump(cards);
  EXPECT_EQ(cards[0].value("source_kind", ""), "mod");
  EXPECT_NE(cards[0].value("body_json", "").find(R"(Invoice 18 is overdue — Fresh Farm)"), std::string::npos) << json_dump(cards[0]);
  EXPECT_TRUE(logged(*s, "mod:log-invoices", "mod_proposed"));
  EXPECT_TRUE(mcp.tool_calls().empty()) << "nothing runs before the operator approves";

  // ---- Approving it runs the tool on the stand-in, logged under the mod.
  s->click(".rail-item[data-view=\"console\"]");
  const std::string card = "[...document.querySelectorAll('[data-card]')].find(e => e.textContent.includes('append_row'))";
  ASSERT_TRUE(s->wait_for(card, 60s)) << s->eval(body_text);
  s->eval(card + ".click(); return true");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-card-detail] [data-act=\"approve\"]')"));
  s->screenshot("mods-window-card.png");
  s->click("[data-card-detail] [data-act=\"approve\"]");
  ASSERT_TRUE(test::pump_until([&] { return !mcp.tool_calls().empty(); }, 60s)) << "approving did not run the tool";
  EXPECT_EQ(mcp.tool_calls().at(0), R"({"name":"append_row","arguments":{"sheet":"Invoices","text":"Invoice 18 is overdue — Fresh Farm"}})");
  ASSERT_TRUE(test::pump_until([&] { return logged(*s, "mod:log-invoices", "act_mcp"); }, 60s));

  // ---- One byte changed on disk: it stops until acknowledged again.
  std::string changed = example;
  changed.replace(changed.find("Invoices"), 8, "Invoicez");
  write_file(file, changed);
  s->click(".rail-item[data-view=\"mods\"]");
  s->click(".view button[title=\"Refresh\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mod=\"log-invoices\"][data-mod-state=\"changed\"]')")) << s->eval(body_text);
  card_arrives(*s, "Invoice 19 is overdue", "t-invoice-19");
  EXPECT_EQ(mod_cards(*s).size(), 1u) << "a changed file acts only once acknowledged again";

  s->click("[data-mod=\"log-invoices\"] [data-act=\"acknowledge\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mod=\"log-invoices\"][data-mod-state=\"active\"]')"));
  card_arrives(*s, "Invoice 20 is overdue", "t-invoice-20");
  ASSERT_EQ(mod_cards(*s).size(), 2u);

  // ---- Disabled, it stops; enabled, it acts again.
  s->click("[data-mod=\"log-invoices\"] [data-act=\"disable\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mod=\"log-invoices\"][data-mod-state=\"disabled\"]')"));
  card_arrives(*s, "Invoice 21 is overdue", "t-invoice-21");
  EXPECT_EQ(mod_cards(*s).size(), 2u) << "a disabled mod does nothing";
  s->click("[data-mod=\"log-invoices\"] [data-act=\"enable\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mod=\"log-invoices\"][data-mod-state=\"active\"]')"));

  // ---- The panic stop halts it.
  s->click(".stop-btn");
  ASSERT_TRUE(s->wait_for("document.querySelector('.stop-btn.resume')"));
  card_arrives(*s, "Invoice 22 is overdue", "t-invoice-22");
  EXPECT_EQ(mod_cards(*s).size(), 2u) << "the panic stop halts mods";
  s->click(".stop-btn.resume");
  ASSERT_TRUE(s->wait_for("!document.querySelector('.stop-btn.resume')"));
  card_arrives(*s, "Invoice 23 is overdue", "t-invoice-23");
  EXPECT_EQ(mod_cards(*s).size(), 3u);
  EXPECT_EQ(mcp.tool_calls().size(), 1u) << "only the approved card ran the tool";

  // ---- A step granted to run without a card runs at once and is logged; taken back on Permissions, it asks again.
  s->click(".rail-item[data-view=\"mods\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mod=\"log-invoices\"] [data-act=\"grant\"]')")) << s->eval(body_text);
  s->click("[data-mod=\"log-invoices\"] [data-act=\"grant\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mod=\"log-invoices\"] [data-act=\"revoke\"]')"));
  card_arrives(*s, "Invoice 24 is overdue", "t-invoice-24");
  ASSERT_TRUE(test::pump_until([&] { return mcp.tool_calls().size() == 2; }, 60s)) << "the granted step did not run";
  EXPECT_EQ(mcp.tool_calls().at(1), R"({"name":"append_row","arguments":{"sheet":"Invoicez","text":"Invoice 24 is overdue — Fresh Farm"}})");
  EXPECT_EQ(mod_cards(*s).size(), 3u) << "a granted step needs no card";
  EXPECT_TRUE(test::pump_until([&] { return logged(*s, "autofire:log-invoices", "act_mcp"); }, 60s));
  s->click(".rail-item[data-view=\"permissions\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-grant=\"log-invoices:when:0\"] [data-act=\"revoke\"]')")) << s->eval(body_text);
  s->click("[data-grant=\"log-invoices:when:0\"] [data-act=\"revoke\"]");
  ASSERT_TRUE(s->wait_for("!document.querySelector('[data-grant]')"));
  card_arrives(*s, "Invoice 25 is overdue", "t-invoice-25");
  EXPECT_EQ(mod_cards(*s).size(), 4u) << "taken back, the step asks again";
  EXPECT_EQ(mcp.tool_calls().size(), 2u);

  // ---- The STOP button is the same panic stop as the hotkey: it takes back
  // the standing grant and the held send, and after Resume the step asks again.
  s->click(".rail-item[data-view=\"mods\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mod=\"log-invoices\"] [data-act=\"grant\"]')")) << s->eval(body_text);
  s->click("[data-mod=\"log-invoices\"] [data-act=\"grant\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mod=\"log-invoices\"] [data-act=\"revoke\"]')"));
  const auto grants = [&] {
    auto consent = json_parse(value_of(s->call("db_get_setting", Json{{"key", "flow_consent"}})).get<std::string>());
    return consent && consent->contains("autofire") ? (*consent)["autofire"] : Json();
  };
  ASSERT_TRUE(grants().contains("log-invoices")) << json_dump(grants());
  // A reply by mail, approved and held: its hold outlasts the test.
  s->eval("window.__korvaneTest.setHoldMs(600000); return true");
  Json held{{"id", "stop-mail"}, {"kind", "reply"}, {"badge", nullptr}, {"badge_tone", nullptr}, {"time_label", nullptr},
            {"title", "Email reply to Anna"}, {"subtitle", nullptr}, {"body_json", nullptr}, {"draft", nullptr},
            {"labels_json", nullptr}, {"source_kind", "system"}, {"source_ref", "stop-mail"}, {"status", "pending"},
            {"hash", "stop-mail"}, {"ts", static_cast<int64_t>(time(nullptr)) * 1000}, {"archetype", nullptr},
            {"payload_json", json_dump(Json{{"handler", "mail-send"},
                                            {"handlerPayload", Json{{"account", "shop@example.test"}, {"to", "anna@example.test"},
                                                                    {"subject", "Re: Friday"}, {"text", "See you Friday."}}}})}};
  ASSERT_TRUE(s->call("db_save_card", Json{{"card", held}}).value("ok", false));
  s->click(".rail-item[data-view=\"today\"]");
  s->click(".rail-item[data-view=\"console\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-card=\"stop-mail\"]')", 60s)) << s->eval(body_text);
  s->click("[data-card=\"stop-mail\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-card-detail=\"stop-mail\"] [data-act=\"approve\"]')"));
  s->click("[data-card-detail=\"stop-mail\"] [data-act=\"approve\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-hold=\"hold-stop-mail\"]')", 60s)) << "no hold was armed";
  const auto held_rows = [&] {
    s->eval("await window.__korvaneTest.idle(); return true");
    return json_dump(value_of(s->call("db_list_pending_sends", Json::object())));
  };
  ASSERT_NE(held_rows().find("hold-stop-mail"), std::string::npos);

  s->click(".stop-btn");
  ASSERT_TRUE(s->wait_for("document.querySelector('.stop-btn.resume')"));
  EXPECT_TRUE(s->wait_for("!document.querySelector('[data-hold=\"hold-stop-mail\"]')")) << "the held send is still armed";
  EXPECT_TRUE(test::pump_until([&] { return held_rows().find("hold-stop-mail") == std::string::npos; }, 60s)) << held_rows();
  EXPECT_TRUE(test::pump_until([&] { return !grants().contains("log-invoices"); }, 60s)) << json_dump(grants());
  s->screenshot("mods-window-stop-button.png");
  s->click(".stop-btn.resume");
  ASSERT_TRUE(s->wait_for("!document.querySelector('.stop-btn.resume')"));
  card_arrives(*s, "Invoice 26 is overdue", "t-invoice-26");
  EXPECT_EQ(mod_cards(*s).size(), 5u) << "after STOP and Resume the granted step asks again";
  EXPECT_EQ(mcp.tool_calls().size(), 2u) << "the step ran without a card after STOP";

  // ---- A page of its own: on the rail only once acknowledged; a tap proposes, never runs.
  write_file(*dir / "till-tools.json", R"({
  "id": "till-tools",
  "name": "Till tools",
  "surface": {
    "label": "Till tools",
    "panel": [
      { "note": "End-of-day helpers for the till." },
      { "fields": [ { "label": "Sheet", "value": "Takings" } ] },
      { "trigger": { "label": "Log today's takings", "do": [ { "kind": "mcp", "serverId": "accounts", "tool": "append_row", "args": { "sheet": "Takings", "text": "{{today}}" } } ] } }
    ]
  }
})");
  s->click(".rail-item[data-view=\"mods\"]");
  s->click(".view button[title=\"Refresh\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mod=\"till-tools\"][data-mod-state=\"unacknowledged\"]')")) << s->eval(body_text);
  EXPECT_EQ(s->eval("return !!document.querySelector('.rail-item[data-view=\"mod:till-tools\"]')"), "false") << "the page stays closed";
  s->click("[data-mod=\"till-tools\"] [data-act=\"acknowledge\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('.rail-item[data-view=\"mod:till-tools\"]')"));
  s->click(".rail-item[data-view=\"mod:till-tools\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mod-page=\"till-tools\"] [data-trigger]')")) << s->eval(body_text);
  const std::string page = s->eval(body_text);
  EXPECT_NE(page.find("End-of-day helpers for the till."), std::string::npos) << page;
  EXPECT_NE(page.find("Takings"), std::string::npos) << page;
  EXPECT_EQ(page.find("\"surface\""), std::string::npos) << "no raw JSON on the page";
  s->screenshot("mods-window-page.png");
  s->click("[data-mod-page=\"till-tools\"] [data-trigger]");
  ASSERT_TRUE(test::pump_until([&] { return mod_cards(*s, "mod:till-tools").size() == 1; }, 60s));
  EXPECT_NE(mod_cards(*s, "mod:till-tools")[0].value("body_json", "").find("{{today}}"), std::string::npos) << "other placeholders stay as written";
  EXPECT_EQ(mcp.tool_calls().size(), 2u) << "a tap proposes, it never approves";

  // ---- send-text: the WhatsApp page is linked and its chats mirrored.
  const int64_t now = time(nullptr);
  Json ann{{"jid", "111@c.us"}, {"name", "Ann"}, {"t", now - 60}, {"unread", 0}, {"pic", "ok"},
           {"msgs", Json::array({Json{{"type", "chat"}, {"body", "See you Friday"}, {"t", now - 60},
                                      {"id", Json{{"_serialized", "111@c.us-1"}, {"fromMe", false}}}}})}};
  ASSERT_TRUE(fixture.set_fx(Json{{"chats", Json::array({ann})}}));
  ASSERT_TRUE(s->call("db_set_setting", Json{{"key", "web_start_host_whatsapp"}, {"valueJson", fixture.start_host_json("whatsapp")}})
                  .value("ok", false));
  s->click(".rail-item[data-view=\"chats\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-webchat-link=\"whatsapp\"]')")) << s->eval(body_text);
  s->click("[data-webchat-link=\"whatsapp\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-webchat-app=\"whatsapp\"] .pill.ok')", 90s)) << s->eval(body_text);
  ASSERT_EQ(s->eval("return await window.__korvaneTest.webChatTick('whatsapp')", 180s), "true");
  ASSERT_TRUE(test::pump_until(
      [&] { return json_dump(value_of(s->call("db_list_conversations", Json::object()))).find("\"chat_id\":\"111@c.us\"") != std::string::npos; }, 60s));

  write_file(*dir / "booking-thanks.json", guide_example(read_file(*dir / "README.md"), "booking-thanks"));
  s->click(".rail-item[data-view=\"mods\"]");
  s->click(".view button[title=\"Refresh\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mod=\"booking-thanks\"] [data-act=\"acknowledge\"]')")) << s->eval(body_text);
  s->click("[data-mod=\"booking-thanks\"] [data-act=\"acknowledge\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mod=\"booking-thanks\"][data-mod-state=\"active\"]')"));
  s->eval("window.__korvaneTest.setHoldMs(2000); return true");
  auto booking = [&](const std::string& contact, const std::string& hash) {
    Json p{{"kind", "decision"}, {"title", "Friday 7pm, table for two"}, {"subtitle", contact}, {"contact", contact},
           {"archetype", "booking"}, {"source", Json{{"kind", "watcher"}, {"ref", "bk-" + hash}}}, {"hash", hash}};
    s->eval("return window.__korvaneTest.propose(" + json_dump(p) + ").admitted");
  };
  // A contact with no chat in the app: blocked and counted on the page, nothing proposed.
  booking("Zed", "t-booking-zed");
  EXPECT_TRUE(mod_cards(*s, "mod:booking-thanks").empty());
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-note=\"no-conversation\"]')?.innerText.includes('whatsapp · Zed')")) << s->eval(body_text);

  booking("Ann", "t-booking-ann");
  ASSERT_EQ(mod_cards(*s, "mod:booking-thanks").size(), 1u);
  auto approve = [&](const std::string& head) {
    const std::string card = "[...document.querySelectorAll('[data-card]')].find(e => e.innerText.startsWith(" + json_dump(Json(head)) + "))";
    ASSERT_TRUE(s->wait_for(card, 60s)) << s->eval("return document.body.innerText");
    s->eval(card + ".click(); return true");
    ASSERT_TRUE(s->wait_for("document.querySelector('[data-card-detail] [data-act=\"approve\"]')"));
    s->click("[data-card-detail] [data-act=\"approve\"]");
  };
  s->click(".rail-item[data-view=\"console\"]");
  approve("Type a message to Ann into whatsapp");
  approve("Send the reply to Ann on WhatsApp");
  // A message true before the booking is accepted, with nothing of the operator's card in it.
  const std::string text = "Thank you for your booking request! We have received it and will confirm the time with you shortly.";
  ASSERT_TRUE(test::pump_until([&] { return fixture.sent() != Json::array(); }, 60s)) << "nothing was sent";
  EXPECT_EQ(fixture.sent(), Json::array({Json{{"jid", "111@c.us"}, {"body", text}}}));
  EXPECT_TRUE(test::pump_until([&] { return logged(*s, "mod:booking-thanks", "act_web-send"); }, 60s)) << "the send is logged under the mod";
  EXPECT_TRUE(logged(*s, "mod:booking-thanks", "act_web-compose"));

  // ---- An automation written through its card: the top bar says it waits for
  // acknowledgement, through Stop and Resume, and stops saying so once acknowledged.
  const std::string later = R"({"id": "thanks-later", "name": "Thank later", "when": {"archetype": "booking"}, "do": [{"kind": "ask", "prompt": "Suggest a thank-you."}]})";
  Json create{{"kind", "decision"}, {"title", "Add the automation \u201cThank later\u201d?"}, {"source", Json{{"kind", "manual"}, {"ref", "modcreate-thanks-later"}}},
              {"hash", "mod-create:thanks-later:1"}, {"handler", "mod-create"},
              {"handlerPayload", Json{{"fileName", "thanks-later.json"}, {"contents", later}}}};
  ASSERT_EQ(s->eval("return window.__korvaneTest.propose(" + json_dump(create) + ").admitted"), "true");
  s->click(".rail-item[data-view=\"console\"]");
  approve("Add the automation");
  const std::string notice = "document.querySelector('.status-line')?.innerText.includes('thanks-later.json')";
  const std::string waiting_line = "window.__korvaneTest.statusLines().some(l => l.includes('thanks-later.json'))";
  ASSERT_TRUE(s->wait_for(notice)) << s->eval("return document.querySelector('.topbar').innerText");
  s->click(".stop-btn");
  ASSERT_TRUE(s->wait_for("document.querySelector('.stop-btn.resume')"));
  s->click(".stop-btn.resume");
  ASSERT_TRUE(s->wait_for("!document.querySelector('.stop-btn.resume')"));
  s->click(".rail-item[data-view=\"mods\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mod=\"thanks-later\"][data-mod-state=\"unacknowledged\"]')")) << s->eval(body_text);
  EXPECT_EQ(s->eval("return " + waiting_line), "true") << "the line stays until acknowledged";
  s->click("[data-mod=\"thanks-later\"] [data-act=\"acknowledge\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-mod=\"thanks-later\"][data-mod-state=\"active\"]')"));
  ASSERT_TRUE(s->wait_for("!(" + waiting_line + ")")) << s->eval("return window.__korvaneTest.statusLines()");
  s->click(".rail-item[data-view=\"today\"]");
  EXPECT_EQ(s->eval("return !!(" + notice + ")"), "false");
}
