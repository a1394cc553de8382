/*
 * Brings a store's tables up to the newest layout by running numbered lists of SQL. The store
 * keeps the number of its last finished step in SQLite's user_version, and db_migrate runs the
 * steps above it in order. Each step has its own transaction, which also raises the number, so a
 * store stands wholly before or wholly after a step. When a step fails, the earlier ones stay
 * committed and the next call resumes at the failed one.
 */
#include "store/schema.h"

#include <string>

namespace korvane {

// Steps 1 and 2 use IF NOT EXISTS; every later step uses plain CREATE, so an
// object that is already there fails its step instead of being taken as is.
// Statements are never edited once shipped: a store remembers only its number.
const std::vector<std::vector<std::string_view>>& schema_steps() {
  // Position gives the number: steps[0] is step 1, so new steps go at the end, and inserting one
  // in the middle would renumber those behind it. Later steps build on earlier ones, as step 8
  // alters the long_term_facts table of step 5. SQLite adds a NOT NULL column only with a non-null
  // default, which is why those ALTERs carry one. Step 23's triggers abort every UPDATE or DELETE
  // of a row in events, in later steps too. The views point at string literals, which live as long
  // as the program.
  static const std::vector<std::vector<std::string_view>> steps = {
      // 1
      {
          "CREATE TABLE IF NOT EXISTS cards (id TEXT PRIMARY KEY, kind TEXT NOT NULL, badge TEXT, badge_tone TEXT, "
          "time_label TEXT, title TEXT NOT NULL, subtitle TEXT, body_json TEXT, draft TEXT, labels_json TEXT, "
          "source_kind TEXT NOT NULL, source_ref TEXT NOT NULL, status TEXT NOT NULL, hash TEXT NOT NULL, "
          "ts INTEGER NOT NULL, archetype TEXT, payload_json TEXT)",
          "CREATE INDEX IF NOT EXISTS idx_cards_status_ts ON cards(status, ts DESC)",
          "CREATE INDEX IF NOT EXISTS idx_cards_hash ON cards(hash)",
          "CREATE TABLE IF NOT EXISTS action_log (id INTEGER PRIMARY KEY AUTOINCREMENT, watcher_id TEXT, "
          "classification TEXT, action_text TEXT, took_ms INTEGER, card_id TEXT, ts INTEGER NOT NULL)",
          "CREATE INDEX IF NOT EXISTS idx_action_log_ts ON action_log(ts DESC)",
          "CREATE INDEX IF NOT EXISTS idx_action_log_watcher ON action_log(watcher_id)",
          "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value_json TEXT NOT NULL, "
          "updated_at_ms INTEGER NOT NULL)",
          "CREATE TABLE IF NOT EXISTS error_reports (id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL, "
          "kind TEXT NOT NULL, message TEXT NOT NULL, dropped_since_last INTEGER NOT NULL DEFAULT 0, "
          "ts INTEGER NOT NULL)",
          "CREATE INDEX IF NOT EXISTS idx_error_reports_ts ON error_reports(ts DESC)",
          "CREATE TABLE IF NOT EXISTS jobs (key TEXT PRIMARY KEY, kind TEXT NOT NULL, payload_json TEXT NOT NULL, "
          "created_ms INTEGER NOT NULL)",
          "CREATE INDEX IF NOT EXISTS idx_jobs_created ON jobs(created_ms)",
      },
      // 2
      {
          "CREATE TABLE IF NOT EXISTS conversations (id TEXT PRIMARY KEY, watcher_id TEXT, "
          "source_label TEXT NOT NULL, contact_label TEXT NOT NULL, avatar_text TEXT, preview TEXT, "
          "unread_count INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'open', "
          "last_msg_ms INTEGER NOT NULL, created_ms INTEGER NOT NULL)",
          "CREATE INDEX IF NOT EXISTS idx_conversations_last_msg ON conversations(last_msg_ms DESC)",
          "CREATE INDEX IF NOT EXISTS idx_conversations_watcher ON conversations(watcher_id)",
          "CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, "
          "direction TEXT NOT NULL, text TEXT NOT NULL, sender_label TEXT, source_capture_id TEXT, "
          "ts INTEGER NOT NULL, FOREIGN KEY (conversation_id) REFERENCES conversations(id))",
          "CREATE INDEX IF NOT EXISTS idx_messages_conv_ts ON messages(conversation_id, ts ASC)",
          "CREATE TABLE IF NOT EXISTS bookings (id TEXT PRIMARY KEY, kind TEXT NOT NULL DEFAULT 'booking', "
          "customer TEXT, service TEXT NOT NULL, date TEXT NOT NULL, start_min INTEGER NOT NULL, "
          "dur INTEGER NOT NULL, source TEXT, note TEXT, status TEXT NOT NULL DEFAULT 'pending', "
          "conversation_id TEXT, created_ms INTEGER NOT NULL, reminded INTEGER NOT NULL DEFAULT 0, "
          "no_show INTEGER NOT NULL DEFAULT 0, custom_notes TEXT)",
          "CREATE INDEX IF NOT EXISTS idx_bookings_date ON bookings(date)",
          "CREATE INDEX IF NOT EXISTS idx_bookings_status ON bookings(status)",
      },
      // 3
      {
          "CREATE TABLE pending_sends (id TEXT PRIMARY KEY, label TEXT NOT NULL, kind TEXT NOT NULL, "
          "payload_json TEXT NOT NULL, created_ms INTEGER NOT NULL, arm_at INTEGER NOT NULL, flushed_at INTEGER)",
          "CREATE INDEX idx_pending_sends_created ON pending_sends(created_ms)",
          "CREATE TABLE compose_holds (app TEXT NOT NULL, contact_key TEXT NOT NULL, set_ms INTEGER NOT NULL, "
          "PRIMARY KEY (app, contact_key))",
      },
      // 4
      {
          "CREATE TABLE form_targets (id TEXT PRIMARY KEY, name TEXT NOT NULL, app_name TEXT NOT NULL, "
          "window_title TEXT NOT NULL, fields_json TEXT NOT NULL, created_ms INTEGER NOT NULL, "
          "auto_fire INTEGER NOT NULL DEFAULT 0, fit_threshold INTEGER NOT NULL DEFAULT 0)",
          "CREATE INDEX idx_form_targets_created ON form_targets(created_ms)",
      },
      // 5
      {
          "CREATE TABLE long_term_facts (id TEXT PRIMARY KEY, content TEXT NOT NULL, embedding BLOB, "
          "kind TEXT NOT NULL CHECK (kind IN ('fact','episode')), topic_tags TEXT, source TEXT NOT NULL, "
          "created_ms INTEGER NOT NULL, last_used_ms INTEGER, embed_version TEXT, superseded_ms INTEGER, "
          "importance INTEGER NOT NULL DEFAULT 5)",
          "CREATE INDEX idx_long_term_facts_created ON long_term_facts(created_ms DESC)",
          "CREATE TABLE hard_facts (key TEXT PRIMARY KEY, value TEXT NOT NULL, source TEXT NOT NULL, "
          "updated_ms INTEGER NOT NULL)",
          "CREATE TABLE file_chunks (id TEXT PRIMARY KEY, file_path TEXT NOT NULL, file_name TEXT NOT NULL, "
          "chunk_index INTEGER NOT NULL, content TEXT NOT NULL, embedding BLOB, mtime_ms INTEGER, "
          "scraped_ms INTEGER NOT NULL, embed_version TEXT)",
          "CREATE INDEX idx_file_chunks_path ON file_chunks(file_path)",
      },
      // 6
      {
          "CREATE TABLE usage_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, "
          "lane TEXT NOT NULL CHECK (lane IN ('local','cloud','embed')), purpose TEXT NOT NULL, provider TEXT, "
          "model_id TEXT, prompt_chars INTEGER NOT NULL, completion_chars INTEGER NOT NULL, "
          "prompt_tokens INTEGER, completion_tokens INTEGER, took_ms INTEGER)",
          "CREATE INDEX idx_usage_ts ON usage_log(ts DESC)",
      },
      // 7
      {
          "CREATE TABLE card_decisions (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, "
          "card_id TEXT NOT NULL, archetype TEXT, capability TEXT NOT NULL, "
          "decision TEXT NOT NULL CHECK (decision IN ('approved','rejected')), edited INTEGER NOT NULL DEFAULT 0)",
          "CREATE INDEX idx_card_decisions_ts ON card_decisions(ts DESC)",
      },
      // 8
      {
          "ALTER TABLE long_term_facts ADD COLUMN tier INTEGER NOT NULL DEFAULT 1",
          "ALTER TABLE long_term_facts ADD COLUMN superseded_by TEXT",
      },
      // 9
      {
          "CREATE TABLE corrections (id INTEGER PRIMARY KEY AUTOINCREMENT, "
          "lane TEXT NOT NULL CHECK (lane IN ('fill','send')), capability TEXT NOT NULL, card_id TEXT, "
          "conversation_id TEXT, draft_text TEXT NOT NULL, final_text TEXT NOT NULL, embedding BLOB, "
          "embed_version TEXT, created_ms INTEGER NOT NULL)",
          "CREATE INDEX idx_corrections_created ON corrections(created_ms DESC)",
          "CREATE TABLE send_draft_origins (conversation_id TEXT PRIMARY KEY, draft_text TEXT NOT NULL, "
          "stamped_ms INTEGER NOT NULL)",
      },
      // 10
      {
          "CREATE TABLE playbook (id INTEGER PRIMARY KEY AUTOINCREMENT, theme TEXT NOT NULL, answer TEXT NOT NULL, "
          "source TEXT NOT NULL DEFAULT 'operator', embedding BLOB, embed_version TEXT, "
          "created_ms INTEGER NOT NULL, last_used_ms INTEGER)",
          "CREATE INDEX idx_playbook_created ON playbook(created_ms DESC)",
      },
      // 11
      {
          "ALTER TABLE long_term_facts ADD COLUMN outcome TEXT",
      },
      // 12
      {
          "CREATE TABLE assistant_threads (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_ms INTEGER NOT NULL, "
          "last_ms INTEGER NOT NULL)",
          "CREATE INDEX idx_assistant_threads_last ON assistant_threads(last_ms DESC)",
          "CREATE TABLE assistant_turns (id TEXT PRIMARY KEY, thread_id TEXT NOT NULL, role TEXT NOT NULL, "
          "text TEXT NOT NULL, route TEXT NOT NULL, frames_json TEXT, refused INTEGER NOT NULL DEFAULT 0, "
          "error INTEGER NOT NULL DEFAULT 0, ts INTEGER NOT NULL)",
          "CREATE INDEX idx_assistant_turns_thread ON assistant_turns(thread_id, ts)",
      },
      // 13
      {
          "ALTER TABLE assistant_turns ADD COLUMN held INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE assistant_turns ADD COLUMN register INTEGER NOT NULL DEFAULT 0",
      },
      // 14
      {
          "ALTER TABLE assistant_turns ADD COLUMN embedding BLOB",
          "ALTER TABLE assistant_turns ADD COLUMN embed_version INTEGER",
      },
      // 15
      {
          "CREATE TABLE calc (id TEXT PRIMARY KEY, name TEXT NOT NULL, body TEXT NOT NULL, folder TEXT, tags TEXT, "
          "pinned INTEGER NOT NULL DEFAULT 0, source_template_id TEXT, created_ms INTEGER NOT NULL, "
          "updated_ms INTEGER NOT NULL)",
          "CREATE INDEX idx_calc_updated ON calc(updated_ms DESC)",
      },
      // 16
      {
          "CREATE TABLE calc_templates (id TEXT PRIMARY KEY, name TEXT NOT NULL, body TEXT NOT NULL, "
          "params TEXT NOT NULL, category TEXT, icon TEXT, origin TEXT NOT NULL, created_ms INTEGER NOT NULL, "
          "updated_ms INTEGER NOT NULL)",
          "CREATE INDEX idx_calc_templates_updated ON calc_templates(updated_ms DESC)",
      },
      // 17
      {
          "ALTER TABLE messages ADD COLUMN media_thumb TEXT",
      },
      // 18
      {
          "ALTER TABLE conversations ADD COLUMN avatar_thumb TEXT",
      },
      // 19
      {
          "CREATE TABLE customers (id TEXT PRIMARY KEY, display_name TEXT NOT NULL, created_ms INTEGER NOT NULL, "
          "merged_into TEXT)",
          "CREATE TABLE customer_aliases (id TEXT PRIMARY KEY, customer_id TEXT NOT NULL, "
          "kind TEXT NOT NULL CHECK (kind IN ('phone','handle','name')), value TEXT NOT NULL, raw TEXT, "
          "source TEXT NOT NULL, created_ms INTEGER NOT NULL, UNIQUE(kind, value))",
          "CREATE INDEX idx_customer_aliases_customer ON customer_aliases(customer_id)",
          "CREATE TABLE customer_merge_declines (a TEXT NOT NULL, b TEXT NOT NULL, ts INTEGER NOT NULL, "
          "PRIMARY KEY (a, b))",
          "ALTER TABLE conversations ADD COLUMN customer_id TEXT",
          "CREATE INDEX idx_conversations_customer ON conversations(customer_id)",
          "ALTER TABLE bookings ADD COLUMN customer_id TEXT",
          "CREATE INDEX idx_bookings_customer ON bookings(customer_id)",
          "ALTER TABLE file_chunks ADD COLUMN customer_id TEXT",
          "ALTER TABLE hard_facts ADD COLUMN subject_customer_id TEXT",
          "ALTER TABLE long_term_facts ADD COLUMN subject_customer_id TEXT",
      },
      // 20
      {
          "CREATE TABLE quotes (card_id TEXT PRIMARY KEY, sheet_id TEXT NOT NULL, conversation_id TEXT NOT NULL, "
          "contact TEXT NOT NULL, amount_canon TEXT, "
          "state TEXT NOT NULL DEFAULT 'sent' CHECK (state IN ('sent','accepted','paid')), "
          "created_ms INTEGER NOT NULL)",
          "CREATE INDEX idx_quotes_created ON quotes(created_ms DESC)",
      },
      // 21
      {
          "ALTER TABLE action_log ADD COLUMN repeat_count INTEGER NOT NULL DEFAULT 1",
      },
      // 22
      {
          "CREATE TABLE staff (id TEXT PRIMARY KEY, display_name TEXT NOT NULL, standing_availability TEXT, "
          "weekly_hours_target INTEGER, note TEXT, active_from TEXT, active_to TEXT, created_ms INTEGER NOT NULL)",
          "CREATE TABLE shifts (id TEXT PRIMARY KEY, staff_id TEXT NOT NULL, date TEXT NOT NULL, "
          "start_min INTEGER NOT NULL, dur INTEGER NOT NULL, break_min INTEGER NOT NULL DEFAULT 0, note TEXT, "
          "published_at INTEGER, created_ms INTEGER NOT NULL)",
          "CREATE INDEX idx_shifts_date ON shifts(date)",
          "CREATE INDEX idx_shifts_staff ON shifts(staff_id)",
      },
      // 23
      {
          "CREATE TABLE events (sequence INTEGER PRIMARY KEY AUTOINCREMENT, aggregate_kind TEXT NOT NULL, "
          "aggregate_id TEXT NOT NULL, stream_version INTEGER NOT NULL, kind TEXT NOT NULL, "
          "payload_json TEXT NOT NULL, command_id TEXT, ts INTEGER NOT NULL)",
          "CREATE UNIQUE INDEX idx_events_stream ON events(aggregate_kind, aggregate_id, stream_version)",
          "CREATE INDEX idx_events_kind ON events(kind)",
          "CREATE TRIGGER events_immutable_update BEFORE UPDATE ON events "
          "BEGIN SELECT RAISE(ABORT, 'events are append-only'); END",
          "CREATE TRIGGER events_immutable_delete BEFORE DELETE ON events "
          "BEGIN SELECT RAISE(ABORT, 'events are append-only'); END",
      },
      // 24
      {
          "CREATE UNIQUE INDEX idx_shifts_person_day ON shifts(staff_id, date)",
      },
      // 25
      {
          "ALTER TABLE card_decisions ADD COLUMN practice INTEGER NOT NULL DEFAULT 0",
          "UPDATE card_decisions SET practice = 1 WHERE card_id IN (SELECT id FROM cards WHERE source_kind = "
          "'system' AND source_ref LIKE 'demo-invoice-%' AND hash = source_ref)",
      },
      // 26
      {
          // A web chat's conversation is the chat the app vouches for, no longer the name it shows.
          "ALTER TABLE conversations ADD COLUMN chat_id TEXT",
          // Conversations kept under a name keep their history: one whose name was only ever
          // seen on one chat (the ids the interface kept per conversation) stays that chat's;
          // one seen on several chats, or on none, is history no chat writes to or sends from.
          "UPDATE conversations SET chat_id = (SELECT CASE WHEN c.type <> 'array' THEN NULL "
          "WHEN json_array_length(c.value) <> 1 THEN NULL WHEN json_type(c.value, '$[0]') <> 'text' THEN NULL "
          "WHEN json_extract(c.value, '$[0]') = '' THEN NULL ELSE json_extract(c.value, '$[0]') END "
          "FROM settings s, "
          "json_each(CASE WHEN json_valid(s.value_json) AND json_type(s.value_json) = 'object' "
          "THEN s.value_json ELSE '{}' END) a, "
          "json_each(CASE WHEN a.type = 'object' THEN a.value ELSE '{}' END) c "
          "WHERE s.key = 'web_chat_ids' AND conversations.watcher_id = 'web-' || a.key "
          "AND c.key = conversations.id LIMIT 1) "
          "WHERE watcher_id LIKE 'web-%'",
          // Chats and addresses of forgotten customers: not met again until they write after the forget.
          "CREATE TABLE forgotten_conversations (id TEXT PRIMARY KEY, chat_id TEXT, forgotten_ms INTEGER NOT NULL)",
      },
  };
  // Step 26 by example: if the web_chat_ids setting holds {"shop":{"c1":["77"]}}, conversation c1
  // with watcher_id web-shop gets chat_id 77. With ["77","78"], an empty list or an empty first id
  // it gets NULL. A setting that is not valid JSON, or not an object, is read as {} and so matches
  // nothing, instead of failing the step.
  return steps;
}

namespace {

// Runs one statement, returning SQLite's error description on failure.
bool exec_sql(Sqlite& db, std::string_view sql, std::string& err) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string s(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db.raw(), s.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return true;
  // The text is copied out before the buffer is freed, and before a caller's ROLLBACK can replace
  // the connection's own message. SQLite may leave msg null, for example when memory runs out,
  // hence the fallback.
  err = msg ? msg : db.errmsg();
  sqlite3_free(msg);
  return false;
}

// The result is ignored on purpose: after some errors, such as a full disk, SQLite may already
// have rolled back by itself, and ROLLBACK then only reports that no transaction is active.
// Callers report the error that brought them here.
void rollback(Sqlite& db) { sqlite3_exec(db.raw(), "ROLLBACK", nullptr, nullptr, nullptr); }

}  // namespace

namespace {

// Reads the number of the last finished step; a new, empty database answers 0. db_migrate calls it
// once without a lock, as a quick check, and again inside each step's transaction, where the
// answer can no longer change under it.
Result<int64_t> read_version(Sqlite& db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.raw(), "PRAGMA user_version", -1, &st, nullptr) != SQLITE_OK) {
    return fail(AppError::db("read user_version: " + db.errmsg()));
  }
  int rc = sqlite3_step(st);
  int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  // The message is taken before finalize, because later calls on the connection can replace it.
  // The statement is then finalized on success and failure alike.
  std::string err = rc == SQLITE_ROW ? std::string() : db.errmsg();
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return fail(AppError::db("read user_version: " + err));
  return v;
}

}  // namespace

// Must be called with no transaction open on db, since SQLite refuses a BEGIN inside another. It
// can be called at every start: a store that is up to date is only read. On an error the store
// keeps the version of the last step that committed.
Status db_migrate(Sqlite& db) {
  auto first = read_version(db);
  if (!first) return fail(first.error());
  const auto& steps = schema_steps();
  // With 26 steps, a store at 26 returns here without taking the write lock. So does one with a
  // higher number, which is left as it is and answered with success.
  if (*first >= static_cast<int64_t>(steps.size())) return {};

  // Starts at 1 and not at *first + 1, because each turn reads the version again under the lock
  // and skips what is done. A store at 24 goes through 24 empty transactions, then runs steps 25
  // and 26.
  for (int n = 1; n <= static_cast<int>(steps.size()); ++n) {
    const std::string step = "migration " + std::to_string(n);
    std::string err;
    // The write lock first, then the version: another process opening the
    // same store at the same moment has either done this step or waits.
    if (!exec_sql(db, "BEGIN IMMEDIATE", err)) return fail(AppError::db(step + ": begin: " + err));
    auto current = read_version(db);
    // Without the rollback the connection would keep the write lock after the error is returned.
    if (!current) {
      rollback(db);
      return fail(current.error());
    }
    // Two processes may both have read 25 above. The one that gets the lock first runs step 26 and
    // commits; the other, once it holds the lock, reads 26 here and skips. Its rollback has
    // nothing to undo but must end the transaction, or the next BEGIN would fail.
    if (*current >= n) {
      rollback(db);
      continue;
    }
    // Order within a step matters as well: step 19 adds conversations.customer_id before indexing
    // it, and step 25 adds practice before setting it. That UPDATE marks decisions on a system
    // card whose source_ref and hash are both, say, demo-invoice-7; other rows keep the default 0.
    for (std::string_view sql : steps[n - 1]) {
      // If tier is already there when step 8 runs, its first ALTER is skipped and superseded_by is
      // still added. This needs each ALTER in a string of its own: sqlite3_exec stops at the first
      // error, so SQL behind it in the same string would be skipped too.
      if (exec_sql(db, sql, err)) continue;
      // A column that is already there (a store whose version was not raised
      // after the column was added) is what the step wanted anyway.
      if (err.find("duplicate column name") != std::string::npos) continue;
      // Undoes the statements of this step that had already run. Step 24, for example, fails when
      // one staff_id has two shifts on the same date, since the unique index cannot be built; the
      // store then stays at 23, and the message names the step and the statement.
      rollback(db);
      return fail(AppError::db(step + " failed: " + err + " \u00b7 statement: " + std::string(sql)));
    }
    if (!exec_sql(db, "PRAGMA user_version = " + std::to_string(n), err)) {
      rollback(db);
      return fail(AppError::db(step + ": set user_version: " + err));
    }
    // A COMMIT that fails, for instance because the database is busy, can leave the transaction
    // open, so it is rolled back like any other failure.
    if (!exec_sql(db, "COMMIT", err)) {
      rollback(db);
      return fail(AppError::db(step + ": commit: " + err));
    }
  }
  // Reached only when every step has either committed here or been found done under the lock.
  return {};
}

}  // namespace korvane
