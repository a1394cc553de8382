// The card lifecycle commands through the real router (korvane-invoke): each
// reply or refusal text, and how many "ledger-appended" events each call
// announces, step by step on one store.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "store/sqlite.h"
#include "support/invoke.h"

namespace korvane::test {
namespace {

struct Call {
  std::string reply;                        // the reply JSON or the refusal text
  std::vector<Json> ledger_appended;        // payloads of the announced entries
};

Call call(const TempDataHome& home, const std::string& name, const std::string& args) {
  InvokeResult r = invoke(home.path(), name, args);
  Call c;
  c.reply = r.out.substr(0, r.out.find('\n'));
  const std::string tag = "[event] ledger-appended ";
  for (size_t at = r.err.find(tag); at != std::string::npos; at = r.err.find(tag, at + 1)) {
    size_t start = at + tag.size();
    auto j = json_parse(r.err.substr(start, r.err.find('\n', start) - start));
    if (j) c.ledger_appended.push_back(*j);
  }
  return c;
}

std::string card(const std::string& id, const std::string& status, const std::string& hash,
                 const std::string& extra = "", const std::string& source = R"("mail","source_ref":"m-1")") {
  return R"({"card":{"id":")" + id + R"(","kind":"reply","title":"Title of )" + id + R"(","source_kind":)" + source +
         R"(,"status":")" + status + R"(","hash":")" + hash + R"(","ts":7)" + extra + "}}";
}

struct Step {
  const char* command;
  std::string args;
  std::string reply;
  // "watcher|classification|card_id" of the one announced entry; "" for none.
  std::string announced;
};

TEST(CardLifecycleInvoke, CommandsRepliesAndAnnouncements) {
  TempDataHome home;
  const std::string c1 = R"({"cardId":"c1"})";
  const std::vector<Step> steps = {
      // Admission of a new pending card, announced once.
      {"db_save_card", card("c1", "pending", "h1", R"(,"badge":"b","payload_json":"{\"handler\":\"act-noop\"}")"),
       "null", "mail:m-1|card_proposed|c1"},
      // Saving it again goes down the generic path: replaced, not announced.
      {"db_save_card", card("c1", "pending", "h1", R"(,"draft":"edited")"), "null", ""},
      {"db_save_card", card("c2", "pending", "h1"),
       "db: admission refused: a pending card with hash 'h1' already exists. Dedup refuses the admission", ""},
      {"db_save_card", card("c9", "approved", "h9"),
       "db: card write refused: status 'approved' is not writable through db_save_card (card 'c9'). Approval goes "
       "through card_approve",
       ""},
      {"card_approve", c1, "null", "ui:card-approve|card_approved|c1"},
      {"card_approve", c1, "null", ""},  // already approved: a no-op
      {"db_save_card", card("c1", "pending", "h1"),
       "db: card write refused: card 'c1' is approved. An approved row is frozen against the generic write path", ""},
      {"db_save_card", card("c1", "rejected", "h1"),
       "db: card write refused: card 'c1' is approved. An approved row is frozen against the generic write path", ""},
      {"card_approve", R"({"cardId":"nope"})", "act: approve transition refused: no card row 'nope'", ""},
      {"db_set_card_status", R"({"id":"c1","status":"approved"})",
       "db: status write refused: 'approved' is not writable through db_set_card_status (card 'c1'). Approval goes "
       "through card_approve",
       ""},
      {"db_set_card_status", R"({"id":"c1","status":"rejected"})",
       "db: status write refused: card 'c1' is approved. A decided card is re-proposed, never mutated", ""},
      {"db_set_card_status", R"({"id":"c1","status":"archived"})",
       "db: status write refused: card 'c1' is approved. A decided card is re-proposed, never mutated", ""},
      {"db_retire_card", R"({"id":"c1"})",
       "db: retire refused: card 'c1' is approved. A decided card is re-proposed, never retired", ""},
      // A second card through snooze, requeue, reject, snooze and retire.
      {"db_save_card", card("c2", "pending", "h2"), "null", "mail:m-1|card_proposed|c2"},
      {"db_set_card_status", R"({"id":"c2","status":"snoozed"})", "null", "ui:card-decide|card_snoozed|c2"},
      {"db_set_card_status", R"({"id":"c2","status":"snoozed"})", "null", ""},
      {"db_set_card_status", R"({"id":"c2","status":"pending"})", "null", ""},  // requeue: never announced
      {"db_set_card_status", R"({"id":"c2","status":"rejected"})", "null", "ui:card-decide|card_rejected|c2"},
      {"card_approve", R"({"cardId":"c2"})",
       "act: approve transition refused: card 'c2' is 'rejected'. A decided card is re-proposed, not re-approved", ""},
      {"db_set_card_status", R"({"id":"c2","status":"snoozed"})", "null", "ui:card-decide|card_snoozed|c2"},
      {"db_retire_card", R"({"id":"c2"})", "null", "system:card-retire|card_retired|c2"},
      {"db_retire_card", R"({"id":"c2"})", "null", ""},  // already rejected: a no-op
      // A status outside the four, written directly, is refused by the kernel afterwards.
      {"db_save_card", card("c3", "pending", "h3"), "null", "mail:m-1|card_proposed|c3"},
      {"db_set_card_status", R"({"id":"c3","status":"archived"})", "null", ""},
      {"card_approve", R"({"cardId":"c3"})",
       "act: approve transition refused: card 'c3' is 'archived'. A decided card is re-proposed, not re-approved", ""},
      {"db_retire_card", R"({"id":"c3"})",
       "act: kernel dispatch refused: card 'c3' has unknown status 'archived'. Refused fail-closed", ""},
      {"db_set_card_status", R"({"id":"c3","status":"snoozed"})",
       "act: kernel dispatch refused: card 'c3' has unknown status 'archived'. Refused fail-closed", ""},
      // Missing cards are no failure for the decide and retire doors.
      {"db_set_card_status", R"({"id":"gone","status":"rejected"})", "null", ""},
      {"db_set_card_status", R"({"id":"gone","status":"archived"})", "null", ""},
      {"db_retire_card", R"({"id":"gone"})", "null", ""},
      // Cards written directly: the welcome card, and a new card that is not pending.
      {"db_save_card", card("welcome", "pending", "hw", "", R"("system","source_ref":"welcome")"), "null", ""},
      {"db_save_card", card("c4", "snoozed", "h4"), "null", ""},
      // The command surface refuses a malformed card before the handler runs.
      {"db_save_card", R"({"card":{"id":"c5","kind":"k","title":"t","source_kind":"s","source_ref":"r","status":"p",)"
                       R"("hash":"h","ts":1.5}})",
       "invalid args `card` for command `db_save_card`: invalid type: floating point `1.5`, expected i64", ""},
      {"db_save_card", "{}", "invalid args `card` for command `db_save_card`: command db_save_card missing required key card",
       ""},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + s.command + " " + s.args);
    Call c = call(home, s.command, s.args);
    EXPECT_EQ(c.reply, s.reply);
    if (s.announced.empty()) {
      EXPECT_TRUE(c.ledger_appended.empty());
      continue;
    }
    ASSERT_EQ(c.ledger_appended.size(), 1u);
    const Json& p = c.ledger_appended[0];
    EXPECT_EQ(p["watcher_id"].get<std::string>() + "|" + p["classification"].get<std::string>() + "|" +
                  p["card_id"].get<std::string>(),
              s.announced);
    EXPECT_EQ(p.size(), 4u);  // watcher_id, classification, card_id, ts
  }

  // The list shows every card, the approved one as approved with its fields kept.
  Call list = call(home, "db_list_cards", "{}");
  auto cards = json_parse(list.reply);
  ASSERT_TRUE(cards && cards->is_array()) << list.reply;
  std::map<std::string, Json> by_id;
  for (const auto& c : *cards) by_id[c["id"].get<std::string>()] = c;
  ASSERT_EQ(by_id.size(), 5u) << list.reply;
  EXPECT_EQ(by_id["c1"]["status"], "approved");
  EXPECT_EQ(by_id["c1"]["draft"], "edited");  // from the re-save before approval
  EXPECT_EQ(by_id["c1"]["payload_json"], nullptr);
  EXPECT_EQ(by_id["c2"]["status"], "rejected");
  EXPECT_EQ(by_id["c3"]["status"], "archived");
  EXPECT_EQ(by_id["welcome"]["status"], "pending");
  EXPECT_EQ(by_id["c4"]["status"], "snoozed");
  EXPECT_EQ(by_id["c1"].size(), 17u);

  // The ledger holds exactly the applied transitions; directly written cards have none.
  std::string err;
  auto db = Sqlite::open((home.data_dir() / "dirurar.db").string(), &err, true);
  ASSERT_TRUE(db) << err;
  auto st = db->prepare(
      "SELECT group_concat(aggregate_id || ':' || stream_version || ':' || kind, ' ') FROM (SELECT * FROM events "
      "ORDER BY sequence)");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0),
            "c1:1:card_proposed c1:2:card_approved c2:1:card_proposed c2:2:card_snoozed c2:3:card_requeued "
            "c2:4:card_rejected c2:5:card_snoozed c2:6:card_retired c3:1:card_proposed");
}

}  // namespace
}  // namespace korvane::test
