// Typing, clearing and sending in the stand-in WhatsApp page: every gate of
// the send in its order, whether the approval token was spent, and what the
// page received.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "cards/action_canon.h"
#include "cards/held_sends.h"
#include "kernel/helpers.h"
#include "store/action_log.h"
#include "store/settings.h"
#include "webchat/browser_session.h"
#include "webchat/chat_list.h"
#include "webchat/compose.h"
#include "webchat/hold_set.h"
#include "webchat_browser/web_env.h"

namespace korvane {
namespace {
using test::WebEnv;

// Minting and spending both pass this window number, so a token is not refused here for coming
// from another window.
constexpr uint32_t kWindow = 7;

// Each test gets a fresh kill switch and token store, while env, with its browser, database and
// holds, is shared by the whole run. Tests therefore compare log counts before and after, and
// release the holds they leave.
class Compose : public ::testing::Test {
 public:
  void SetUp() override {
    env.set_fx("whatsapp", fx);
    ASSERT_TRUE(web_link_state(*env.st, env.db, "whatsapp"));  // the browser runs
    // The first set_fx puts the page data in place for a browser that may have to be started; this
    // one reloads the page in a browser known to be running, so the test begins with an empty
    // composer.
    env.set_fx("whatsapp", fx);
  }
  // A token is tied to the card, the lane, the canonical text of the action and the window.
  // Changing one of these between minting and use is how a test gets a token that does not fit.
  std::string mint(const char* lane, const std::string& canon, const std::string& card = "card-1") {
    return action_token_mint(tokens, kWindow, card, lane, canon, "chat:whatsapp").value();
  }
  // Mints a matching token and types at once. An error means typing was refused; a value of false
  // means the call finished but the draft could not be confirmed. The chat id goes to the call
  // alone and is not part of the canonical text.
  Result<bool> type(const std::string& contact, const std::string& text,
                    const std::optional<std::string>& chat = "111@c.us") {
    auto t = mint("web-composer", compose_canon_type("whatsapp", contact, text).value());
    return web_compose_type(ks, env.db, tokens, *env.st, "whatsapp", contact, text, "card-1", t, kWindow, chat);
  }
  // Mints a fresh token on each call, so a test may send twice. It neither types nor saves a row:
  // the composer must already hold the text, and a held-send row named send_id must exist.
  Result<Json> send(const std::string& contact, const std::string& text, const std::string& send_id,
                    const std::optional<std::string>& chat = "111@c.us") {
    auto t = mint("web-send", compose_canon_send("whatsapp", contact, text).value());
    return web_compose_send(ks, env.db, tokens, *env.st, "whatsapp", contact, text, send_id, "card-1", t, kWindow,
                            chat);
  }
  // A held-send row for the message, armed at once.
  void arm(const std::string& id, const std::string& contact, const std::string& text,
           const std::string& chat = "111@c.us") {
    // Arming one second in the past means the hold window has already elapsed when the send looks
    // at the row.
    save_row(id, "web-send", Json{{"app", "whatsapp"}, {"contact", contact}, {"text", text}, {"chatId", chat}},
             now_unix_ms() - 1000);
  }
  void save_row(const std::string& id, const std::string& kind, const Json& payload, int64_t arm_at,
                std::optional<int64_t> flushed = std::nullopt) {
    (void)db_delete_pending_send(env.db, id);  // a re-save would keep the first kind
    // The row counts as created a minute ago, whatever arm_at says. With arm_at in the future it
    // is still held, unless flushed_at is set below.
    PendingSendRow r{id, "label", kind, json_dump(payload), now_unix_ms() - 60000, arm_at, std::nullopt};
    ASSERT_TRUE(db_save_pending_send(env.db, r, now_unix_ms() - 60000));
    if (flushed) {  // the operator's Send now
      std::lock_guard lk(env.db.mu);
      ASSERT_TRUE(env.db.conn->exec("UPDATE pending_sends SET flushed_at = " + std::to_string(*flushed) +
                                    " WHERE id = '" + id + "'"));
    }
  }
  // Fetches the page anew on each call, so after a browser restart it reaches the current session
  // and not a dead one.
  Json page_eval(const std::string& e) { return env.page("whatsapp").evaluate(e).value(); }
  // A failed query gives -1. A check for one more row then fails as well, because it would need 0
  // and gets -1 again.
  int64_t rows(const std::string& classification) {
    std::lock_guard lk(env.db.mu);
    return env.db.conn->query_i64("SELECT COUNT(*) FROM action_log WHERE classification = '" + classification + "'")
        ->value_or(-1);
  }

  WebEnv& env = WebEnv::get();
  Json fx = Json::object();
  KillSwitchState ks;
  ActionTokenStore tokens;
};

TEST_F(Compose, TypeThenClear) {
  int64_t fired = rows("act_fired_web-composer"), cleared = rows("act_cleared_web-composer");
  auto r = type("Ann", "Hi  there \U0001F600\n");
  ASSERT_TRUE(r) << app_error_text(r.error());
  EXPECT_TRUE(*r);
  // The trailing newline is gone, while the doubled blank and the emoji arrive unchanged.
  EXPECT_EQ(page_eval("document.querySelector('footer div').textContent"), "Hi  there \U0001F600");
  EXPECT_EQ(page_eval("window.__fixtureActive().name"), "Ann");  // "Ann", never "Anna"
  EXPECT_TRUE(hold_app_live(*env.st, "whatsapp"));
  EXPECT_EQ(rows("act_fired_web-composer"), fired + 1);
  // Clearing uses the same lane as typing but needs its own token: its canonical text names the
  // app and the contact and has no draft in it.
  auto t = mint("web-composer", compose_canon_clear("whatsapp", "Ann").value());
  auto c = web_compose_clear(ks, env.db, tokens, *env.st, "whatsapp", "Ann", "card-1", t, kWindow, "111@c.us");
  ASSERT_TRUE(c) << app_error_text(c.error());
  EXPECT_TRUE(*c);
  EXPECT_EQ(page_eval("document.querySelector('footer div').textContent"), "");
  EXPECT_FALSE(hold_app_live(*env.st, "whatsapp"));
  EXPECT_EQ(rows("act_cleared_web-composer"), cleared + 1);
}

// After typing, the page's draft model is compared with the composer. A model that disagrees gives
// false, not an error; a page that offers no way to read the model still counts as typed, as there
// is nothing to compare.
TEST_F(Compose, TypingVerifiesTheDraftModel) {
  struct Case {
    const char* name;
    Json fx;
    bool typed;
  } cases[] = {
      {"model follows the composer", Json::object(), true},
      {"model desynced", Json{{"desync", true}}, false},
      {"model without a draft accessor", Json{{"noDraftAccessor", true}}, true},
  };
  for (const auto& c : cases) {
    env.set_fx("whatsapp", c.fx);
    auto r = type("Ann", "Hello");
    ASSERT_TRUE(r) << c.name << ": " << app_error_text(r.error());
    EXPECT_EQ(*r, c.typed) << c.name;
  }
}

TEST_F(Compose, TargetCheckRefusals) {
  // Shared by two cases in which a chat did open but is the wrong one: the page opened another
  // chat, or the id belongs to a chat with a different name.
  const char* identity =
      "web: compose refused: the ACTIVE chat's identity does not exactly match the compose target (post-open "
      "assert). Never type into an unasserted chat";
  // The remaining open failures differ in the quoted verdict: nochat for an unknown id, nomethod
  // when the page cannot open chats, nostore when it has no chat collection. The last two cases
  // need no page fault: one name is empty once its mark, symbol and blank are normalized away, the
  // other lacks an id.
  struct Case {
    const char* name;
    Json fx;
    const char* contact;
    std::optional<std::string> chat;
    const char* text;
  } cases[] = {
      {"no such chat", Json::object(), "Nobody", "404@c.us",
       "web: compose refused: target chat did not verifiably open (last store-open verdict: 'nochat'). Never type "
       "into an unasserted chat"},
      {"no open method", Json{{"noChatOpen", true}}, "Ann", "111@c.us",
       "web: compose refused: target chat did not verifiably open (last store-open verdict: 'nomethod'). Never type "
       "into an unasserted chat"},
      {"opens another chat", Json{{"openWrong", true}}, "Ann", "111@c.us", identity},
      {"the id's chat carries another name", Json::object(), "Ann", "222@c.us", identity},
      {"no collection", Json{{"noCollection", true}}, "Ann", "111@c.us",
       "web: compose refused: target chat did not verifiably open (last store-open verdict: 'nostore'). Never type "
       "into an unasserted chat"},
      {"empty key", Json::object(), "\u200E\u2713 ", "111@c.us",
       "web: compose refused: empty compose target after key normalization"},
      {"no chat id", Json::object(), "Ann", std::nullopt,
       "web: compose refused: the app's own id of this chat is not known, so another chat of the same name could be "
       "taken for it (ambiguous target). Nothing was typed or sent; read the chat list again and re-approve"},
  };
  for (const auto& c : cases) {
    env.set_fx("whatsapp", c.fx);
    auto r = type(c.contact, "Hello", c.chat);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(app_error_text(r.error()), c.text) << c.name;
    // An empty composer shows that the refusal came before any typing, even where a wrong chat had
    // been opened.
    EXPECT_EQ(page_eval("document.querySelector('footer div').textContent"), "") << c.name;
  }
}

// Each row prepares one fault; the send must refuse at its gate, spend the
// token only from the token gate on, and press nothing.
TEST_F(Compose, SendGatesInOrder) {
  const std::string draft = "See you at 5";
  // prepare gets a send that would succeed and breaks one thing: the kill switch, the page, the
  // saved row or an argument in args. error_part is searched for within the error text, so the
  // rest of the wording is free.
  struct Case {
    const char* name;
    std::function<void(Compose&, Json& args)> prepare;
    const char* error_part;  // nullptr: the send goes through
    bool token_spent;
  };
  // Hides the fixture's arm inside this test. It saves row s1 with a payload of the case's
  // choosing, replacing the good row the loop has already stored.
  auto arm = [](Compose& t, const Json& payload) { t.save_row("s1", "web-send", payload, now_unix_ms() - 1000); };
  const Json good{{"app", "whatsapp"}, {"contact", "Ann"}, {"text", draft}, {"chatId", "111@c.us"}};
  // Down to the NUL row the token survives; from the wrong-card row on it is spent, even when the
  // token itself is what was refused. The lengths in the messages come from the planted text: "See
  // you at 6" is 12 characters, "other" is 5. The blocklist entry "ann" stops "Ann", so case is
  // ignored. Two rows arm ten minutes ahead, and the one with flushed_at goes through.
  const Case cases[] = {
      {"panic stop first", [](Compose& t, Json&) { t.ks.paused = true; }, "paused (panic-stop). Send refused", false},
      {"other engine", [](Compose&, Json& a) { a["app"] = "telegram"; }, "no proven target-open path", false},
      {"unknown app", [](Compose&, Json& a) { a["app"] = "WhatsApp"; }, "unknown web app: WhatsApp", false},
      {"empty draft", [](Compose&, Json& a) { a["text"] = "\r\n"; }, "empty draft (nothing to transmit)", false},
      {"blank send id", [](Compose&, Json& a) { a["sendId"] = " \t"; }, "no durable pending-send row id", false},
      {"NUL in the text", [](Compose&, Json& a) { a["text"] = std::string("a\0b", 3); }, "reserved separator",
       false},
      {"token for another card", [](Compose&, Json& a) { a["mintCard"] = "card-2"; },
       "bound to a different approved card", true},
      {"target not found", [](Compose&, Json& a) { a["chatId"] = "404@c.us"; }, "did not verifiably open", true},
      {"the id's chat is named otherwise", [](Compose&, Json& a) { a["contact"] = "Nobody"; },
       "does not exactly match the compose target", true},
      {"composer drifted", [](Compose& t, Json&) { t.page_eval("document.querySelector('footer div').textContent='See you at 6';true"); },
       "composer drift: composer differs, 12 chars", true},
      {"composer emptied", [](Compose& t, Json&) { t.page_eval("document.querySelector('footer div').textContent='';true"); },
       "composer drift: composer empty", true},
      {"draft model desynced", [](Compose& t, Json&) { t.page_eval("window.__fixtureActive().draftMessage={body:'other'};true"); },
       "editor desync, model draft 5 chars", true},
      {"no held-send row", [](Compose&, Json& a) { a["sendId"] = "missing"; },
       "no durable pending-send row for this fire", true},
      {"foreign lane", [&](Compose& t, Json&) { t.save_row("s1", "mail-send", good, now_unix_ms() - 1000); },
       "not a web-send lane row", true},
      {"foreign payload", [&](Compose& t, Json&) { Json p = good; p["text"] = "other"; arm(t, p); },
       "does not describe THIS action", true},
      {"row for a namesake chat", [&](Compose& t, Json&) { Json p = good; p["chatId"] = "112@c.us"; arm(t, p); },
       "does not describe THIS action", true},
      {"hold window open", [&](Compose& t, Json&) { t.save_row("s1", "web-send", good, now_unix_ms() + 600000); },
       "hold window has not elapsed", true},
      {"policy blocks the contact",
       [&](Compose& t, Json&) { ASSERT_TRUE(db_set_setting(t.env.db, "send_policy", R"({"blocklist":["ann"]})")); },
       "on the operator's blocklist", true},
      {"flushed row arms at once",
       [&](Compose& t, Json&) { t.save_row("s1", "web-send", good, now_unix_ms() + 600000, now_unix_ms()); }, nullptr,
       true},
      {"sends", [](Compose&, Json&) {}, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The send policy and row s1 live in the shared database, so what one case stored has to go
    // before the next case starts.
    ASSERT_TRUE(db_delete_setting(env.db, "send_policy"));
    (void)db_delete_pending_send(env.db, "s1");
    // The reload empties the composer and the page's list of sent texts, which is why it comes
    // before typing.
    env.set_fx("whatsapp", Json::object());
    // The panic case leaves the switch on, and typing goes through the same kill switch, so it has
    // to be off again first.
    ks.paused = false;
    auto typed = type("Ann", draft);
    ASSERT_TRUE(typed && *typed);
    arm(*this, good);
    Json a{{"app", "whatsapp"}, {"contact", "Ann"},      {"text", draft},
           {"sendId", "s1"},    {"mintCard", "card-1"}, {"chatId", "111@c.us"}};
    // Runs after typing and arming, so the fault hits a send that is otherwise ready, and before
    // minting, so the token covers the changed arguments.
    c.prepare(*this, a);
    // Built from the changed arguments, so a different contact or text is not stopped at the token
    // but reaches the gate its case is about. Where no canonical text can be made, "x" still
    // yields a token whose survival can be checked.
    std::string canon = compose_canon_send(a["app"].get<std::string>(), a["contact"].get<std::string>(),
                                           a["text"].get<std::string>())
                            .value_or("x");
    // The send below always names card-1, so a mintCard of card-2 is the mismatch that the token
    // gate must catch.
    std::string token = mint("web-send", canon, a["mintCard"]);
    auto r = web_compose_send(ks, env.db, tokens, *env.st, a["app"], a["contact"], a["text"], a["sendId"], "card-1",
                              token, kWindow, a["chatId"].get<std::string>());
    // A spent token is gone from the store's map; a refusal before the token gate must leave it
    // there.
    EXPECT_EQ(tokens.map.count(token) == 0, c.token_spent);
    Json sent = page_eval("window.__fxSent || []");
    if (c.error_part) {
      ASSERT_FALSE(r);
      EXPECT_NE(app_error_text(r.error()).find(c.error_part), std::string::npos) << app_error_text(r.error());
      EXPECT_EQ(sent, Json::array());
      // A refused send keeps the hold, since the draft may still be waiting in the composer. A
      // completed send drops it.
      EXPECT_TRUE(hold_app_live(*env.st, "whatsapp"));
    } else {
      ASSERT_TRUE(r) << app_error_text(r.error());
      EXPECT_EQ(*r, (Json{{"sent", true},
                          {"verified", true},
                          {"detail", "sent: composer emptied and the last outgoing message matches the frozen draft"}}));
      EXPECT_EQ(sent, Json::array({draft}));
      EXPECT_FALSE(hold_app_live(*env.st, "whatsapp"));
    }
    // Cases that sent have no hold any more, and the release is expected to succeed for them too.
    ASSERT_TRUE(compose_hold_release(*env.st, env.db, "whatsapp", "Ann"));
  }
}

TEST_F(Compose, SendOutcomesAfterTheKey) {
  const std::string draft = "On my way";
  struct Case {
    const char* name;
    Json fx;
    Json result;
    // The log class that must gain one row; nullptr means the case checks no log count.
    const char* classification;
  } cases[] = {
      {"page ignores Enter", Json{{"ignoreEnter", true}},
       Json{{"sent", false},
            {"verified", false},
            {"detail", "not sent: the draft still sits in the composer after the dispatch. The submit did not take"}},
       nullptr},
      {"page sends another body", Json{{"sendDifferent", true}},
       Json{{"sent", true},
            {"verified", false},
            {"detail", "composer emptied; the last outgoing Store message does not match the frozen draft"}},
       "act_sent_partial_web-send"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set_fx("whatsapp", c.fx);
    ASSERT_TRUE(type("Ann", draft).value_or(false));
    arm("s2", "Ann", draft);
    int64_t before = c.classification ? rows(c.classification) : 0;
    auto r = send("Ann", draft, "s2");
    ASSERT_TRUE(r) << app_error_text(r.error());
    EXPECT_EQ(*r, c.result);
    if (c.classification) {
      EXPECT_EQ(rows(c.classification), before + 1);
    }
    ASSERT_TRUE(compose_hold_release(*env.st, env.db, "whatsapp", "Ann"));
  }
}

// What the send answers and writes to the action log for each way it ends
// after the key, as the interface's History and cards read them: the
// interface's tests replay these rows around its own executor's rows. The
// file is kept with the interface; a change here fails until it is written
// again with KORVANE_WRITE_FIXTURES=1.
TEST_F(Compose, EveryOutcomeMatchesTheRowsTheInterfaceReads) {
  const std::string draft = "See you at ten.";
  const std::pair<const char*, Json> cases[] = {
      {"verified", Json::object()},
      {"partial", Json{{"sendDifferent", true}}},
      {"not-sent", Json{{"ignoreEnter", true}}},
  };
  Json out = Json::object();
  for (const auto& [name, page] : cases) {
    SCOPED_TRACE(name);
    env.set_fx("whatsapp", page);
    ASSERT_TRUE(type("Ann", draft).value_or(false));
    arm("s5", "Ann", draft);
    // The highest id just before the send marks where its own rows begin, which leaves out those
    // written by typing and by earlier tests. COALESCE gives 0 for an empty log.
    int64_t last = 0;
    {
      std::lock_guard lk(env.db.mu);
      last = env.db.conn->query_i64("SELECT COALESCE(MAX(id), 0) FROM action_log")->value_or(0);
    }
    auto r = send("Ann", draft, "s5");
    ASSERT_TRUE(r) << app_error_text(r.error());
    Json rows = Json::array();
    {
      std::lock_guard lk(env.db.mu);
      // Row ids are left out of the selection on purpose: they depend on the tests run before, and
      // the stored file must come out the same each time.
      auto st = env.db.conn->prepare("SELECT watcher_id, classification, action_text, card_id FROM action_log WHERE id > " +
                                     std::to_string(last) + " ORDER BY id");
      ASSERT_TRUE(st);
      while (st->step().value_or(false))
        rows.push_back(Json{{"watcher_id", st->opt_text(0).value_or("")}, {"classification", st->opt_text(1).value_or("")},
                            {"action_text", st->opt_text(2).value_or("")}, {"card_id", st->opt_text(3).value_or("")}});
    }
    out[name] = Json{{"answer", *r}, {"rows", rows}};
    ASSERT_TRUE(compose_hold_release(*env.st, env.db, "whatsapp", "Ann"));
  }
  const std::string file = std::string(KORVANE_SOURCE_DIR) + "/ui/src/views/history/fixtures/web-send-core.json";
  const std::string text = out.dump(1) + "\n";
  // Binary mode on both sides keeps line ends as they are. In a writing run the file is read back
  // at once and so matches; otherwise a missing file reads as an empty string and fails the
  // comparison.
  if (std::getenv("KORVANE_WRITE_FIXTURES")) std::ofstream(file, std::ios::binary) << text;
  std::ifstream in(file, std::ios::binary);
  std::string kept{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(kept, text) << "the web chat send's rows changed: run with KORVANE_WRITE_FIXTURES=1 and check the interface's tests";
}

// Chats whose names read alike: a reply goes to exactly the chat its card was
// written for, named by the app's own id, or is refused before anything is
// typed. The stand-in page records which chat received each message.
TEST_F(Compose, NamesakeChatsGetOnlyTheirOwnReply) {
  struct Case {
    const char* name;
    const char* older;
    const char* newer;
  } cases[] = {
      {"the same name", "Ann", "Ann"},
      {"a verified badge", "Ann", "Ann \u2713"},
      {"a doubled blank", "Ann Lee", "Ann  Lee"},
  };
  for (const auto& c : cases) {
    // The newer chat is tried first and then the older one, so always taking the first, the last
    // or the most recent match fails for one of them.
    for (const char* target : {"502@c.us", "501@c.us"}) {
      SCOPED_TRACE(std::string(c.name) + " to " + target);
      Json chats = Json::array({
          Json{{"jid", "501@c.us"}, {"name", c.older}, {"t", 1700000100}, {"unread", 0}, {"msgs", Json::array()}},
          Json{{"jid", "502@c.us"}, {"name", c.newer}, {"t", 1700000200}, {"unread", 0}, {"msgs", Json::array()}},
      });
      env.set_fx("whatsapp", Json{{"chats", chats}});
      // Uses the target's own spelling, doubled blank or badge included, so in each pair the id is
      // what tells the two chats apart.
      const std::string contact = std::string(target) == "502@c.us" ? c.newer : c.older;
      const std::string text = std::string("Reply for ") + target;

      // Without the chat's own id nothing is typed, whichever chat is open.
      auto unaddressed = type(contact, text, std::nullopt);
      ASSERT_FALSE(unaddressed);
      EXPECT_NE(app_error_text(unaddressed.error()).find("ambiguous target"), std::string::npos);
      EXPECT_EQ(page_eval("document.querySelector('footer div').textContent"), "");

      auto typed = type(contact, text, std::string(target));
      ASSERT_TRUE(typed) << app_error_text(typed.error());
      ASSERT_TRUE(*typed);
      EXPECT_EQ(page_eval("window.__fixtureActive().id._serialized"), target);
      arm("s5", contact, text, target);
      auto r = send(contact, text, "s5", std::string(target));
      ASSERT_TRUE(r) << app_error_text(r.error());
      EXPECT_EQ((*r)["sent"], true);
      // The whole list is compared: one message, in the target chat, with its own text. A second
      // copy or a message in the other chat would fail here.
      EXPECT_EQ(env.sent(), Json::array({Json{{"jid", target}, {"body", text}}}));
    }
  }
}

// The list names a chat by the rule the checks use: Bob, whose own name is
// empty and whose title is his number, is listed and typed to as "Bob".
TEST_F(Compose, AListedNameReachesItsChat) {
  auto chats = web_data_chats(*env.st, env.db, "whatsapp");
  ASSERT_TRUE(chats) << app_error_text(chats.error());
  auto bob = std::find_if(chats->begin(), chats->end(), [](const DataChat& c) { return c.jid == "333@c.us"; });
  // Has to stop the test, because the lines below dereference bob.
  ASSERT_NE(bob, chats->end());
  EXPECT_EQ(bob->name, "Bob");
  auto typed = type(bob->name, "Hi Bob", bob->jid);
  ASSERT_TRUE(typed) << app_error_text(typed.error());
  EXPECT_TRUE(*typed);
  EXPECT_EQ(page_eval("window.__fixtureActive().id._serialized"), "333@c.us");
  ASSERT_TRUE(compose_hold_release(*env.st, env.db, "whatsapp", "Bob"));
}

// The page sends on Enter and then hangs before the key is acknowledged, and
// the browser is killed in that window: the message left, so the answer and
// the log say it may have, the hold stays, and nothing is sent a second time.
TEST_F(Compose, EnterUnacknowledgedByAKilledBrowserMayHaveLeft) {
  const std::string draft = "Coming at six";
  env.set_fx("whatsapp", Json{{"hangAfterSend", true}});
  ASSERT_TRUE(type("Ann", draft).value_or(false));
  arm("s4", "Ann", draft);
  int64_t before = rows("act_sent_indeterminate_web-send");
  // Read before the send starts, while the session surely still has its browser. The minus sign in
  // the kill call signals the whole process group, so the browser's child processes end as well.
  pid_t pid = env.page("whatsapp").browser->pid();
  std::thread killer([&] {
    // Waits up to 1000 times 20 ms, about 20 seconds, for the fixture to record the message, then
    // kills in any case so the send cannot hang forever. The fixture is asked rather than the
    // page, which no longer answers.
    for (int i = 0; i < 1000 && env.sent().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(-pid, SIGKILL);
  });
  auto r = send("Ann", draft, "s4");
  // Joined before the first ASSERT: leaving the test with a joinable std::thread would terminate
  // the program.
  killer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()),
            "web: send may have left: the Enter key reached the browser but was never acknowledged. Look at the chat "
            "in whatsapp before sending again; nothing is sent again on its own");
  EXPECT_EQ(rows("act_sent_indeterminate_web-send"), before + 1);
  {
    std::lock_guard lk(env.db.mu);
    auto st = env.db.conn->prepare(
        "SELECT action_text FROM action_log WHERE classification = 'act_sent_indeterminate_web-send' ORDER BY id DESC "
        "LIMIT 1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value_or(false));
    // The draft "Coming at six" has 13 characters; the log row gives the length and the doubt, not
    // the text.
    EXPECT_EQ(st->text(0), "send dispatched into whatsapp composer (13 chars, outcome unknown: the message may have left)");
  }
  EXPECT_TRUE(hold_app_live(*env.st, "whatsapp"));
  EXPECT_EQ(env.sent(), Json::array({Json{{"jid", "111@c.us"}, {"body", draft}}}));
  // The next command finds the browser gone and starts a new one.
  env.set_fx("whatsapp", Json::object());
  ASSERT_TRUE(web_link_state(*env.st, env.db, "whatsapp"));
  // set_fx emptied the fixture's list, so anything in it now would be a repeat sent by the new
  // browser.
  EXPECT_EQ(env.sent(), Json::array());
  ASSERT_TRUE(compose_hold_release(*env.st, env.db, "whatsapp", "Ann"));
}

// The browser is killed after the draft was typed and before the send: the
// send finds a new browser whose composer does not hold the approved draft,
// refuses, and nothing is sent or logged as sent; trying again does the same.
TEST_F(Compose, BrowserKilledBetweenTypingAndSendSendsNothing) {
  const std::string draft = "See you at noon";
  ASSERT_TRUE(type("Ann", draft).value_or(false));
  arm("s9", "Ann", draft);
  // Adds up the three classes a dispatched send can be logged under, so a row in any of them
  // changes the sum.
  const int64_t sent_rows = rows("act_sent_web-send") + rows("act_sent_partial_web-send") +
                            rows("act_sent_indeterminate_web-send");
  pid_t pid = env.page("whatsapp").browser->pid();
  ASSERT_EQ(kill(-pid, SIGKILL), 0);
  // Each attempt gets a new token from send, so the second is refused for the empty composer again
  // and not for a spent token.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto r = send("Ann", draft, "s9");
    ASSERT_FALSE(r) << "attempt " << attempt << ": " << json_dump(*r);
    EXPECT_TRUE(app_error_text(r.error()).starts_with("web: send refused: the composer content does not equal the "
                                                      "approved frozen draft (composer drift: composer empty)"))
        << "attempt " << attempt << ": " << app_error_text(r.error());
    EXPECT_EQ(env.sent(), Json::array()) << "attempt " << attempt;
  }
  EXPECT_EQ(rows("act_sent_web-send") + rows("act_sent_partial_web-send") + rows("act_sent_indeterminate_web-send"),
            sent_rows);
  ASSERT_TRUE(compose_hold_release(*env.st, env.db, "whatsapp", "Ann"));
}

TEST_F(Compose, PanicStopBeforeEnterSendsNothing) {
  const std::string draft = "Hold on";
  ASSERT_TRUE(type("Ann", draft).value_or(false));
  arm("s3", "Ann", draft);
  auto token = mint("web-send", compose_canon_send("whatsapp", "Ann", draft).value());
  CdpPage page = env.page("whatsapp");
  // Typing may leave the composer focused. Taking the focus away makes its return a sign that the
  // send has reached the step just before Enter.
  ASSERT_TRUE(page.evaluate("document.activeElement.blur(); true"));
  auto saved = env.st->timings.send_before_enter;
  // Stretches the pause before Enter to three seconds, giving the other thread, which looks about
  // every 10 ms, time to set the stop within it.
  env.st->timings.send_before_enter = std::chrono::seconds(3);
  std::thread stop([&] {
    // Wait until the send has focused the composer, then stop.
    for (int i = 0; i < 400; i++) {
      auto f = page.evaluate("document.activeElement === document.querySelector('footer div')");
      if (f && *f == true) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // By now the send is past its opening gates, so the refusal must come from a later look at the
    // kill switch. The stop is also set if the focus was never seen, which keeps the loop bounded.
    ks.paused = true;
  });
  auto r = web_compose_send(ks, env.db, tokens, *env.st, "whatsapp", "Ann", draft, "s3", "card-1", token, kWindow,
                            std::string("111@c.us"));
  stop.join();
  // Put back before the checks, as the timings are shared with the tests that follow.
  env.st->timings.send_before_enter = saved;
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()), "web: paused (panic-stop). Send refused; nothing was sent");
  EXPECT_EQ(page_eval("window.__fxSent || []"), Json::array());
  ks.paused = false;
  ASSERT_TRUE(compose_hold_release(*env.st, env.db, "whatsapp", "Ann"));
}

}  // namespace
}  // namespace korvane
