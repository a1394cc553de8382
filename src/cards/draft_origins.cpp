/*
 * Keeps one starting text per conversation in send_draft_origins, written by the stamp function
 * and read back by the getter, each inside with_db.
 */
#include "cards/draft_origins.h"

#include "common/utf8.h"

namespace korvane {

Status db_stamp_draft_origin(DbState& state, const std::string& conversation_id, const std::string& draft_text,
                             int64_t ts) {
  return with_db(state, [&](Sqlite& db) -> Status {
    // Success without a write: an earlier stamp survives a blank draft. Trimming serves this test
    // only, and the text is stored with its spaces.
    if (trim_unicode_space(draft_text).empty()) return {};
    auto st = db.prepare(
        "INSERT OR REPLACE INTO send_draft_origins (conversation_id, draft_text, stamped_ms) VALUES (?1, ?2, ?3)");
    if (!st) return fail(st.error());
    st->bind_all(conversation_id, draft_text, ts);
    return st->run();
  });
}

Result<std::optional<std::string>> db_get_draft_origin(DbState& state, const std::string& conversation_id) {
  return with_db(state, [&](Sqlite& db) -> Result<std::optional<std::string>> {
    auto st = db.prepare("SELECT draft_text FROM send_draft_origins WHERE conversation_id = ?1");
    if (!st) return fail(st.error());
    st->bind_all(conversation_id);
    auto r = st->step();
    if (!r) return fail(r.error());
    // Having no stamp is a success with an empty optional, so callers can tell it from the failed
    // step above.
    if (!*r) return std::optional<std::string>{};
    return std::optional<std::string>(st->text(0));
  });
}

}  // namespace korvane
