// The held-send, draft-origin, conversation and quote commands as the
// interface calls them: through the real start-up and router.
#include <gtest/gtest.h>

#include <regex>

#include "support/invoke.h"

using namespace korvane::test;

namespace {

// A call paired with the reply expected for it. The steps of a test run against the same data home
// in list order, so a step may depend on rows left by the ones before it.
struct Step {
  // Command name, one space, then the arguments as a JSON object; handed to the batch runner
  // unchanged.
  std::string call;  // "NAME JSON"
  std::string want;  // the reply line; "<ms>" stands for any number
};

// Builds a regular expression from the wanted line: "<ms>" becomes a run of digits, and everything
// else stands for itself. For example, "created_ms":<ms>, accepts "created_ms":0, as well as a
// full time stamp.
bool matches(const std::string& want, const std::string& got) {
  std::string re;
  for (size_t i = 0; i < want.size(); ++i) {
    // Near the end of the string fewer than four characters remain; compare then takes the shorter
    // rest and reports a difference, so it never reads past the end.
    if (want.compare(i, 4, "<ms>") == 0) {
      // At least one digit and no sign, so null or a negative number in this place fails the
      // match.
      re += "[0-9]+";
      // The placeholder has four characters: three are skipped here and the loop's own increment
      // takes the fourth.
      i += 3;
    } else if (std::string("\\^$.|?*+()[]{}").find(want[i]) != std::string::npos) {
      // Replies are JSON, full of braces, brackets and backslashes that the expression would
      // otherwise read as operators.
      re += '\\';
      re += want[i];
    } else {
      re += want[i];
    }
  }
  // The whole line has to match; extra text before or after the wanted reply is a failure.
  return std::regex_match(got, std::regex(re));
}

// Sends all steps as one batch to a fresh, temporary data home and compares the replies by
// position. Tests therefore share no rows, while the steps inside a test do.
void run_steps(const std::vector<Step>& steps) {
  TempDataHome home;
  std::vector<std::string> calls;
  for (const auto& s : steps) calls.push_back(s.call);
  auto r = invoke_batch(home.path(), calls);
  // The exit code must be 0 even though many steps expect an "err" reply: a refused command is an
  // answer and doesn't end the batch.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto got = lines_of(r.out);
  // With exactly one line per call, got[i] belongs to steps[i]. A missing or extra line would
  // shift the later comparisons or run past the end, so the helper stops here.
  ASSERT_EQ(got.size(), steps.size()) << r.out << r.err;
  for (size_t i = 0; i < steps.size(); ++i) {
    // A mismatch doesn't stop the loop, so one run shows all the replies that differ.
    EXPECT_TRUE(matches(steps[i].want, got[i]))
        << steps[i].call << "\n  want: " << steps[i].want << "\n  got:  " << got[i];
  }
}

// Deliberately unfinished JSON: it ends in a comma, and each step that uses it adds the remaining
// fields and the closing braces. That lets the steps vary the payload, arm time and flush marker
// of the same row s1.
const std::string kRow = R"({"id":"s1","label":"Mail to Ana","kind":"mail-send","created_ms":0,)";
// The payload is a string that itself contains JSON, hence the escaped quotes. The exec-start
// marker wraps this string once more, which is why its quotes are escaped twice in the steps
// below.
const std::string kPayload = R"("payload_json":"{\"to\":\"ana\"}",)";

// Follows the row s1 from refusal to removal. Saving it again with arm_at 1 is accepted because
// the row exists by then, and the list still shows the first arm_at, 99999999999999, while
// flushed_at and the wrapped payload are taken over. A marker is accepted when the payload inside
// it equals the stored one.
TEST(CardsMessagesCommands, HeldSends) {
  // The pre-flushed step has a far arm_at, so the flush marker is the one thing left to refuse. A
  // keepMax of -1 prunes nothing and replies 0; keepMax 0 then removes s1 and replies 1. Deleting
  // s1 afterwards still replies null, as a missing row is no error.
  run_steps({
      {"db_save_pending_send {\"row\":" + kRow + kPayload + R"("arm_at":0}})",
       "err db: pending-send save refused: the hold window is too short (arm_at must be at least 1500ms from now, "
       "the cancel window is load-bearing; nothing was saved)"},
      {"db_save_pending_send {\"row\":" + kRow + kPayload + R"("arm_at":99999999999999,"flushed_at":1}})",
       "err db: pending-send save refused: a NEW hold cannot arrive pre-flushed. The flush marker is set by "
       "re-saving an EXISTING row (nothing was saved)"},
      {"db_save_pending_send {\"row\":" + kRow + kPayload + R"("arm_at":99999999999999}})", "ok null"},
      {"db_save_pending_send {\"row\":" + kRow +
           R"("arm_at":1,"flushed_at":5,"payload_json":"{\"execStartedAt\":7,\"payloadJson\":\"{\\\"to\\\":\\\"eve\\\"}\"}"}})",
       "err db: pending-send save refused: the exec-start marker must wrap the STORED payload. A marker carrying a "
       "different payload would swap the held send behind the crash fence (nothing was saved)"},
      {"db_save_pending_send {\"row\":" + kRow +
           R"("arm_at":1,"flushed_at":5,"payload_json":"{\"execStartedAt\":7,\"payloadJson\":\"{\\\"to\\\":\\\"ana\\\"}\"}"}})",
       "ok null"},
      {"db_list_pending_sends {}",
       R"(ok [{"id":"s1","label":"Mail to Ana","kind":"mail-send",)"
       R"("payload_json":"{\"execStartedAt\":7,\"payloadJson\":\"{\\\"to\\\":\\\"ana\\\"}\"}",)"
       R"("created_ms":<ms>,"arm_at":99999999999999,"flushed_at":5}])"},
      {R"(db_save_pending_send {"row":"s1"})",
       "err invalid args `row` for command `db_save_pending_send`: invalid type: string \"s1\", expected struct "
       "PendingSendRow"},
      {R"(db_save_pending_send {"row":{"id":"s1"}})",
       "err invalid args `row` for command `db_save_pending_send`: missing field `label`"},
      {R"(db_delete_pending_send {"id":"nope"})", "ok null"},
      {R"(db_prune_pending_sends {"keepMax":-1,"staleBeforeMs":0})", "ok 0"},
      {R"(db_prune_pending_sends {"keepMax":0})",
       "err invalid args `staleBeforeMs` for command `db_prune_pending_sends`: command db_prune_pending_sends "
       "missing required key staleBeforeMs"},
      {R"(db_prune_pending_sends {"keepMax":0,"staleBeforeMs":0})", "ok 1"},
      {R"(db_delete_pending_send {"id":"s1"})", "ok null"},
      {"db_list_pending_sends {}", "ok []"},
  });
}

// A stamp of nothing but white space replies "ok null" like a real one, so the read that follows
// is what proves the earlier text survived, outer blanks included.
TEST(CardsMessagesCommands, DraftOrigins) {
  run_steps({
      {R"(db_get_draft_origin {"conversationId":"c1"})", "ok null"},
      {R"(db_stamp_draft_origin {"conversationId":"c1","draftText":" Hi Ana ","ts":5})", "ok null"},
      {R"(db_stamp_draft_origin {"conversationId":"c1","draftText":" \t\n","ts":6})", "ok null"},
      {R"(db_get_draft_origin {"conversationId":"c1"})", R"(ok " Hi Ana ")"},
      {R"(db_stamp_draft_origin {"conversationId":"c1","draftText":"x","ts":1.5})",
       "err invalid args `ts` for command `db_stamp_draft_origin`: invalid type: floating point `1.5`, expected i64"},
  });
}

TEST(CardsMessagesCommands, ConversationsAndMessages) {
  // Leaves out watcher_id, avatar_text and preview, which the list must show as null. The
  // customer_id is accepted but must come back as null too.
  const std::string conv =
      R"({"id":"c1","source_label":"WhatsApp","contact_label":"Ana","unread_count":2,"status":"open",)"
      R"("last_msg_ms":100,"created_ms":50,"customer_id":"ignored"})";
  // The order carries the checks. The message batch naming "nope" fails, and the empty list after
  // it shows that m1 and m2 were not kept either. Later c1 holds two channel messages and c2 one
  // draft, so they appear in different id lists. Pruning c1 to 1 leaves m2, the newer one; pruning
  // c2 to 0 leaves its draft.
  run_steps({
      {"db_save_conversation {\"conversation\":" + conv + "}", "ok null"},
      {R"(db_upsert_conversations_meta {"rows":[{"id":"c2","watcher_id":"wa","source_label":"WhatsApp",)"
       R"("contact_label":"Bo","avatar_text":"B","unread_count":1,"last_msg_ms":200,"created_ms":10},)"
       R"({"id":"c3","watcher_id":null}]})",
       "err invalid args `rows` for command `db_upsert_conversations_meta`: invalid type: null, expected a string"},
      {R"(db_upsert_conversations_meta {"rows":[{"id":"c2","watcher_id":"wa","source_label":"WhatsApp",)"
       R"("contact_label":"Bo","avatar_text":"B","preview":"Hey","unread_count":1,"last_msg_ms":200,"created_ms":10}]})",
       "ok null"},
      {"db_list_conversations {}",
       R"(ok [{"id":"c2","watcher_id":"wa","source_label":"WhatsApp","contact_label":"Bo","avatar_text":"B",)"
       R"("preview":"Hey","unread_count":1,"status":"open","last_msg_ms":200,"created_ms":10,"avatar_thumb":null,)"
       R"("customer_id":null,"chat_id":null},)"
       R"({"id":"c1","watcher_id":null,"source_label":"WhatsApp","contact_label":"Ana","avatar_text":null,)"
       R"("preview":null,"unread_count":2,"status":"open","last_msg_ms":100,"created_ms":50,"avatar_thumb":null,)"
       R"("customer_id":null,"chat_id":null}])"},
      {R"(db_save_messages {"messages":[{"id":"m1","conversation_id":"c1","direction":"in","text":"a","ts":1},)"
       R"({"id":"m2","conversation_id":"c1","direction":"out","text":"b","ts":2},)"
       R"({"id":"m3","conversation_id":"nope","direction":"in","text":"c","ts":3}]})",
       "err db: sqlite: FOREIGN KEY constraint failed"},
      {R"(db_list_messages {"conversationId":"c1"})", "ok []"},
      {R"(db_save_messages {"messages":[{"id":"m1","conversation_id":"c1","direction":"in","text":"a","ts":1},)"
       R"({"id":"m2","conversation_id":"c1","direction":"out","text":"b","ts":2,"sender_label":"me"},)"
       R"({"id":"d1","conversation_id":"c2","direction":"draft","text":"reply","ts":3}]})",
       "ok null"},
      {R"(db_list_messages {"conversationId":"c1"})",
       R"(ok [{"id":"m1","conversation_id":"c1","direction":"in","text":"a","sender_label":null,)"
       R"("source_capture_id":null,"ts":1,"media_thumb":null},)"
       R"({"id":"m2","conversation_id":"c1","direction":"out","text":"b","sender_label":"me",)"
       R"("source_capture_id":null,"ts":2,"media_thumb":null}])"},
      {"db_list_populated_conversation_ids {}", R"(ok ["c1"])"},
      {"db_list_drafted_conversation_ids {}", R"(ok ["c2"])"},
      {R"(db_prune_conversation {"conversationId":"c1","keep":1})", "ok null"},
      {R"(db_list_messages {"conversationId":"c1"})",
       R"(ok [{"id":"m2","conversation_id":"c1","direction":"out","text":"b","sender_label":"me",)"
       R"("source_capture_id":null,"ts":2,"media_thumb":null}])"},
      {R"(db_prune_conversation {"conversationId":"c2","keep":0})", "ok null"},
      {"db_list_drafted_conversation_ids {}", R"(ok ["c2"])"},
      {R"(db_delete_conversation {"id":"c1"})", "ok null"},
      {R"(db_delete_conversation {"id":"unknown"})", "ok null"},
      {"db_list_populated_conversation_ids {}", "ok []"},
  });
}

TEST(CardsMessagesCommands, Quotes) {
  // Has no amount_canon, which is optional and listed as null.
  const std::string q =
      R"({"card_id":"k1","sheet_id":"s","conversation_id":"c","contact":"Ana","state":"sent","created_ms":7})";
  // 'Paid' is refused because states are compared with their case. The step for k9 uses a valid
  // state, so the missing row is the reason for that refusal. The list at the end shows the one
  // accepted change.
  run_steps({
      {"db_upsert_quote {\"quote\":" + q + "}", "ok null"},
      {R"(db_set_quote_state {"cardId":"k1","newState":"Paid"})",
       "err db: quote state 'Paid' refused. Must be one of sent/accepted/paid"},
      {R"(db_set_quote_state {"cardId":"k9","newState":"paid"})",
       "err db: no quote row for card 'k9'. State not written"},
      {R"(db_set_quote_state {"cardId":"k1","newState":"accepted"})", "ok null"},
      {"db_list_quotes {}",
       R"(ok [{"card_id":"k1","sheet_id":"s","conversation_id":"c","contact":"Ana","amount_canon":null,)"
       R"("state":"accepted","created_ms":7}])"},
      {R"(db_upsert_quote {"quote":5})",
       "err invalid args `quote` for command `db_upsert_quote`: invalid type: integer `5`, expected struct QuoteRow"},
  });
}

}  // namespace
