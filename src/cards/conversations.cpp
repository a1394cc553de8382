/*
 * Reads conversations and messages from JSON, stores them and lists them back. read_record fills
 * the structs, the db_ functions bind them to SQL, and to_json writes the listed rows out again. A
 * conversation row has two writers with different rules: db_save_conversation merges the unread
 * count and times with what is stored, while the meta upsert overwrites the count and last message
 * time and is the one that sets chat_id. SQL columns, bound values and struct fields are matched
 * by position, so a new column has to be added at the same place in each.
 */
#include "cards/conversations.h"

#include "kernel/record_reader.h"

namespace korvane {

namespace {

// Runs one prepared statement per element inside one deferred transaction;
// the first failure rolls the whole list back.
template <class T, class Bind>
Status batch(Sqlite& db, const char* sql, const std::vector<T>& items, Bind&& bind) {
  // Each early return below leaves the transaction uncommitted, which is what undoes the items
  // already run. An empty list still prepares the statement and commits nothing.
  auto txn = Txn::begin(db);
  if (!txn) return fail(txn.error());
  {
    // The statement lives in its own block so that it is gone before the commit. It is prepared
    // once and reused for every item.
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    for (const T& item : items) {
      sqlite3_reset(st->raw());  // a finished statement takes no new bindings until reset
      bind(*st, item);
      if (auto r = st->run(); !r) return r;
    }
  }
  return txn->commit();
}

// The query must yield the id as its first column. Nothing is bound, so sql cannot contain
// placeholders that need a value.
Result<std::vector<std::string>> list_ids(DbState& state, const char* sql) {
  return with_db(state, [&](Sqlite& db) -> Result<std::vector<std::string>> {
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    return step_rows<std::string>(*st, [](const Stmt& s) { return s.text(0); });
  });
}

}  // namespace

// chat_id is not among the fields read, so a conversation coming in as JSON cannot claim a chat;
// out.chat_id keeps whatever it held.
bool read_record(const Json& v, ConversationRow& out, std::string& err) {
  return RecordReader(v, "struct ConversationRow", err, kRepeatsOfFieldsRefused)
      .text("id", out.id)
      .opt_text("watcher_id", out.watcher_id)
      .text("source_label", out.source_label)
      .text("contact_label", out.contact_label)
      .opt_text("avatar_text", out.avatar_text)
      .opt_text("preview", out.preview, TextKind::Long)
      .i64("unread_count", out.unread_count)
      .text("status", out.status)
      .i64("last_msg_ms", out.last_msg_ms)
      .i64("created_ms", out.created_ms)
      .opt_text("avatar_thumb", out.avatar_thumb, TextKind::Long)
      .opt_text("customer_id", out.customer_id)
      .ok();
}

bool read_record(const Json& v, ConvMeta& out, std::string& err) {
  // These two may be absent in the JSON while the struct holds plain strings. They are read into
  // optionals first and absence becomes "", which the upsert's SQL takes as "nothing given".
  std::optional<std::string> preview, avatar;
  bool ok = RecordReader(v, "struct ConvMeta", err, kRepeatsOfFieldsRefused)
                .text("id", out.id)
                .text("watcher_id", out.watcher_id)
                .text("source_label", out.source_label)
                .text("contact_label", out.contact_label)
                .text("avatar_text", out.avatar_text)
                .opt_text("preview", preview, TextKind::Long)
                .opt_text("avatar", avatar, TextKind::Long)
                .i64("unread_count", out.unread_count)
                .i64("last_msg_ms", out.last_msg_ms)
                .i64("created_ms", out.created_ms)
                .opt_text("chat_id", out.chat_id)
                .ok();
  // Both assignments run even when reading failed, so out is only meaningful when the result is
  // true.
  out.preview = preview.value_or("");
  out.avatar = avatar.value_or("");
  return ok;
}

bool read_record(const Json& v, MessageRow& out, std::string& err) {
  return RecordReader(v, "struct MessageRow", err, kRepeatsOfFieldsRefused)
      .text("id", out.id)
      .text("conversation_id", out.conversation_id)
      .text("direction", out.direction)
      .text("text", out.text, TextKind::Long)
      .opt_text("sender_label", out.sender_label)
      .opt_text("source_capture_id", out.source_capture_id)
      .i64("ts", out.ts)
      .opt_text("media_thumb", out.media_thumb, TextKind::Long)
      .ok();
}

// Optional fields without a value are passed through json_or_null instead of being left out, so
// each object carries the same 13 keys.
void to_json(Json& j, const ConversationRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["watcher_id"] = json_or_null(r.watcher_id);
  j["source_label"] = r.source_label;
  j["contact_label"] = r.contact_label;
  j["avatar_text"] = json_or_null(r.avatar_text);
  j["preview"] = json_or_null(r.preview);
  j["unread_count"] = r.unread_count;
  j["status"] = r.status;
  j["last_msg_ms"] = r.last_msg_ms;
  j["created_ms"] = r.created_ms;
  j["avatar_thumb"] = json_or_null(r.avatar_thumb);
  j["customer_id"] = json_or_null(r.customer_id);
  j["chat_id"] = json_or_null(r.chat_id);
}

void to_json(Json& j, const MessageRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["conversation_id"] = r.conversation_id;
  j["direction"] = r.direction;
  j["text"] = r.text;
  j["sender_label"] = json_or_null(r.sender_label);
  j["source_capture_id"] = json_or_null(r.source_capture_id);
  j["ts"] = r.ts;
  j["media_thumb"] = json_or_null(r.media_thumb);
}

// An existing row is updated in place instead of replaced, because a replacement would lose the
// columns this statement does not name, customer_id and chat_id. With 5 unread stored and 2 given,
// 5 stays; a lower count gets in only through the meta upsert. The given status counts just for a
// new row, since the update part leaves it out. The preview is overwritten even by an absent one,
// whereas an absent picture keeps the stored one.
Status db_save_conversation(DbState& state, const ConversationRow& c) {
  return with_db(state, [&](Sqlite& db) -> Status {
    auto st = db.prepare(
        "INSERT INTO conversations (id, watcher_id, source_label, contact_label, avatar_text, preview, "
        "unread_count, status, last_msg_ms, created_ms, avatar_thumb) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
        "ON CONFLICT(id) DO UPDATE SET watcher_id = excluded.watcher_id, source_label = excluded.source_label, "
        "contact_label = excluded.contact_label, avatar_text = excluded.avatar_text, preview = excluded.preview, "
        "unread_count = MAX(conversations.unread_count, excluded.unread_count), "
        "last_msg_ms = MAX(conversations.last_msg_ms, excluded.last_msg_ms), "
        "created_ms = MIN(conversations.created_ms, excluded.created_ms), "
        "avatar_thumb = COALESCE(excluded.avatar_thumb, conversations.avatar_thumb)");
    if (!st) return fail(st.error());
    st->bind_all(c.id, c.watcher_id, c.source_label, c.contact_label, c.avatar_text, c.preview, c.unread_count,
                 c.status, c.last_msg_ms, c.created_ms, c.avatar_thumb);
    return st->run();
  });
}

Result<std::vector<ConversationRow>> db_list_conversations(DbState& state) {
  return with_db(state, [&](Sqlite& db) -> Result<std::vector<ConversationRow>> {
    auto st = db.prepare(
        "SELECT id, watcher_id, source_label, contact_label, avatar_text, preview, unread_count, status, "
        "last_msg_ms, created_ms, avatar_thumb, customer_id, chat_id FROM conversations ORDER BY last_msg_ms DESC");
    if (!st) return fail(st.error());
    return step_rows<ConversationRow>(*st, [](const Stmt& s) {
      // The struct is filled by position: the 13 values follow both the SELECT list and the field
      // order of ConversationRow. Swapping two text columns in one place would compile and mix up
      // the data.
      return ConversationRow{s.text(0), s.opt_text(1), s.text(2), s.text(3), s.opt_text(4),  s.opt_text(5),
                             s.i64(6),  s.text(7),     s.i64(8),  s.i64(9),  s.opt_text(10), s.opt_text(11),
                             s.opt_text(12)};
    });
  });
}

// Suppose "hi" is stored with time 100. A row with "yo" at 100 leaves the preview alone, and one
// at 101 replaces it. The comparison sees the stored time, not the one being assigned, whatever
// the order of the assignments. A row without a chat id takes the first one given and keeps it.
// When the WHERE rejects an update, that item changes nothing, yet it is no error and the rest of
// the list goes on.
Status db_upsert_conversations_meta(DbState& state, const std::vector<ConvMeta>& rows) {
  return with_db(state, [&](Sqlite& db) -> Status {
    // The preview moves only to a non-empty text, and only when the stored
    // one is empty or the given row is strictly newer.
    return batch(db,
                 "INSERT INTO conversations (id, watcher_id, source_label, contact_label, avatar_text, preview, "
                 "unread_count, status, last_msg_ms, created_ms, avatar_thumb, chat_id) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'open', ?8, ?9, NULLIF(?10, ''), ?11) "
                 "ON CONFLICT(id) DO UPDATE SET watcher_id = excluded.watcher_id, "
                 "source_label = excluded.source_label, contact_label = excluded.contact_label, "
                 "avatar_text = excluded.avatar_text, "
                 "preview = CASE WHEN excluded.preview <> '' AND (conversations.preview = '' OR "
                 "excluded.last_msg_ms > conversations.last_msg_ms) THEN excluded.preview "
                 "ELSE conversations.preview END, "
                 "unread_count = excluded.unread_count, last_msg_ms = excluded.last_msg_ms, "
                 "avatar_thumb = COALESCE(excluded.avatar_thumb, conversations.avatar_thumb), "
                 "chat_id = COALESCE(conversations.chat_id, excluded.chat_id) "
                 // A conversation tied to one chat is never written by another chat, or by a
                 // chat without an id, that maps to the same row.
                 "WHERE conversations.chat_id IS NULL OR conversations.chat_id = excluded.chat_id",
                 rows, [](Stmt& st, const ConvMeta& m) {
                   // Eleven values for twelve columns: the status is the literal 'open' in the
                   // SQL. created_ms matters only for a new row, and an empty avatar becomes NULL
                   // through NULLIF, so that COALESCE keeps the stored picture.
                   st.bind_all(m.id, m.watcher_id, m.source_label, m.contact_label, m.avatar_text, m.preview,
                               m.unread_count, m.last_msg_ms, m.created_ms, m.avatar, m.chat_id);
                 });
  });
}

Status db_delete_conversation(DbState& state, const std::string& id) {
  return with_db(state, [&](Sqlite& db) -> Status {
    auto txn = Txn::begin(db);
    if (!txn) return fail(txn.error());
    // Messages first: the conversation row cannot go while messages name it.
    for (const char* sql :
         {"DELETE FROM messages WHERE conversation_id = ?1", "DELETE FROM conversations WHERE id = ?1"}) {
      // Both statements take the id as their sole parameter. If the second one fails, the return
      // skips the commit and the messages stay too. An unknown id deletes nothing and still
      // succeeds.
      auto st = db.prepare(sql);
      if (!st) return fail(st.error());
      st->bind_all(id);
      if (auto r = st->run(); !r) return r;
    }
    return txn->commit();
  });
}

// Replacing is whole, unlike for conversations: a message saved again without a media_thumb or
// sender_label loses the stored one. When a list holds the same id twice, the later entry remains.
Status db_save_messages(DbState& state, const std::vector<MessageRow>& messages) {
  return with_db(state, [&](Sqlite& db) -> Status {
    return batch(db,
                 "INSERT OR REPLACE INTO messages (id, conversation_id, direction, text, sender_label, "
                 "source_capture_id, ts, media_thumb) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                 messages, [](Stmt& st, const MessageRow& m) {
                   st.bind_all(m.id, m.conversation_id, m.direction, m.text, m.sender_label, m.source_capture_id, m.ts,
                               m.media_thumb);
                 });
  });
}

// Messages with an equal ts come in no set order. An unknown conversation gives an empty list, not
// an error.
Result<std::vector<MessageRow>> db_list_messages(DbState& state, const std::string& conversation_id) {
  return with_db(state, [&](Sqlite& db) -> Result<std::vector<MessageRow>> {
    auto st = db.prepare(
        "SELECT id, conversation_id, direction, text, sender_label, source_capture_id, ts, media_thumb "
        "FROM messages WHERE conversation_id = ?1 ORDER BY ts ASC");
    if (!st) return fail(st.error());
    st->bind_all(conversation_id);
    return step_rows<MessageRow>(*st, [](const Stmt& s) {
      return MessageRow{s.text(0),     s.text(1),     s.text(2), s.text(3),
                        s.opt_text(4), s.opt_text(5), s.i64(6),  s.opt_text(7)};
    });
  });
}

// The inner query picks the newest ids to keep and the outer one deletes the rest: with times 10,
// 20, 30 and keep 2, the message at 10 goes. Drafts are excluded twice for two reasons: outside so
// that they are not deleted, inside so that they do not use up places among the kept. With keep 0
// the inner list is empty and every message that is not a draft goes.
Status db_prune_conversation(DbState& state, const std::string& conversation_id, int64_t keep) {
  return with_db(state, [&](Sqlite& db) -> Status {
    auto st = db.prepare(
        "DELETE FROM messages WHERE conversation_id = ?1 AND direction != 'draft' AND id NOT IN ( "
        "SELECT id FROM messages WHERE conversation_id = ?1 AND direction != 'draft' ORDER BY ts DESC LIMIT ?2 )");
    if (!st) return fail(st.error());
    st->bind_all(conversation_id, keep);
    return st->run();
  });
}

// DISTINCT gives each conversation once however many messages it has. One that also holds a draft
// can appear in the drafted list as well.
Result<std::vector<std::string>> db_list_populated_conversation_ids(DbState& state) {
  return list_ids(state, "SELECT DISTINCT conversation_id FROM messages WHERE direction != 'draft'");
}

Result<std::vector<std::string>> db_list_drafted_conversation_ids(DbState& state) {
  // TRIM without a second argument removes only U+0020.
  return list_ids(state,
                  "SELECT DISTINCT conversation_id FROM messages WHERE direction = 'draft' AND TRIM(text) != ''");
}

}  // namespace korvane
