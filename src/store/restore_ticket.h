// The record of one staged or armed restore (staged.json, restore-pending.json):
// its strict reader, its flushed writer, and the table counts a staging
// report compares.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/sqlite.h"

namespace korvane {

inline constexpr const char* kStagedTicketName = "staged.json";
inline constexpr const char* kPendingTicketName = "restore-pending.json";

struct RestoreTicket {
  std::string staged_file;  // a file name inside restore-staging, never a path
  std::string sha256;
  int64_t bytes = 0;
  int64_t snapshot_ms = 0;
  std::string source;
  int64_t armed_ms = 0;
  std::string phase = "armed";
};
void to_json(Json& j, const RestoreTicket& t);

// The ticket in path, or nothing when the file is missing or unreadable, is
// not one JSON value, repeats a key or holds a value of the wrong type.
// Unknown keys are skipped; missing keys take their defaults.
std::optional<RestoreTicket> restore_ticket_parse(std::string_view text);
std::optional<RestoreTicket> restore_ticket_read(const std::filesystem::path& path);

// Writes path.part, flushes it, renames it over path and flushes the folder.
// Kind restore: "could not record the restore: …".
Status restore_ticket_write(const std::filesystem::path& path, const RestoreTicket& ticket);

// "SELECT count(*) FROM <table>" for one of the report's fixed table names;
// 0 on any failure.
int64_t store_table_count(Sqlite& db, std::string_view table);

}  // namespace korvane
