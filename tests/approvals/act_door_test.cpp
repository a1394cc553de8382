// The act door: deriving the approved action from a card's frozen payload,
// and approve → fire end to end through the real start-up and router.
#include "cards/act_door.h"

#include <gtest/gtest.h>

#include "invoke_session.h"
#include "support/invoke.h"

using namespace korvane;
using namespace std::string_literals;

namespace {

// A `payload` of `std::nullopt` stands for a card row with no stored payload, which is a different
// case from text that is not valid JSON.
struct DeriveCase {
  const char* name;
  std::optional<std::string> payload;
  std::string intent;
  std::string want;  // "lane|canon" (canon with its zero bytes), or the refusal's full text
};

// Folds both outcomes into one string, so a single comparison covers success and refusal. Card id
// and title are fixed here, which is why the expected texts can spell out 'c1' and the no-op rows
// can expect the title. The error text has no "err " in front, unlike the replies in the invoke
// tests below.
std::string derive(const DeriveCase& c) {
  auto r = act_door_derive_action("c1", "Pay the Oslo invoice", c.payload, c.intent);
  return r ? r->lane + "|" + r->canon : app_error_text(r.error());
}

// Covers only refusals worded by the door itself. Texts starting with "uia:", "web:" or "mail:"
// come from the canon builders and reach the caller unchanged, so their rows spell them out in
// full.
std::string refusal(const std::string& tail) { return "act: approve refused: card 'c1' " + tail; }

const char kCompose[] = R"({"handler":"compose-draft","handlerPayload":{"app":"wa","contact":"Ann","text":"See you"}})";
// City has an empty value on purpose: a fill must accept it, so the expected text ends in a zero
// byte after "City".
const char kFill[] =
    R"({"handler":"form-fill","handlerPayload":{"appName":"Ledger","title":"Invoice 12","fields":[{"label":"Name","value":"Ann"},{"label":"City","value":""}]}})";

}  // namespace

// Expected texts with zero bytes need the `s` suffix, because a plain literal converted to
// std::string would stop at the first zero and compare only "web-composer|type". One payload can
// serve two intents: clearing the compose card leaves out the draft text, and clearing the form
// keeps "Name" and "City" but drops "Ann" and the empty value.
TEST(ActDoor, DerivesEachArm) {
  const DeriveCase cases[] = {
      {"compose type", kCompose, "type", "web-composer|type\0wa\0Ann\0See you"s},
      {"compose clear", kCompose, "clear", "web-composer|clear\0wa\0Ann"s},
      {"web send", R"({"handler":"web-send","handlerPayload":{"app":"wa","contact":"Ann","text":"Hi"}})", "send",
       "web-send|send\0wa\0Ann\0Hi"s},
      {"mail send",
       R"({"handler":"mail-send","handlerPayload":{"account":"me@x.org","to":"ann@y.org","subject":"Quote","text":"Body"}})",
       "send", "mail-send|mailsend\0me@x.org\0ann@y.org\0Quote\0Body"s},
      {"form fill", kFill, "fill", "uia-fill|fill\0Ledger\0Invoice 12\0Name\0Ann\0City\0"s},
      {"form clear takes the labels", kFill, "clear", "uia-fill|fill-clear\0Ledger\0Invoice 12\0Name\0City"s},
      {"noop fires the title", R"({"handler":"act-noop"})", "fire", "noop|Pay the Oslo invoice"},
      {"blank but non-empty text passes", R"({"handler":"compose-draft","handlerPayload":{"app":"wa","contact":"Ann","text":" "}})",
       "type", "web-composer|type\0wa\0Ann\0 "s},
      {"unknown members are ignored", R"({"handler":"act-noop","handlerPayload":7,"x":[1]})", "fire",
       "noop|Pay the Oslo invoice"},
  };
  for (const auto& c : cases) EXPECT_EQ(derive(c), c.want) << c.name;
}

// Refusals come from two layers. The door checks the intent, the handler and the shape of the
// payload, then the canon builder applies its own rules. Which text comes back shows which layer
// stopped the action.
TEST(ActDoor, RefusesEveryUnclearPayload) {
  // A label of one blank passes the door's non-empty check and is stopped only by the builder; an
  // empty label never gets that far. Both rows are needed to hold that split in place.
  const std::string blank_label =
      "uia: uia-fill canon refused: a frozen field has a blank label. An identity-less field can never be "
      "act-targeted";
  const DeriveCase cases[] = {
      {"unknown intent", kCompose, "delete", "act: approve refused: unknown intent for card 'c1'. No mint arm"},
      {"intent case matters", kCompose, "Type", "act: approve refused: unknown intent for card 'c1'. No mint arm"},
      {"no payload", std::nullopt, "fire",
       refusal("has no payload_json. The mint derives the action from the frozen payload")},
      {"invalid JSON", "{\"handler\":", "fire", refusal("payload_json is not valid JSON")},
      {"JSON null", "null", "fire", refusal("payload field 'handler' is missing or not a string")},
      {"a number", "12", "fire", refusal("payload field 'handler' is missing or not a string")},
      {"an array", R"(["act-noop"])", "fire", refusal("payload field 'handler' is missing or not a string")},
      {"handler not a string", R"({"handler":1})", "fire", refusal("payload field 'handler' is missing or not a string")},
      {"fire on a compose card", kCompose, "fire", refusal("has no mint arm for its stored handler with this intent")},
      {"fill on a noop card", R"({"handler":"act-noop"})", "fill",
       refusal("has no mint arm for its stored handler with this intent")},
      {"send on a compose card", kCompose, "send", refusal("has no mint arm for its stored handler with this intent")},
      {"no handler payload", R"({"handler":"compose-draft"})", "type",
       refusal("compose payload field 'app' is missing, empty, or not a string")},
      {"contact not a string", R"({"handler":"compose-draft","handlerPayload":{"app":"wa","contact":5,"text":"x"}})",
       "type", refusal("compose payload field 'contact' is missing, empty, or not a string")},
      {"empty mail subject",
       R"({"handler":"mail-send","handlerPayload":{"account":"a","to":"b","subject":"","text":"t"}})", "send",
       refusal("compose payload field 'subject' is missing, empty, or not a string")},
      {"zero byte in a mail body",
       R"({"handler":"mail-send","handlerPayload":{"account":"a","to":"b","subject":"s","text":"x\u0000y"}})", "send",
       "mail: refused: send refused: a field carries the reserved separator character; nothing was sent"},
      {"zero byte in a draft",
       R"({"handler":"web-send","handlerPayload":{"app":"wa","contact":"Ann","text":"\u0000"}})", "send",
       "web: compose canon refused: field contains the reserved separator"},
      {"fields not an array", R"({"handler":"form-fill","handlerPayload":{"appName":"L","title":"T","fields":{}}})",
       "fill", refusal("fill payload field 'fields' is missing or not an array")},
      {"empty fields: fill", R"({"handler":"form-fill","handlerPayload":{"appName":"L","title":"T","fields":[]}})",
       "fill", "uia: uia-fill canon refused: empty field set (nothing to fill)"},
      {"empty fields: clear", R"({"handler":"form-fill","handlerPayload":{"appName":"L","title":"T","fields":[]}})",
       "clear", "uia: uia-fill-clear canon refused: empty field set (nothing to clear)"},
      {"clear still needs each value",
       R"({"handler":"form-fill","handlerPayload":{"appName":"L","title":"T","fields":[{"label":"Name"}]}})", "clear",
       refusal("fill payload has a field row without a non-empty string 'label' and a string 'value'")},
      {"empty label",
       R"({"handler":"form-fill","handlerPayload":{"appName":"L","title":"T","fields":[{"label":"","value":"v"}]}})",
       "fill", refusal("fill payload has a field row without a non-empty string 'label' and a string 'value'")},
      {"blank label goes to the builder",
       R"({"handler":"form-fill","handlerPayload":{"appName":"L","title":"T","fields":[{"label":" ","value":"v"}]}})",
       "fill", blank_label},
      {"blank window title",
       R"({"handler":"form-fill","handlerPayload":{"appName":"L","title":" ","fields":[{"label":"N","value":"v"}]}})",
       "fill", "uia: uia-fill canon refused: empty window identity (app_name and title are both required)"},
  };
  for (const auto& c : cases) EXPECT_EQ(derive(c), c.want) << c.name;
}

namespace {

// `payload` goes in as a string member, so its quotes are escaped when the card is dumped and the
// stored payload stays text. The fixed `source_kind` and `source_ref` matter later: joined by a
// colon they give the "mail:m-1" expected in the action log.
std::string save_card(const std::string& id, const std::string& status, const std::string& payload,
                      const std::string& title = "Pay the Oslo invoice") {
  Json card = {{"id", id},          {"kind", "reply"},       {"title", title}, {"source_kind", "mail"},
               {"source_ref", "m-1"}, {"status", status},      {"hash", "h-" + id}, {"ts", 7},
               {"payload_json", payload}};
  return "db_save_card " + json_dump(Json{{"card", card}});
}

// The token is bound to `window`, so a test must hand the same number to `fire` unless it wants
// the mismatch refusal. Both default to 0.
std::string approve(const std::string& id, const std::string& intent, uint32_t window = 0) {
  return "act_approve " + json_dump(Json{{"cardId", id}, {"windowId", window}, {"intent", intent}});
}

// Takes the whole reply of `approve`, not a bare token. In `ok "<64 digits>"`, 69 characters long,
// the first 4 and the closing quote are cut, leaving 69 - 5 = 64. Hex digits need no JSON
// unescaping. If the mint was refused, an empty token is sent, so the expectation on the fire
// shows the failure.
std::string fire(const std::string& id, const std::string& token_reply, uint32_t window = 0) {
  std::string token = token_reply.rfind("ok \"", 0) == 0 ? token_reply.substr(4, token_reply.size() - 5) : "";
  return "act_fire " + json_dump(Json{{"cardId", id}, {"token", token}, {"windowId", window}});
}

const char kNoop[] = R"({"handler":"act-noop"})";
// Carries the "err " of a reply line, so it can be compared directly with what a session call
// returns.
const char kUsed[] = "err action-token: native-action denied: missing or already-used approval token";

// Moves on by one character after a hit, so overlapping matches would count as well; the needle
// used here cannot overlap itself.
int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

// The order of commands is the contract under test: a card must be saved, then approved, before
// `act_approve` will mint a token, and the token must exist before the fire.
TEST(ActDoorInvoke, ApproveThenFireRecordsTheAct) {
  test::TempDataHome home;
  // The batch is written before any token exists, so the fire uses `$prev` to pick up the reply
  // just before it. Putting a command between the mint and the fire would break that link.
  auto r = test::invoke_batch(home.path(), {
                                               save_card("c1", "pending", kNoop),
                                               R"(card_approve {"cardId":"c1"})",
                                               approve("c1", "fire"),
                                               R"(act_fire {"cardId":"c1","token":"$prev","windowId":0})",
                                               R"(db_list_action_log {})",
                                           });
  std::istringstream lines(r.out);
  std::vector<std::string> out;
  for (std::string l; std::getline(lines, l);) out.push_back(l);
  // An assertion that stops the test, because the lines below index `out` up to 4.
  ASSERT_EQ(out.size(), 5u) << r.out << r.err;
  EXPECT_EQ(out[0], "ok null");
  EXPECT_EQ(out[1], "ok null");
  // Three characters for "ok ", two quotes and 64 digits make 69.
  ASSERT_EQ(out[2].size(), 3u + 2 + 64) << out[2];
  // The search starts at index 4, just past the opening quote, so the first character that is not
  // a lowercase hex digit must be the closing quote at index 68.
  EXPECT_EQ(out[2].find_first_not_of("0123456789abcdef", 4), out[2].size() - 1) << out[2];
  EXPECT_EQ(out[3], R"(ok {"ok":true,"lane":"noop"})");
  auto log = json_parse(out[4].substr(3));
  ASSERT_TRUE(log && log->is_array()) << out[4];
  std::vector<Json> acts;
  // Proposing and approving the card may leave rows of their own in the log. They are skipped so
  // that the count below concerns acts alone.
  for (const auto& row : *log)
    if (row["classification"] != "card_proposed" && row["classification"] != "card_approved") acts.push_back(row);
  ASSERT_EQ(acts.size(), 1u) << out[4];
  const Json& row = acts[0];
  EXPECT_EQ(row["watcher_id"], "mail:m-1");
  EXPECT_EQ(row["classification"], "act_fired_noop");
  EXPECT_EQ(row["action_text"], "Pay the Oslo invoice");
  EXPECT_EQ(row["card_id"], "c1");
  EXPECT_TRUE(row["took_ms"].is_null());
  // The timestamp is read back from the stored row, so the check also proves that the announcement
  // and the row carry the same `ts`. The match is on text, which makes the order of the members
  // part of the expectation.
  const std::string announced = R"([event] ledger-appended {"watcher_id":"mail:m-1","classification":"act_fired_noop","card_id":"c1","ts":)" +
                                std::to_string(row["ts"].get<int64_t>()) + "}";
  EXPECT_NE(r.err.find(announced), std::string::npos) << r.err;
}

// One session runs throughout, because a token minted by one call has to be known to the next.
// Each step relies on the state left by the one before, so the blocks cannot be reordered freely.
TEST(ActDoorInvoke, TokenUseAcrossPauseWindowAndRejection) {
  test::TempDataHome home;
  test::InvokeSession s(home.path(), home.path() / "stderr.txt");
  ASSERT_EQ(s.call(save_card("c1", "pending", kNoop)), "ok null");
  ASSERT_EQ(s.call(R"(card_approve {"cardId":"c1"})"), "ok null");

  // Paused: refused without spending the token; after resuming it still fires.
  std::string token = s.call(approve("c1", "fire"));
  EXPECT_EQ(s.call("pause_all {}"), "ok null");
  EXPECT_EQ(s.call(fire("c1", token)), "err act: paused (panic-stop). The act door is closed");
  EXPECT_EQ(s.call("resume_all {}"), "ok null");
  EXPECT_EQ(s.call(fire("c1", token)), R"(ok {"ok":true,"lane":"noop"})");
  // The same token for the third time: the paused attempt left it alive, and the successful fire
  // is what used it up.
  EXPECT_EQ(s.call(fire("c1", token)), kUsed);

  // Minting is not gated by the panic stop; the card stays approved, so a
  // fresh token fires again.
  EXPECT_EQ(s.call("pause_all {}"), "ok null");
  token = s.call(approve("c1", "fire"));
  EXPECT_EQ(s.call("resume_all {}"), "ok null");
  EXPECT_EQ(s.call(fire("c1", token)), R"(ok {"ok":true,"lane":"noop"})");

  // Another window: refused, and the token is gone.
  token = s.call(approve("c1", "fire", 1));
  // The token was minted for window 1 and is fired for window 0. The retry with the right window
  // then fails too, which shows that a mismatch costs the token.
  EXPECT_EQ(s.call(fire("c1", token, 0)),
            "err action-token: native-action denied: approval token is for a different window");
  EXPECT_EQ(s.call(fire("c1", token, 1)), kUsed);

  // Rejected after the mint (the row deleted and saved again as rejected):
  // the kernel refuses, nothing is logged, the token is spent.
  token = s.call(approve("c1", "fire"));
  ASSERT_EQ(s.call(R"(db_delete_card {"id":"c1"})"), "ok null");
  ASSERT_EQ(s.call(save_card("c1", "rejected", kNoop)), "ok null");
  EXPECT_EQ(s.call(fire("c1", token)),
            "err act: fire refused: card 'c1' is 'rejected', not approved. No act without an approved card");
  EXPECT_EQ(s.call(fire("c1", token)), kUsed);

  // Two fires went through: two act rows, two announcements.
  std::string log = s.call(R"(db_list_action_log {})");
  // Only the two successful fires may leave an act row. The paused, reused, wrong-window and
  // rejected attempts must add nothing, so a count above 2 means a refusal was logged as an act.
  EXPECT_EQ(count(log, R"("classification":"act_fired_noop")"), 2) << log;
  EXPECT_EQ(count(s.err(), R"("classification":"act_fired_noop")"), 2) << s.err();
}

// Two cards set up the cases: p1 stays pending, while d1 is approved but holds a draft, for which
// the "fire" intent has no arm.
TEST(ActDoorInvoke, RefusalsBeforeTheToken) {
  test::TempDataHome home;
  test::InvokeSession s(home.path(), home.path() / "stderr.txt");
  ASSERT_EQ(s.call(save_card("p1", "pending", kNoop)), "ok null");
  ASSERT_EQ(s.call(save_card("d1", "pending", R"({"handler":"compose-draft","handlerPayload":{"app":"wa","contact":"Ann","text":"x"}})")),
            "ok null");
  ASSERT_EQ(s.call(R"(card_approve {"cardId":"d1"})"), "ok null");

  EXPECT_EQ(s.call(approve("nope", "fire")),
            "err act: stale-card approve REFUSED: no card row 'nope'. The approval cannot be honored");
  EXPECT_EQ(s.call(approve("p1", "fire")), "err act: stale-card approve REFUSED: card 'p1' is 'pending', not approved");
  EXPECT_EQ(s.call(approve("d1", "fire")),
            "err act: approve refused: card 'd1' has no mint arm for its stored handler with this intent");

  // A compose card's token cannot be fired by the act door: act_fire derives
  // the no-op action, which this card has none of, and the token stays live.
  std::string token = s.call(approve("d1", "type"));
  // Without this stop, a failed mint would make `fire` send an empty token, and the refusals
  // below, which do not depend on the token, would still match.
  ASSERT_EQ(token.rfind("ok \"", 0), 0u) << token;
  EXPECT_EQ(s.call(fire("d1", token)),
            "err act: approve refused: card 'd1' has no mint arm for its stored handler with this intent");
  // The token belongs to d1 and the card id to no row at all. The answer names the missing row,
  // not a token mismatch, so the row is looked up first.
  EXPECT_EQ(s.call(fire("gone", token)),
            "err act: fire refused: no card row 'gone'. The row is the action's source of record (fail-closed)");
  // Written by hand because `approve` takes an unsigned window and could not pass -1. `rfind` with
  // position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(s.call(R"(act_approve {"cardId":"d1","windowId":-1,"intent":"type"})").rfind("err invalid args `windowId`", 0),
            0u);
}

TEST(ActDoorInvoke, StoreNotOpen) {
  test::TempDataHome home;
  // A directory standing where the database file belongs keeps the store from opening, while the
  // program itself still starts and answers.
  std::filesystem::create_directories(home.data_dir() / "dirurar.db");
  auto r = test::invoke_batch(home.path(), {approve("c1", "fire"), R"(act_fire {"cardId":"c1","token":"t","windowId":0})",
                                            "resume_all {}", R"(act_fire {"cardId":"c1","token":"t","windowId":0})"});
  // Starts paused (the stored stop cannot be read); resuming works for this
  // run but says it could not be saved; then the missing store answers.
  EXPECT_EQ(r.out,
            "err db: db not initialized\nerr act: paused (panic-stop). The act door is closed\nerr db: the panic stop "
            "is off, but it could not be saved, so a restart would bring it back: db not initialized\nerr db: db not "
            "initialized\n");
}
