// Reading one chat from the stand-in WhatsApp page: the right chat among
// similar names, every message kind's one-line form, earlier pages, and the
// deferral while a freshly typed draft waits.
#include <gtest/gtest.h>

#include <optional>

#include "webchat/chat_read.h"
#include "webchat/hold_set.h"
#include "webchat_browser/web_env.h"

namespace korvane {
namespace {
using test::WebEnv;

// Builds a message in the page's own shape: t is in Unix seconds, and id is an object holding the
// serialized id and the fromMe flag. The extra fields are copied in last, so one named type, t or
// id would replace the value set here.
Json msg(const char* type, Json extra, int t, const char* id, bool me = false) {
  Json m{{"type", type}, {"t", t}, {"id", Json{{"_serialized", id}, {"fromMe", me}}}};
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

TEST(ChatRead, MessagesOfTheNamedChat) {
  auto& env = WebEnv::get();
  // The prefix is 4 characters long, so thumb_ok has 12000 characters and thumb_long 12001. The
  // checks below expect the first to come back whole and the second as an empty string, which pins
  // the limit from both sides.
  std::string thumb_ok = "/9j/" + std::string(11996, 'A');
  std::string thumb_long = "/9j/" + std::string(11997, 'A');
  // The emoji takes two UTF-16 units, the 40th and 41st. A plain cut at 40 would leave half of the
  // pair, so the expected quote holds just the 39 letters.
  std::string quote = std::string(39, 'q') + "\U0001F600";  // the emoji straddles unit 40
  Json ann_msgs = Json::array({
      msg("chat", {{"body", "Hello  there"}}, 1700000010, "m1"),
      msg("ptt", {{"duration", 65.4}}, 1700000020, "m2"),
      msg("document", {{"filename", "menu.pdf"}}, 1700000030, "m3"),
      msg("poll_creation", {{"pollName", "Lunch?"}}, 1700000040, "m4"),
      msg("revoked", Json::object(), 1700000050, "m5"),
      msg("chat", {{"body", "Sure"}, {"quotedMsg", Json{{"body", quote}}}}, 1700000060, "m6", true),
      msg("chat", {{"body", "fwd"}, {"isForwarded", true}, {"isEdited", true}, {"star", true}}, 1700000070, "m7"),
      msg("image", {{"body", thumb_ok}, {"caption", " nice "}}, 1700000080, "m8"),
      msg("image", {{"body", thumb_long}}, 1700000090, "m9"),
      Json{{"type", "chat"}, {"body", "no id"}, {"t", 1700000100}},
  });
  // The earlier page is expected in front of the messages already loaded, which moves each of
  // those up by one: m1 is read as msgs[1], m8 as msgs[8].
  Json earlier = Json::array({Json::array({msg("chat", {{"body", "Earlier one"}}, 1700000001, "e1")})});
  // Anna comes first, has the newer time and shares the prefix "Ann". Matching by prefix, by
  // position or by recency would therefore return her message instead.
  Json chats = Json::array({
      Json{{"jid", "1@c.us"}, {"name", "Anna"}, {"t", 1700000200}, {"unread", 0},
           {"msgs", Json::array({msg("chat", {{"body", "Anna's"}}, 1700000200, "x1")})}},
      Json{{"jid", "2@c.us"}, {"name", "Ann"}, {"t", 1700000100}, {"unread", 0}, {"msgs", ann_msgs}},
  });
  env.set_fx("whatsapp", Json{{"chats", chats}, {"earlierPages", earlier}});
  auto r = web_read_chat(*env.st, env.db, "whatsapp", "Ann");
  ASSERT_TRUE(r) << app_error_text(r.error());
  EXPECT_EQ((*r)["logged_in"], true);
  EXPECT_EQ((*r)["contact"], "Ann");
  EXPECT_EQ((*r)["dive_supported"], true);
  std::vector<std::string> texts;
  for (const auto& m : (*r)["messages"]) texts.push_back(m["text"]);
  std::vector<std::string> want = {
      "Earlier one",
      "Hello there",
      "[voice 1:05]",
      "[document: menu.pdf]",
      "[poll: Lunch?]",
      "[deleted]",
      "\u21AA \"" + std::string(39, 'q') + "\" Sure",
      "[forwarded] fwd (edited) \u2605",
      "[image] nice",
      "[image]",
      "no id",
  };
  EXPECT_EQ(texts, want);
  const auto& msgs = (*r)["messages"];
  ASSERT_EQ(msgs.size(), want.size());
  EXPECT_EQ(msgs[8]["thumb"], thumb_ok);
  EXPECT_EQ(msgs[9]["thumb"], "");
  EXPECT_EQ(msgs[6]["dir"], "me");
  EXPECT_EQ(msgs[1]["ts"], 1700000010000LL);
  EXPECT_EQ(msgs[1].begin().key(), "dir");

  // An app without this kind of read still answers successfully, with dive_supported false and an
  // empty message list rather than an error.
  auto other = web_read_chat(*env.st, env.db, "telegram", "Team");
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["dive_supported"], false);
  EXPECT_EQ((*other)["messages"], Json::array());
}

// Two chats of one name: the app's own id picks the one read, and a read
// by name that follows one by id is not steered by the id left in the page.
TEST(ChatRead, NamesakesReadByTheirOwnId) {
  auto& env = WebEnv::get();
  Json chats = Json::array({
      Json{{"jid", "1@c.us"}, {"name", "Ann"}, {"t", 1700000100}, {"unread", 0},
           {"msgs", Json::array({msg("chat", {{"body", "from the first Ann"}}, 1700000100, "f1")})}},
      Json{{"jid", "2@c.us"}, {"name", "Ann"}, {"t", 1700000200}, {"unread", 0},
           {"msgs", Json::array({msg("chat", {{"body", "from the second Ann"}}, 1700000200, "s1")})}},
      Json{{"jid", "3@c.us"}, {"name", "Bob"}, {"t", 1700000300}, {"unread", 0},
           {"msgs", Json::array({msg("chat", {{"body", "from Bob"}}, 1700000300, "b1")})}},
  });
  env.set_fx("whatsapp", Json{{"chats", chats}});
  // The three cases share one page load, because set_fx runs once before the loop. That lets the
  // last case, which passes no id, meet whatever the two reads by id left behind.
  struct Case {
    const char* contact;
    std::optional<std::string> id;
    const char* text;
  } cases[] = {
      {"Ann", "2@c.us", "from the second Ann"},
      {"Ann", "1@c.us", "from the first Ann"},
      {"Bob", std::nullopt, "from Bob"},
  };
  for (const auto& c : cases) {
    auto r = web_read_chat(*env.st, env.db, "whatsapp", c.contact, c.id);
    ASSERT_TRUE(r) << app_error_text(r.error());
    ASSERT_EQ((*r)["messages"].size(), 1u) << json_dump(*r);
    EXPECT_EQ((*r)["messages"][0]["text"], c.text);
  }
}

TEST(ChatRead, YoungHoldDefersWithoutTouchingThePage) {
  auto& env = WebEnv::get();
  ASSERT_TRUE(compose_hold_set(*env.st, env.db, "whatsapp", "Ann"));
  auto r = web_read_chat(*env.st, env.db, "whatsapp", "Ann");
  // Released before the first check of r, since a failing ASSERT returns at once and would leave
  // the hold in the state the other tests share.
  ASSERT_TRUE(compose_hold_release(*env.st, env.db, "whatsapp", "Ann"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["messages"], Json::array());
  EXPECT_EQ((*r)["logged_in"], true);
  std::lock_guard lk(env.db.mu);
  // The database outlives a single test, so rows from earlier deferrals may be counted too; hence
  // at least one, not exactly one. A failed query counts as 0 and fails the check.
  EXPECT_GE(env.db.conn
                ->query_i64("SELECT COUNT(*) FROM action_log WHERE watcher_id = 'web-dive:whatsapp' AND "
                            "classification = 'web_dive_deferred_compose_hold'")
                ->value_or(0),
            1);
}

TEST(ChatRead, UnlinkedAnswersNotLoggedIn) {
  auto& env = WebEnv::get();
  // The timings belong to the shared state. The shorter login wait is undone right after the read,
  // before an ASSERT can leave the test.
  auto saved = env.st->timings.read_login_budget;
  env.st->timings.read_login_budget = std::chrono::milliseconds(1500);
  env.set_fx("whatsapp", Json{{"linked", false}});
  auto r = web_read_chat(*env.st, env.db, "whatsapp", "Ann");
  env.st->timings.read_login_budget = saved;
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["logged_in"], false);
  EXPECT_EQ((*r)["contact"], "");
}

}  // namespace
}  // namespace korvane
