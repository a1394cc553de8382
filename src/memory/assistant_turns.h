// The assistant's conversation threads and turns, the turns' vectors and
// the search over past turns.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "kernel/app_error.h"
#include "memory/cosine.h"
#include "store/db_state.h"

namespace korvane {

// One turn together with the thread it belongs to; title is used only if that thread doesn't exist
// yet. The command table fills this struct by position, so a field moved or inserted among others
// of the same type would shift values without a compile error.
struct TurnAppend {
  std::string thread_id, title, id, role, text, route;
  std::optional<std::string> frames_json;
  bool refused = false, error = false, held = false, reg = false;
  int64_t ts = 0;
};
Status db_append_assistant_turn(DbState& s, const TurnAppend& t);
// An absent limit means 50 threads here and 500 turns in the list below.
Result<Json> db_list_assistant_threads(DbState& s, const std::optional<uint32_t>& limit);
Result<Json> db_list_assistant_turns(DbState& s, const std::string& thread_id, const std::optional<uint32_t>& limit);
Status db_rename_assistant_thread(DbState& s, const std::string& thread_id, const std::string& title);
Status db_delete_assistant_thread(DbState& s, const std::string& thread_id);

// An empty embedding is accepted and changes nothing.
Status db_save_turn_vector(DbState& s, const std::string& turn_id, const Blob& embedding);
Result<Json> db_search_assistant_turns(DbState& s, const Blob& query, const std::optional<uint32_t>& top_k,
                                       const std::optional<float>& min_score);

}  // namespace korvane
