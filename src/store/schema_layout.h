// What a store's schema holds, as comparable facts: each table by its column
// definitions and table constraints as parsed from its SQL, each index,
// trigger and view by its SQL's tokens. Spacing, comments, the letter case of
// keywords and names, and the order of columns do not count; a CHECK, a
// COLLATE, a DEFAULT or a conflict clause does.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace korvane {

// One schema object: what it is ("table", "index", "trigger", "view"), its
// name, the table it belongs to, and its facts in sorted order.
struct SchemaObject {
  std::string type, name, table;
  std::vector<std::string> facts;
};

// Keyed by type and name ("table settings"). Every object is in it, SQLite's
// own (autoindexes, sqlite_sequence, sqlite_stat*) included.
using SchemaLayout = std::map<std::string, SchemaObject>;

// The tokens of SQL text: words and names upper-cased, quotes taken off names
// that need none, string literals kept as written, comments dropped.
std::vector<std::string> sql_tokens(std::string_view sql);

// The layout of an open store; nothing when its schema cannot be read.
std::optional<SchemaLayout> schema_layout_read(Sqlite& db);
// The layout the schema steps make up to `version`.
std::optional<SchemaLayout> schema_layout_at_version(int64_t version);

// Columns that the steps after `version` add with ADD COLUMN, by table: a
// store that already has one (as the step wrote it) is what the steps accept.
std::map<std::string, std::set<std::string>> schema_later_columns(int64_t version);

// Empty when `have` holds exactly what `want` holds (columns in `tolerated`
// aside); otherwise the first difference, in words.
std::string schema_layout_difference(const SchemaLayout& have, const SchemaLayout& want,
                                     const std::map<std::string, std::set<std::string>>& tolerated = {});

}  // namespace korvane
