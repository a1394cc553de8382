// The store's schema: 25 ordered steps of single SQL statements that bring a
// database from any older version up to the current one, and their runner.
#pragma once
#include <string_view>
#include <vector>

#include "kernel/app_error.h"
#include "store/sqlite.h"

namespace korvane {

// The current schema version: the number of steps.
inline constexpr int kSchemaVersion = 26;

// Step n (1-based) is schema_steps()[n - 1]: its statements in order.
const std::vector<std::vector<std::string_view>>& schema_steps();

// Brings the connection's schema up to kSchemaVersion, one transaction per
// step. A store above the current version is left as it is. Kind db.
Status db_migrate(Sqlite& db);

}  // namespace korvane
