// The settings table: one JSON text per key, read, written and deleted the
// same way for every subsystem; legacy cloud-key rows are masked on read and
// refused on write, because provider keys live only in the credential store.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/app_error.h"
#include "store/db_state.h"
#include "store/sqlite.h"

namespace korvane {

// The masked reply for a legacy cloud-key row that holds a key.
inline constexpr const char* kCloudKeyMasked = "masked:cloud-key-present";

// On a connection the caller already holds locked (inside its transaction or none).
Result<std::optional<std::string>> setting_read_locked(Sqlite& db, std::string_view key);
Status setting_write_locked(Sqlite& db, std::string_view key, std::string_view value_json, int64_t now_ms);
Status setting_delete_locked(Sqlite& db, std::string_view key);

// Through the store state, one statement each. db_read_setting never masks;
// db_set_setting refuses "cloud_key_" keys before the store is looked at.
Result<std::optional<std::string>> db_read_setting(DbState& s, std::string_view key);
Status db_set_setting(DbState& s, std::string_view key, std::string_view value_json);
Status db_delete_setting(DbState& s, std::string_view key);

// The page's own write and delete of a row. The panic stop's row changes only
// through pause and resume, which also announce the change, so these refuse it.
Status db_set_setting_from_page(DbState& s, std::string_view key, std::string_view value_json);
Status db_delete_setting_from_page(DbState& s, std::string_view key);

// A check that a room above the store runs on a value the page saves under
// one key: the refusal, or success. The start-up wiring registers them (a
// later registration for the same key replaces the earlier one), so a
// refused value never gets stored.
using SettingSaveCheck = std::function<Status(std::string_view value_json)>;
void settings_check_page_saves(std::string key, SettingSaveCheck check);

// The interface's read: db_read_setting followed by the cloud-key masking.
Result<std::optional<std::string>> db_get_setting(DbState& s, std::string_view key);

}  // namespace korvane
