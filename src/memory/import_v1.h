// Bringing the previous generation's memory file (korvane.db in the data
// folder) into the current store: read-only, content-derived ids, repeatable.
#pragma once
#include <filesystem>
#include <string>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

// 8 lower-case hex digits of the 32-bit FNV-1a of the key.
std::string v1_row_id(const std::string& key);

Result<Json> v1_import_probe_at(const std::filesystem::path& file);
Result<Json> v1_import_run_at(DbState& s, const std::filesystem::path& file);
Result<Json> v1_import_probe();
Result<Json> v1_import_run(DbState& s);

}  // namespace korvane
