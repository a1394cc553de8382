// The UI scheduler's record of background work that survives a crash: rows
// saved before a job starts and deleted when it ends. The store keeps them
// only; kind and payload are opaque.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

struct JobRow {
  std::string key;
  std::string kind;
  std::string payload_json;
  int64_t created_ms = 0;
};
bool read_record(const Json& v, JobRow& out, std::string& err);
void to_json(Json& j, const JobRow& r);

// Saves the row, replacing a row of the same key whole.
Status db_save_job(DbState& s, const JobRow& row);
// Every row, oldest created_ms first.
Result<std::vector<JobRow>> db_list_jobs(DbState& s);
// A key that is not there is no error.
Status db_delete_job(DbState& s, const std::string& key);
// Deletes rows created strictly before before_ms; answers how many went.
Result<int64_t> db_prune_jobs(DbState& s, int64_t before_ms);

}  // namespace korvane
