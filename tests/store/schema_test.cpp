// The schema steps: a new store, stores at older versions with the awkward
// leftovers the runner must tolerate or refuse, and the constraints the
// schema itself enforces.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "store/schema.h"
#include "store_fixture.h"

using namespace korvane;
using korvane::test::TempDataDir;

namespace {

// Uses EXPECT because ASSERT can only return from a void function. On failure the caller therefore
// gets the null pointer, with the reason already reported.
std::unique_ptr<Sqlite> open_db(const std::filesystem::path& p) {
  std::string err;
  auto db = Sqlite::open(p.native(), &err);
  EXPECT_TRUE(db) << err;
  return db;
}

// A store as an older program left it: steps 1..n applied, version n.
void build_version(Sqlite& db, int n) {
  // Index i holds step i + 1, so n = 7 runs indexes 0 to 6. An ASSERT that fails here leaves only
  // this helper, and the calling test goes on.
  for (int i = 0; i < n; ++i)
    for (auto sql : schema_steps()[i]) ASSERT_TRUE(db.exec(sql)) << sql;
  ASSERT_TRUE(db.exec("PRAGMA user_version = " + std::to_string(n)));
}

int64_t user_version(Sqlite& db) { return db.query_i64("PRAGMA user_version").value().value(); }

// The name filter leaves out SQLite's internal objects, such as the automatic indexes behind
// primary keys and UNIQUE constraints, so only what the schema names is listed.
std::set<std::string> names(Sqlite& db, const char* type) {
  std::set<std::string> out;
  auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  st->bind_all(std::string(type));
  while (*st->step()) out.insert(st->text(0));
  return out;
}

std::vector<std::string> columns(Sqlite& db, const std::string& table) {
  std::vector<std::string> out;
  auto st = db.prepare("SELECT name FROM pragma_table_info(?1)");
  st->bind_all(table);
  while (*st->step()) out.push_back(st->text(0));
  return out;
}

}  // namespace

TEST(Schema, NewStoreGetsEveryObjectAtVersion26) {
  TempDataDir d;
  auto db = open_db(d.store_path());
  ASSERT_TRUE(db_migrate(*db));
  EXPECT_EQ(user_version(*db), 26);

  // The totals are fixed on purpose tight: a new step or statement changes them, and the lists
  // below have to be brought into line with it.
  size_t statements = 0;
  for (const auto& s : schema_steps()) statements += s.size();
  EXPECT_EQ(schema_steps().size(), 26u);
  EXPECT_EQ(statements, 84u);

  // Whole sets are compared here and for the indexes and triggers, so an object too many fails as
  // surely as one missing.
  const std::set<std::string> tables = {
      "settings", "action_log", "error_reports", "jobs", "usage_log", "cards", "conversations", "messages",
      "pending_sends", "compose_holds", "quotes", "events", "card_decisions", "send_draft_origins",
      "long_term_facts", "hard_facts", "file_chunks", "corrections", "playbook", "assistant_threads",
      "assistant_turns", "bookings", "form_targets", "calc", "calc_templates", "customers", "customer_aliases",
      "customer_merge_declines", "staff", "shifts", "forgotten_conversations"};
  auto have_tables = names(*db, "table");
  have_tables.erase("sqlite_sequence");
  EXPECT_EQ(have_tables, tables);

  const std::set<std::string> indexes = {
      "idx_cards_status_ts", "idx_cards_hash", "idx_action_log_ts", "idx_action_log_watcher",
      "idx_error_reports_ts", "idx_jobs_created", "idx_conversations_last_msg", "idx_conversations_watcher",
      "idx_messages_conv_ts", "idx_bookings_date", "idx_bookings_status", "idx_pending_sends_created",
      "idx_form_targets_created", "idx_long_term_facts_created", "idx_file_chunks_path", "idx_usage_ts",
      "idx_card_decisions_ts", "idx_corrections_created", "idx_playbook_created", "idx_assistant_threads_last",
      "idx_assistant_turns_thread", "idx_calc_updated", "idx_calc_templates_updated",
      "idx_customer_aliases_customer", "idx_conversations_customer", "idx_bookings_customer",
      "idx_quotes_created", "idx_shifts_date", "idx_shifts_staff", "idx_events_stream", "idx_events_kind",
      "idx_shifts_person_day"};
  EXPECT_EQ(names(*db, "index"), indexes);
  // These two triggers are what makes events append-only; ConstraintsTheStoreReliesOn checks their
  // effect.
  EXPECT_EQ(names(*db, "trigger"), (std::set<std::string>{"events_immutable_update", "events_immutable_delete"}));

  // Columns appended by later steps land at the end, in step order.
  EXPECT_EQ(columns(*db, "long_term_facts"),
            (std::vector<std::string>{"id", "content", "embedding", "kind", "topic_tags", "source", "created_ms",
                                      "last_used_ms", "embed_version", "superseded_ms", "importance", "tier",
                                      "superseded_by", "outcome", "subject_customer_id"}));
  EXPECT_EQ(columns(*db, "action_log"),
            (std::vector<std::string>{"id", "watcher_id", "classification", "action_text", "took_ms", "card_id",
                                      "ts", "repeat_count"}));
  EXPECT_EQ(columns(*db, "conversations"),
            (std::vector<std::string>{"id", "watcher_id", "source_label", "contact_label", "avatar_text", "preview",
                                      "unread_count", "status", "last_msg_ms", "created_ms", "avatar_thumb",
                                      "customer_id", "chat_id"}));
}

TEST(Schema, OlderStores) {
  struct Case {
    const char* name;
    int start;       // version the store is at
    const char* leftover;  // what an earlier program left behind
    int64_t want_version;
    const char* want_error;  // empty: success
  };
  // A leftover column is passed over and the run goes on to 26, but a leftover table stops it. In
  // the shifts case both rows have person s on 2024-01-01, starting at 0 and 60 for 60 minutes
  // each: they do not overlap, yet the unique index on person and day cannot be built. The bytes
  // \xC2\xB7 are the middle dot in UTF-8.
  const Case cases[] = {
      {"version 7 runs steps 8 to 26", 7, "", 26, ""},
      {"a column already present is skipped", 7, "ALTER TABLE long_term_facts ADD COLUMN tier INTEGER NOT NULL DEFAULT 1",
       26, ""},
      {"a table already present fails its step with the statement", 2,
       "CREATE TABLE pending_sends (id TEXT PRIMARY KEY)", 2,
       "migration 3 failed: table pending_sends already exists \xC2\xB7 statement: CREATE TABLE pending_sends (id "
       "TEXT PRIMARY KEY, label TEXT NOT NULL, kind TEXT NOT NULL, payload_json TEXT NOT NULL, created_ms INTEGER "
       "NOT NULL, arm_at INTEGER NOT NULL, flushed_at INTEGER)"},
      {"two shifts of one person and day fail step 24", 23,
       "INSERT INTO shifts (id, staff_id, date, start_min, dur, created_ms) VALUES ('a','s','2024-01-01',0,60,1),"
       "('b','s','2024-01-01',60,60,1)",
       23,
       "migration 24 failed: UNIQUE constraint failed: shifts.staff_id, shifts.date \xC2\xB7 statement: CREATE "
       "UNIQUE INDEX idx_shifts_person_day ON shifts(staff_id, date)"},
      {"a version above 26 runs nothing", 30, "", 30, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDataDir d;
    auto db = open_db(d.store_path());
    // There are no steps above 26 to build from, so such a store gets only its number and stays
    // empty. That is what lets the check for tables at the end of the loop show that nothing ran.
    if (c.start <= 26) {
      build_version(*db, c.start);
    } else {
      ASSERT_TRUE(db->exec("PRAGMA user_version = " + std::to_string(c.start)));
    }
    // Added after the steps up to the start version, so it can only collide with a step that
    // db_migrate has still to run.
    if (*c.leftover) {
      ASSERT_TRUE(db->exec(c.leftover));
    }
    auto r = db_migrate(*db);
    // An empty string starts with its terminator, so this is false for the cases that expect
    // success.
    if (*c.want_error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::Db);
      EXPECT_EQ(r.error().message, c.want_error);
    } else {
      EXPECT_TRUE(r) << r.error().message;
    }
    // Checked for failures as well: the version stays at the last completed step, so a failure in
    // step 3 leaves 2 and one in step 24 leaves 23.
    EXPECT_EQ(user_version(*db), c.want_version);
    if (c.start > 26) {
      EXPECT_TRUE(names(*db, "table").empty());
    }
  }
}

TEST(Schema, FailedStepLeavesNothingOfItself) {
  // Step 19 fails at its sixth statement: the five before it roll back too.
  TempDataDir d;
  auto db = open_db(d.store_path());
  build_version(*db, 18);
  // Has the name of an index that step 19 creates, but on another column. The name alone is enough
  // for the clash.
  ASSERT_TRUE(db->exec("CREATE INDEX idx_conversations_customer ON conversations(status)"));
  auto r = db_migrate(*db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "migration 19 failed: index idx_conversations_customer already exists \xC2\xB7 statement: CREATE INDEX "
            "idx_conversations_customer ON conversations(customer_id)");
  EXPECT_EQ(user_version(*db), 18);
  // The missing customers table and customer_id column show that the whole step was undone, not
  // just the statement that failed.
  EXPECT_EQ(names(*db, "table").count("customers"), 0u);
  auto cols = columns(*db, "conversations");
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "customer_id"), 0);
  // Once the obstacle is gone the next start resumes at step 19.
  ASSERT_TRUE(db->exec("DROP INDEX idx_conversations_customer"));
  EXPECT_TRUE(db_migrate(*db));
  EXPECT_EQ(user_version(*db), 26);
}

TEST(Schema, PracticeDecisionsMarkedByStep25) {
  TempDataDir d;
  auto db = open_db(d.store_path());
  build_version(*db, 24);
  // Card p is a system card whose hash equals its demo reference, and both of its decisions become
  // practice, the approved and the rejected one. Card q differs from it in the hash and r in the
  // source kind, and neither is marked, so one matching part is not enough.
  ASSERT_TRUE(db->exec(
      "INSERT INTO cards (id, kind, title, source_kind, source_ref, status, hash, ts) VALUES "
      "('p', 'k', 't', 'system', 'demo-invoice-7', 's', 'demo-invoice-7', 1),"
      "('q', 'k', 't', 'system', 'demo-invoice-8', 's', 'other', 1),"
      "('r', 'k', 't', 'screen', 'demo-invoice-9', 's', 'demo-invoice-9', 1);"
      "INSERT INTO card_decisions (ts, card_id, capability, decision) VALUES "
      "(1, 'p', 'c', 'approved'), (2, 'p', 'c', 'rejected'), (3, 'q', 'c', 'approved'), (4, 'r', 'c', 'approved')"));
  ASSERT_TRUE(db_migrate(*db));
  // Ordering by id returns the decisions as they were inserted: p, p, q, r.
  auto st = db->prepare("SELECT card_id, practice FROM card_decisions ORDER BY id");
  std::vector<std::pair<std::string, int64_t>> got;
  while (*st->step()) got.emplace_back(st->text(0), st->i64(1));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"p", 1}, {"p", 1}, {"q", 0}, {"r", 0}}));
}

// Web chat conversations were kept under the chat's shown name, with the chat
// ids seen under each name in a setting. A conversation only ever seen on one
// chat stays that chat's; any other keeps its history and is tied to no chat.
TEST(Schema, ChatConversationsTiedToTheirChatByStep26) {
  struct Case {
    const char* name;
    const char* setting;  // the interface's chat ids; null: no setting
    std::vector<std::pair<std::string, std::optional<std::string>>> want;  // conversation, chat id
  };
  const char* kIds =
      R"({"whatsapp":{"c-ann":["111@c.us"],"c-bob":["222@c.us","333@c.us"],"c-cy":[],"c-mail":["x@c.us"],)"
      R"("c-num":[5],"c-blank":[""]},"telegram":{"c-tg":["77"]},"odd":"text","also":["c-ann"]})";
  // The wanted pairs are in id order, to match the query below. Where the setting is absent or
  // unusable the migration must still succeed, with every conversation left without a chat.
  const Case cases[] = {
      {"one chat, several, none, another app's, not a web chat, malformed entries",
       kIds,
       {{"c-ann", "111@c.us"}, {"c-blank", std::nullopt}, {"c-bob", std::nullopt}, {"c-cy", std::nullopt},
        {"c-dee", std::nullopt}, {"c-mail", std::nullopt}, {"c-num", std::nullopt}, {"c-tg", "77"}}},
      {"no setting", nullptr,
       {{"c-ann", std::nullopt}, {"c-blank", std::nullopt}, {"c-bob", std::nullopt}, {"c-cy", std::nullopt},
        {"c-dee", std::nullopt}, {"c-mail", std::nullopt}, {"c-num", std::nullopt}, {"c-tg", std::nullopt}}},
      {"a setting that is not JSON still opens the store", "{not json",
       {{"c-ann", std::nullopt}, {"c-blank", std::nullopt}, {"c-bob", std::nullopt}, {"c-cy", std::nullopt},
        {"c-dee", std::nullopt}, {"c-mail", std::nullopt}, {"c-num", std::nullopt}, {"c-tg", std::nullopt}}},
      {"a setting that is a JSON list", "[1,2]",
       {{"c-ann", std::nullopt}, {"c-blank", std::nullopt}, {"c-bob", std::nullopt}, {"c-cy", std::nullopt},
        {"c-dee", std::nullopt}, {"c-mail", std::nullopt}, {"c-num", std::nullopt}, {"c-tg", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDataDir d;
    auto db = open_db(d.store_path());
    // Starting at 25 leaves step 26 as the only one to run, so the chat ids read below are its
    // work alone.
    build_version(*db, 25);
    ASSERT_TRUE(db->exec(
        "INSERT INTO conversations (id, watcher_id, source_label, contact_label, last_msg_ms, created_ms) VALUES "
        "('c-ann', 'web-whatsapp', 'WhatsApp', 'Ann', 1, 1), ('c-bob', 'web-whatsapp', 'WhatsApp', 'Bob', 1, 1),"
        "('c-cy', 'web-whatsapp', 'WhatsApp', 'Cy', 1, 1), ('c-dee', 'web-whatsapp', 'WhatsApp', 'Dee', 1, 1),"
        "('c-mail', 'mail-inbox', 'Email', 'x@y.test', 1, 1), ('c-num', 'web-whatsapp', 'WhatsApp', 'N', 1, 1),"
        "('c-blank', 'web-whatsapp', 'WhatsApp', 'B', 1, 1), ('c-tg', 'web-telegram', 'Telegram', 'T', 1, 1);"
        "INSERT INTO messages (id, conversation_id, direction, text, ts) VALUES ('m1', 'c-ann', 'in', 'My door code is 4471.', 1)"));
    // A null pointer means no row is inserted, which is a different case from a row whose text
    // cannot be read. The text is bound, so broken JSON reaches the table unchanged.
    if (c.setting) {
      auto st = db->prepare("INSERT INTO settings (key, value_json, updated_at_ms) VALUES ('web_chat_ids', ?1, 1)");
      st->bind_all(std::string(c.setting));
      ASSERT_TRUE(st->run());
    }
    auto r = db_migrate(*db);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(user_version(*db), 26);
    auto st = db->prepare("SELECT id, chat_id FROM conversations ORDER BY id");
    // The optional keeps a NULL chat id apart from an empty text.
    std::vector<std::pair<std::string, std::optional<std::string>>> got;
    while (*st->step()) got.emplace_back(st->text(0), st->opt_text(1));
    EXPECT_EQ(got, c.want);
    // History stays where it was.
    EXPECT_EQ(db->query_i64("SELECT COUNT(*) FROM messages WHERE conversation_id = 'c-ann'").value().value(), 1);
  }
}

TEST(Schema, ConstraintsTheStoreReliesOn) {
  TempDataDir d;
  auto db = open_db(d.store_path());
  ASSERT_TRUE(db_migrate(*db));
  // The refusal cases need this row. SQLite triggers fire once for each affected row, so on an
  // empty table the UPDATE and DELETE would succeed without touching anything. Its key, card c1 at
  // version 1, is also the one the last case tries to use again.
  ASSERT_TRUE(db->exec(
      "INSERT INTO events (aggregate_kind, aggregate_id, stream_version, kind, payload_json, ts) "
      "VALUES ('card', 'c1', 1, 'card_proposed', '{}', 1)"));
  // Gives the conversation one message, which is what must block its deletion below.
  ASSERT_TRUE(db->exec(
      "INSERT INTO conversations (id, source_label, contact_label, last_msg_ms, created_ms) VALUES ('c', 's', 'x', 1, 1);"
      "INSERT INTO messages (id, conversation_id, direction, text, ts) VALUES ('m', 'c', 'in', 'hi', 1)"));

  struct Case {
    const char* name;
    const char* sql;
    const char* want;
  };
  // SQLite enforces foreign keys only on a connection that has them turned on, so the two
  // foreign-key cases also check how the connection was set up.
  const Case cases[] = {
      {"events refuse UPDATE", "UPDATE events SET kind = 'x'", "sqlite: events are append-only"},
      {"events refuse DELETE", "DELETE FROM events", "sqlite: events are append-only"},
      {"a message needs its conversation",
       "INSERT INTO messages (id, conversation_id, direction, text, ts) VALUES ('m2', 'nope', 'in', 'hi', 1)",
       "sqlite: FOREIGN KEY constraint failed"},
      {"a conversation with messages stays", "DELETE FROM conversations WHERE id = 'c'",
       "sqlite: FOREIGN KEY constraint failed"},
      {"one event per stream version",
       "INSERT INTO events (aggregate_kind, aggregate_id, stream_version, kind, payload_json, ts) "
       "VALUES ('card', 'c1', 1, 'again', '{}', 2)",
       "sqlite: UNIQUE constraint failed: events.aggregate_kind, events.aggregate_id, events.stream_version"},
  };
  // Each statement has to fail and so changes nothing, which lets the cases share one store in any
  // order.
  for (const auto& c : cases) {
    auto r = db->exec(c.sql);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
  // The count is still one after the refused DELETE and the refused second insert.
  EXPECT_EQ(db->query_i64("SELECT COUNT(*) FROM events").value(), 1);
}
