// The card kernel against a real store: the whole command x status table,
// the ledger's stream versions and immutability, all-or-nothing projections,
// replay, decision rows and the error mapping.
#include "cards/kernel_dispatch.h"

#include <gtest/gtest.h>

#include "card_store.h"

namespace korvane::test {
namespace {

using TE = CardTransitionError;

// Lets a table cell name a command without building it; make supplies the arguments. The order
// must match the names in cmd_name, which are looked up by numeric value, so a value added in the
// middle needs its name at the same place.
enum class Cmd { Propose, Approve, Reject, Snooze, Retire, Requeue, Act };

// Builds each command with fixed arguments. Propose carries the hash h-new, which differs from the
// h-1 that put_card writes, so a refusal on an existing row comes from the id and not from the
// hash.
KernelCommand make(Cmd c, const std::string& id = "c1") {
  switch (c) {
    case Cmd::Propose: return kcmd::Propose{id, "h-new", "mail", "m-1", "New card", R"({"kind":"reply"})"};
    case Cmd::Approve: return kcmd::Approve{id};
    case Cmd::Reject: return kcmd::Reject{id};
    case Cmd::Snooze: return kcmd::Snooze{id};
    case Cmd::Retire: return kcmd::Retire{id};
    case Cmd::Requeue: return kcmd::Requeue{id};
    case Cmd::Act: return kcmd::Act{id, "noop", "Pay invoice"};
  }
  // Reached only for a value outside the enumerators, since each case above returns. Without it
  // control could run off the end of a function that must return a command.
  return kcmd::Approve{id};
}

// Shares an int field with the refusal kinds, so it must differ from each of them.
constexpr int kNone = -1;

// One cell: a command against a card in a status (nullptr: no row). The
// log row reads "watcher|classification|text" ("-" for NULL); the decision
// row "decision|capability|edited|practice"; "" means no row.
struct Cell {
  Cmd cmd;
  const char* status;
  const char* event;  // nullptr: no event
  // kNone together with a null event is a third outcome besides an event and a refusal: the
  // command is accepted but there is nothing to do, as when an approved card is approved again.
  int refusal;        // a CardTransitionError kind, or kNone
  const char* after;  // status afterwards (nullptr: no row)
  const char* log;
  const char* decision;
};

// These texts hold only the first three columns of a log row. The matrix test appends the card id,
// time and repeat count, so kApproveLog is compared as "ui:card-approve|card_approved|card
// approved by the operator|c1|5000|1".
const char* const kApproveLog = "ui:card-approve|card_approved|card approved by the operator";
const char* const kRejectLog = "ui:card-decide|card_rejected|card rejected by the operator";
const char* const kSnoozeLog = "ui:card-decide|card_snoozed|card snoozed by the operator";
const char* const kRetireLog = "system:card-retire|card_retired|the step was refused before an answer arrived";
// The fixture card's payload names handler mail-send and edited true.
const char* const kApprovedDecision = "approved|mail-send|1|0";
// The 0 for practice comes from the fixture's source web:w-9, and the 1 for edited from its
// payload.
const char* const kRejectedDecision = "rejected|mail-send|1|0";

// Seven commands against five statuses and a missing row give 42 cells. The status archived stands
// for one the kernel does not know: most commands refuse it as UnknownStatus, but Propose looks
// only at whether the id is taken and Act only at whether the card is approved. A command whose
// resulting status is already stored writes nothing, except Act, which fires on an approved card
// each time.
const Cell kMatrix[] = {
    // Propose: admission only where no row has the id.
    {Cmd::Propose, nullptr, "card_proposed", kNone, "pending", "mail:m-1|card_proposed|-", ""},
    {Cmd::Propose, "pending", nullptr, TE::CardExists, "pending", "", ""},
    {Cmd::Propose, "snoozed", nullptr, TE::CardExists, "snoozed", "", ""},
    {Cmd::Propose, "rejected", nullptr, TE::CardExists, "rejected", "", ""},
    {Cmd::Propose, "approved", nullptr, TE::CardExists, "approved", "", ""},
    {Cmd::Propose, "archived", nullptr, TE::CardExists, "archived", "", ""},
    // Approve
    {Cmd::Approve, nullptr, nullptr, TE::NoCardRow, nullptr, "", ""},
    {Cmd::Approve, "pending", "card_approved", kNone, "approved", kApproveLog, kApprovedDecision},
    {Cmd::Approve, "snoozed", "card_approved", kNone, "approved", kApproveLog, kApprovedDecision},
    {Cmd::Approve, "rejected", nullptr, TE::DecidedCard, "rejected", "", ""},
    {Cmd::Approve, "approved", nullptr, kNone, "approved", "", ""},
    {Cmd::Approve, "archived", nullptr, TE::UnknownStatus, "archived", "", ""},
    // Reject
    {Cmd::Reject, nullptr, nullptr, TE::NoCardRow, nullptr, "", ""},
    {Cmd::Reject, "pending", "card_rejected", kNone, "rejected", kRejectLog, kRejectedDecision},
    {Cmd::Reject, "snoozed", "card_rejected", kNone, "rejected", kRejectLog, kRejectedDecision},
    {Cmd::Reject, "rejected", nullptr, kNone, "rejected", "", ""},
    {Cmd::Reject, "approved", nullptr, TE::DecidedCard, "approved", "", ""},
    {Cmd::Reject, "archived", nullptr, TE::UnknownStatus, "archived", "", ""},
    // Snooze
    {Cmd::Snooze, nullptr, nullptr, TE::NoCardRow, nullptr, "", ""},
    {Cmd::Snooze, "pending", "card_snoozed", kNone, "snoozed", kSnoozeLog, ""},
    {Cmd::Snooze, "snoozed", nullptr, kNone, "snoozed", "", ""},
    {Cmd::Snooze, "rejected", "card_snoozed", kNone, "snoozed", kSnoozeLog, ""},
    {Cmd::Snooze, "approved", nullptr, TE::DecidedCard, "approved", "", ""},
    {Cmd::Snooze, "archived", nullptr, TE::UnknownStatus, "archived", "", ""},
    // Retire: stored as rejected, no decision row.
    {Cmd::Retire, nullptr, nullptr, TE::NoCardRow, nullptr, "", ""},
    {Cmd::Retire, "pending", "card_retired", kNone, "rejected", kRetireLog, ""},
    {Cmd::Retire, "snoozed", "card_retired", kNone, "rejected", kRetireLog, ""},
    {Cmd::Retire, "rejected", nullptr, kNone, "rejected", "", ""},
    {Cmd::Retire, "approved", nullptr, TE::DecidedCard, "approved", "", ""},
    {Cmd::Retire, "archived", nullptr, TE::UnknownStatus, "archived", "", ""},
    // Requeue: no log row, no decision row.
    {Cmd::Requeue, nullptr, nullptr, TE::NoCardRow, nullptr, "", ""},
    {Cmd::Requeue, "pending", nullptr, kNone, "pending", "", ""},
    {Cmd::Requeue, "snoozed", "card_requeued", kNone, "pending", "", ""},
    {Cmd::Requeue, "rejected", "card_requeued", kNone, "pending", "", ""},
    {Cmd::Requeue, "approved", nullptr, TE::DecidedCard, "approved", "", ""},
    {Cmd::Requeue, "archived", nullptr, TE::UnknownStatus, "archived", "", ""},
    // Act: only an approved card, which stays approved.
    {Cmd::Act, nullptr, nullptr, TE::NoCardRow, nullptr, "", ""},
    {Cmd::Act, "pending", nullptr, TE::NotApproved, "pending", "", ""},
    {Cmd::Act, "snoozed", nullptr, TE::NotApproved, "snoozed", "", ""},
    {Cmd::Act, "rejected", nullptr, TE::NotApproved, "rejected", "", ""},
    {Cmd::Act, "approved", "act_fired", kNone, "approved", "web:w-9|act_fired_noop|Pay invoice", ""},
    {Cmd::Act, "archived", nullptr, TE::NotApproved, "archived", "", ""},
};

const char* cmd_name(Cmd c) {
  static const char* names[] = {"Propose", "Approve", "Reject", "Snooze", "Retire", "Requeue", "Act"};
  return names[static_cast<int>(c)];
}

class KernelTest : public CardStoreTest {
 protected:
  // Joins the whole table into one string, so a surplus row shows up as a mismatch as well as a
  // wrong one. In SQLite a NULL operand makes the entire concatenation NULL and group_concat skips
  // it, so the nullable columns are coalesced to keep their row visible. With no rows group_concat
  // gives NULL, which becomes the empty string.
  std::string log_rows() {
    return text("SELECT group_concat(COALESCE(watcher_id, '-') || '|' || classification || '|' || "
                "COALESCE(action_text, '-') || '|' || card_id || '|' || ts || '|' || repeat_count, ';') FROM "
                "action_log")
        .value_or("");
  }
  // Works like log_rows for the decision table. The archetype column is left out here and is
  // compared in the test of how decision rows are filled.
  std::string decision_rows() {
    return text("SELECT group_concat(decision || '|' || capability || '|' || edited || '|' || practice || '|' || "
                "card_id || '|' || ts, ';') FROM card_decisions")
        .value_or("");
  }
};

TEST_F(KernelTest, EveryCommandAgainstEveryStatus) {
  for (const Cell& c : kMatrix) {
    SCOPED_TRACE(std::string(cmd_name(c.cmd)) + " on " + (c.status ? c.status : "no row"));
    // SetUp opens a new in-memory database in place of the old one, so each cell starts with empty
    // tables. Otherwise the event counts and the joined log rows would pile up from cell to cell.
    TearDown();
    SetUp();
    if (c.status) {
      put_card("c1", c.status, "h-1", "web", "w-9", 1000, "'reply'", R"('{"handler":"mail-send","edited":true}')");
    }
    // No command id is given, so replay plays no part. The time 5000 differs from the row's 1000,
    // which shows that events, log rows and decisions take the command's time and not the card's.
    auto r = kernel_apply_command(db(), make(c.cmd), std::nullopt, 5000);

    if (c.refusal != kNone) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, KernelError::Refused);
      EXPECT_EQ(r.error().refusal.kind, c.refusal);
      EXPECT_EQ(r.error().refusal.card_id, "c1");
      // Only these kinds quote the status they found in their message, so only for them is it
      // compared.
      if (c.refusal == TE::DecidedCard || c.refusal == TE::NotApproved || c.refusal == TE::UnknownStatus) {
        EXPECT_EQ(r.error().refusal.status, c.status);
      }
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_FALSE(r->replayed);
      // An accepted command that changes nothing returns an empty list, which is how a caller can
      // tell it from one that wrote an event.
      EXPECT_EQ(r->sequences.size(), c.event ? 1u : 0u);
    }

    // From here on the checks run for refused cells too, so they also show that a refusal writes
    // nothing.
    EXPECT_EQ(count("SELECT count(*) FROM events"), c.event ? 1 : 0);
    if (c.event) {
      EXPECT_EQ(text("SELECT kind FROM events"), c.event);
      // The kind is stored both in its own column and inside the payload, and the two must agree.
      EXPECT_EQ(text("SELECT json_extract(payload_json, '$.kind') FROM events"), c.event);
      // The version is 1 even where the card existed before, because put_card writes the row
      // directly and leaves no event behind.
      EXPECT_EQ(text("SELECT aggregate_kind || '/' || aggregate_id || '/' || stream_version || '/' || ts FROM events"),
                "card/c1/1/5000");
      EXPECT_EQ(count("SELECT sequence FROM events"), r->sequences.front());
    }
    EXPECT_EQ(status_of("c1"), c.after ? std::optional<std::string>(c.after) : std::nullopt);

    std::string log = c.log;
    // The suffix is card id, time and repeat count. It is added only when a row is expected, so an
    // empty string still means an empty table.
    if (!log.empty()) log += "|c1|5000|1";
    EXPECT_EQ(log_rows(), log);
    std::string decision = c.decision;
    if (!decision.empty()) decision += "|c1|5000";
    EXPECT_EQ(decision_rows(), decision);
  }
}

TEST_F(KernelTest, AdmissionWritesTheWholeRowFromTheEvent) {
  // Identity, hash, source and title come from the command's own fields, while kind, badge,
  // archetype and payload_json come from the card_json text. The value 4242 becomes the row's ts.
  auto r = kernel_apply_command(db(),
                                kcmd::Propose{"c1", "h-1", "mail", "m-1", "Reply to Ann",
                                              R"({"archetype":"reply","badge":"B","kind":"mail","payload_json":"{}"})"},
                                std::nullopt, 4242);
  ASSERT_TRUE(r) << r.error().text();
  // quote() turns the missing badge_tone into the word NULL. Joined bare, it would make the whole
  // result NULL and hide the other columns.
  EXPECT_EQ(text("SELECT id || '|' || kind || '|' || badge || '|' || quote(badge_tone) || '|' || title || '|' || "
                 "source_kind || '|' || source_ref || '|' || status || '|' || hash || '|' || ts || '|' || archetype "
                 "|| '|' || payload_json FROM cards"),
            "c1|mail|B|NULL|Reply to Ann|mail|m-1|pending|h-1|4242|reply|{}");
  // card_json is embedded as a string, so its quotes are escaped once more, and its text is kept
  // exactly as it was passed.
  EXPECT_EQ(text("SELECT payload_json FROM events"),
            R"({"kind":"card_proposed","card_id":"c1","hash":"h-1","source_kind":"mail","source_ref":"m-1",)"
            R"("title":"Reply to Ann","card_json":"{\"archetype\":\"reply\",\"badge\":\"B\",\"kind\":\"mail\",)"
            R"(\"payload_json\":\"{}\"}"})");
}

TEST_F(KernelTest, EventTextsAreCompactWithKindFirst) {
  put_card("c1", "approved");
  // The explicit length 3 keeps the zero byte inside the string; built from the literal alone it
  // would end after the first letter.
  ASSERT_TRUE(kernel_apply_command(db(), kcmd::Act{"c1", "noop", std::string("a\0b", 3)}, std::nullopt, 1));
  EXPECT_EQ(text("SELECT payload_json FROM events"),
            R"({"kind":"act_fired","card_id":"c1","lane":"noop","canon":"a\u0000b","actor":"web:w-9"})");
  KernelEvent failed;
  failed.kind = EventKind::ActFailed;
  failed.card_id = "c9";
  failed.lane = "noop";
  failed.reason = "gone";
  // None of the commands in the matrix yields this event, so it is built by hand and serialized
  // directly. Fields that do not belong to the kind, such as canon and actor, are left out and not
  // written as empty.
  EXPECT_EQ(kernel_event_json(failed).value(),
            R"({"kind":"act_failed","card_id":"c9","lane":"noop","reason":"gone"})");
}

TEST_F(KernelTest, StreamVersionsCountPerCardWhileSequenceGrows) {
  ASSERT_TRUE(kernel_apply_command(db(), make(Cmd::Propose, "c1"), std::nullopt, 1));
  ASSERT_TRUE(kernel_apply_command(db(), make(Cmd::Approve, "c1"), std::nullopt, 2));
  ASSERT_TRUE(kernel_apply_command(db(), make(Cmd::Act, "c1"), std::nullopt, 3));
  auto second = kernel_apply_command(db(), kcmd::Propose{"c2", "h-2", "mail", "m-2", "T", R"({"kind":"k"})"},
                                     std::nullopt, 4);
  ASSERT_TRUE(second);
  // Firing an approved card a second time is a new event, since no command id marks it as a
  // repeat.
  auto act_again = kernel_apply_command(db(), make(Cmd::Act, "c1"), std::nullopt, 5);
  ASSERT_TRUE(act_again);
  EXPECT_EQ(act_again->sequences, std::vector<int64_t>{5});
  // The version counts within one card and the sequence across the whole ledger: the last event is
  // c1's fourth but the ledger's fifth. The inner query sorts first because group_concat joins
  // rows in the order it receives them.
  EXPECT_EQ(text("SELECT group_concat(aggregate_id || ':' || stream_version || ':' || kind, ' ') FROM (SELECT * FROM "
                 "events ORDER BY sequence)"),
            "c1:1:card_proposed c1:2:card_approved c1:3:act_fired c2:1:card_proposed c1:4:act_fired");
  EXPECT_EQ(text("SELECT group_concat(sequence, ',') FROM (SELECT sequence FROM events ORDER BY sequence)"),
            "1,2,3,4,5");
}

TEST_F(KernelTest, LedgerRowsCannotBeChangedOrDeleted) {
  ASSERT_TRUE(kernel_apply_command(db(), make(Cmd::Propose), std::nullopt, 1));
  for (const char* sql : {"UPDATE events SET kind = 'x'", "DELETE FROM events"}) {
    // Plain SQL past the kernel is refused as well, so the guard sits in the database itself. The
    // fixture's exec helper is not used here because it asserts success.
    auto r = db().exec(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().message, "sqlite: events are append-only");
  }
  EXPECT_EQ(text("SELECT kind FROM events"), "card_proposed");
}

TEST_F(KernelTest, AForkedStreamVersionIsAStoreFailure) {
  ASSERT_TRUE(kernel_apply_command(db(), make(Cmd::Propose), std::nullopt, 1));
  // Another writer taking the same version inside our insert: the unique index refuses the second.
  exec("CREATE TEMP TRIGGER fork BEFORE INSERT ON events WHEN NEW.kind = 'card_approved' BEGIN "
       "INSERT INTO events (aggregate_kind, aggregate_id, stream_version, kind, payload_json, ts) "
       "VALUES ('card', NEW.aggregate_id, NEW.stream_version, 'card_snoozed', '{}', 1); END");
  // The proposal took version 1, so the approval asks for version 2. The trigger inserts a
  // card_snoozed event with that version first, and its WHEN clause keeps that insert from firing
  // the trigger again. The approval's own insert then hits the taken version.
  auto r = kernel_apply_command(db(), make(Cmd::Approve), std::nullopt, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, KernelError::Db);
  // Only part of the message is compared, because SQLite goes on to name the columns of the index.
  EXPECT_NE(r.error().message.find("UNIQUE constraint failed"), std::string::npos) << r.error().message;
  EXPECT_EQ(status_of("c1"), "pending");
}

// A store failure injected part-way through a projection leaves nothing of
// the command behind: no event, no card change, no log row, no decision.
TEST_F(KernelTest, AFailureInsideAProjectionLeavesNothing) {
  struct Case {
    const char* name;
    Cmd cmd;
    const char* status;  // nullptr: no row
    const char* trigger_table;
  };
  // Each case breaks the insert into one table, so the failure falls at a different point of the
  // command's writes. Admission has no card to start from, so its status is null.
  const Case cases[] = {
      {"approve fails at its decision row", Cmd::Approve, "pending", "card_decisions"},
      {"approve fails at its log row", Cmd::Approve, "snoozed", "action_log"},
      {"admission fails at its log row", Cmd::Propose, nullptr, "action_log"},
      {"retire fails at its log row", Cmd::Retire, "pending", "action_log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.status) put_card("c1", c.status);
    // RAISE(ABORT) undoes only the statement that fired the trigger; earlier writes of the same
    // transaction stay until it is rolled back. The zero counts below therefore depend on the
    // kernel rolling back the whole command.
    exec(std::string("CREATE TEMP TRIGGER inject BEFORE INSERT ON ") + c.trigger_table +
         " BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    auto r = kernel_apply_command(db(), make(c.cmd), std::nullopt, 7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, KernelError::Db);
    EXPECT_EQ(r.error().text(), "db failure: sqlite: injected failure");
    EXPECT_EQ(count("SELECT count(*) FROM events"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM action_log"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM card_decisions"), 0);
    EXPECT_EQ(status_of("c1"), c.status ? std::optional<std::string>(c.status) : std::nullopt);
    // The connection is usable again: no transaction was left open.
    exec("DROP TRIGGER temp.inject");
    // Repeating the same command shows that nothing was left over: an admitted card row that
    // survived would turn the second Propose into a CardExists refusal.
    ASSERT_TRUE(kernel_apply_command(db(), make(c.cmd), std::nullopt, 8));
    EXPECT_EQ(count("SELECT count(*) FROM events"), 1);
  }
}

TEST_F(KernelTest, AdmissionRefusals) {
  // Both rows exist before any proposal, and their hashes differ so that each dedup case can meet
  // only one of them.
  put_card("p1", "pending", "h-dup");
  put_card("s1", "snoozed", "h-snoozed");
  // A pending card with the hash refuses; a snoozed one does not count.
  auto dup = kernel_apply_command(db(), kcmd::Propose{"c1", "h-dup", "mail", "m", "T", R"({"kind":"k"})"},
                                  std::nullopt, 1);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(),
            "refused: a pending card with hash 'h-dup' already exists. Dedup refuses the admission");
  EXPECT_TRUE(kernel_apply_command(db(), kcmd::Propose{"c2", "h-snoozed", "mail", "m", "T", R"({"kind":"k"})"},
                                   std::nullopt, 1));
  // The id is tested before the hash.
  auto exists = kernel_apply_command(db(), kcmd::Propose{"p1", "h-dup", "mail", "m", "T", R"({"kind":"k"})"},
                                     std::nullopt, 1);
  // This proposal breaks both rules, since p1 is taken and h-dup is pending. The message shows
  // which test comes first.
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().text(), "refused: card id 'p1' already exists. An admission never overwrites a row");

  // An unreadable card_json is refused before anything is written.
  for (const char* bad : {"{", R"({"badge":"x"})", R"({"kind":"a","kind":"b"})", R"({"kind":"a"} x)"}) {
    // The four texts are broken JSON, an object without the required kind, a repeated member, and
    // a valid object with characters after it.
    SCOPED_TRACE(bad);
    auto r = kernel_apply_command(db(), kcmd::Propose{"c3", "h-3", "mail", "m", "T", bad}, std::nullopt, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, KernelError::InvalidCommand);
    // Only the fixed prefix with the card id is compared; what follows is the reader's own
    // wording.
    EXPECT_EQ(r.error().text().rfind("invalid command: card 'c3' card_json does not parse as a card row: ", 0), 0u)
        << r.error().text();
  }
  EXPECT_FALSE(status_of("c3"));
}

TEST_F(KernelTest, TextThatIsNotUtf8IsRefusedRatherThanRepairedInTheLedger) {
  put_card("c1", "approved");
  // The byte ff cannot occur in UTF-8. The space after it matters, because a hex escape swallows
  // all hex digits that follow and the letter b is one.
  auto r = kernel_apply_command(db(), kcmd::Act{"c1", "noop", "bad \xff byte"}, std::nullopt, 1);
  ASSERT_FALSE(r);
  // The failure counts as a bad command and not as a store error, although it appears only when
  // the event is serialized.
  EXPECT_EQ(r.error().kind, KernelError::InvalidCommand);
  EXPECT_EQ(r.error().message.rfind("kernel event failed to serialize: ", 0), 0u) << r.error().message;
  EXPECT_EQ(count("SELECT count(*) FROM events"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM action_log"), 0);
}

TEST_F(KernelTest, ACommandIdIsAppliedOnceAndThenReplayed) {
  auto first = kernel_apply_command(db(), make(Cmd::Propose), std::string("X"), 1);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->replayed);
  // The second command differs from the first on purpose. The id alone decides, so the approval is
  // not run and the result of the earlier proposal is returned.
  auto again = kernel_apply_command(db(), make(Cmd::Approve), std::string("X"), 2);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->sequences, first->sequences);
  // Had the approval been applied, the card would be approved by now.
  EXPECT_EQ(status_of("c1"), "pending");
  EXPECT_EQ(count("SELECT count(*) FROM events"), 1);
  EXPECT_EQ(text("SELECT command_id FROM events"), "X");
}

TEST_F(KernelTest, DecisionRowsTakeCapabilityEditedAndPracticeFromTheCard) {
  struct Case {
    const char* name;
    const char* source_kind;
    const char* source_ref;
    const char* hash;
    // This and the next field are pieces of SQL pasted into the insert, so text carries its own
    // quotes and NULL stands bare.
    const char* archetype_sql;
    const char* payload_sql;
    const char* expected;  // capability|archetype|edited|practice
  };
  // The capability is the payload's handler if that is a string, otherwise the archetype,
  // otherwise the word card. A payload that cannot be parsed is treated like one without a handler
  // and does not fail the approval. Only the JSON value true counts as edited. The last two cases
  // differ only in the hash: practice is 1 when it equals the source_ref and 0 when it does not.
  const Case cases[] = {
      {"handler wins over archetype", "web", "w", "h", "'reply'", R"('{"handler":"mail-send"}')",
       "mail-send|reply|0|0"},
      {"archetype without handler", "web", "w", "h", "'reply'", R"('{"other":1}')", "reply|reply|0|0"},
      {"neither", "web", "w", "h", "NULL", "NULL", "card|-|0|0"},
      {"handler that is not a string", "web", "w", "h", "NULL", R"('{"handler":5}')", "card|-|0|0"},
      {"payload that is not JSON", "web", "w", "h", "'reply'", "'{nope'", "reply|reply|0|0"},
      {"edited true", "web", "w", "h", "NULL", R"('{"edited":true}')", "card|-|1|0"},
      {"edited as a string", "web", "w", "h", "NULL", R"('{"edited":"true"}')", "card|-|0|0"},
      {"practice card", "system", "demo-invoice-7", "demo-invoice-7", "NULL", "NULL", "card|-|0|1"},
      {"practice prefix with another hash", "system", "demo-invoice-7", "h", "NULL", "NULL", "card|-|0|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    put_card("c1", "pending", c.hash, c.source_kind, c.source_ref, 1, c.archetype_sql, c.payload_sql);
    ASSERT_TRUE(kernel_apply_command(db(), make(Cmd::Approve), std::nullopt, 9));
    // The archetype can be NULL and is coalesced so that it does not blank out the whole line.
    EXPECT_EQ(text("SELECT capability || '|' || COALESCE(archetype, '-') || '|' || edited || '|' || practice FROM "
                   "card_decisions"),
              c.expected);
  }
  // A decision for a card without a row still lands, as a plain "card".
  ASSERT_TRUE(record_card_decision(db(), "gone", "rejected", 3));
  EXPECT_EQ(text("SELECT capability || '|' || decision || '|' || practice FROM card_decisions WHERE card_id = 'gone'"),
            "card|rejected|0");
}

TEST(KernelErrorText, RefusalsAndTheirDefaultMapping) {
  struct Case {
    KernelError error;
    const char* text;
    const char* app_text;
  };
  // Fills in card id and hash whatever the kind, so each message has to pick what it quotes:
  // DuplicatePending shows h1 and the others c1. The status stays empty for kinds that do not
  // mention it.
  auto refused = [](TE::Kind k, std::string status = {}) {
    KernelError e;
    e.kind = KernelError::Refused;
    e.refusal.kind = k;
    e.refusal.card_id = "c1";
    e.refusal.hash = "h1";
    e.refusal.status = std::move(status);
    return e;
  };
  // Refusals and invalid commands both map to the prefix "act: kernel dispatch refused: ", and the
  // words "invalid command" are dropped, so the two can no longer be told apart by prefix. Store
  // failures become "db: kernel dispatch: " followed by the message.
  const Case cases[] = {
      {refused(TE::NoCardRow), "refused: no card row 'c1'. The transition cannot be honored",
       "act: kernel dispatch refused: no card row 'c1'. The transition cannot be honored"},
      {refused(TE::DuplicatePending),
       "refused: a pending card with hash 'h1' already exists. Dedup refuses the admission",
       "act: kernel dispatch refused: a pending card with hash 'h1' already exists. Dedup refuses the admission"},
      {refused(TE::CardExists), "refused: card id 'c1' already exists. An admission never overwrites a row",
       "act: kernel dispatch refused: card id 'c1' already exists. An admission never overwrites a row"},
      {refused(TE::DecidedCard, "rejected"),
       "refused: card 'c1' is 'rejected'. A decided card is re-proposed, never re-decided",
       "act: kernel dispatch refused: card 'c1' is 'rejected'. A decided card is re-proposed, never re-decided"},
      {refused(TE::NotApproved, "pending"),
       "refused: card 'c1' is 'pending', not approved. No act without an approved card",
       "act: kernel dispatch refused: card 'c1' is 'pending', not approved. No act without an approved card"},
      {refused(TE::UnknownStatus, "archived"),
       "refused: card 'c1' has unknown status 'archived'. Refused fail-closed",
       "act: kernel dispatch refused: card 'c1' has unknown status 'archived'. Refused fail-closed"},
      {KernelError{KernelError::InvalidCommand, {}, "kernel event failed to serialize: x"},
       "invalid command: kernel event failed to serialize: x",
       "act: kernel dispatch refused: kernel event failed to serialize: x"},
      {KernelError{KernelError::Db, {}, "sqlite: disk I/O error"}, "db failure: sqlite: disk I/O error",
       "db: kernel dispatch: sqlite: disk I/O error"},
  };
  for (const Case& c : cases) {
    // text() is the kernel's own wording, while the next check compares the wording after
    // conversion to an AppError, so a change to either form is caught separately.
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(text_of(kernel_error_to_app_error(c.error)), c.app_text);
  }
}

}  // namespace
}  // namespace korvane::test
