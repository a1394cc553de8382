// Draft origins: per conversation, the text a reply draft started from, so
// the approved send can be compared with where it began.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

// Stamps the draft text unchanged, replacing an earlier stamp; a draft that
// is empty apart from white space writes nothing.
Status db_stamp_draft_origin(DbState& db, const std::string& conversation_id, const std::string& draft_text,
                             int64_t ts);
// The stamped text, or nothing when the conversation has none.
Result<std::optional<std::string>> db_get_draft_origin(DbState& db, const std::string& conversation_id);

}  // namespace korvane
