// The panic stop: one process-wide flag that every outward action reads
// before it acts, changed only by pause_all, resume_all and the STOP hotkey,
// kept in the settings row "kill_switch_paused" across restarts.
#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/app_error.h"
#include "kernel/app_handle.h"
#include "kernel/app_states.h"
#include "platform/hotkey_x11.h"
#include "store/db_state.h"
#include "store/kill_switch_flag.h"

namespace korvane {

inline constexpr const char* kKillSwitchEvent = "kill-switch-changed";
inline constexpr const char* kStopHotkey = "CommandOrControl+Alt+P";

// Writes the settings row ("true" / "false").
Status kill_switch_persist(DbState& db, bool paused);
// The row's value text; nothing when there is no row.
Result<std::optional<std::string>> kill_switch_load(DbState& db);
// Sends "kill-switch-changed" {paused, origin} to the interface.
void kill_switch_emit(AppHandle& app, bool paused, std::string_view origin);

// pause_all (true) and resume_all (false): set the flag, persist it, emit
// with origin "command". A failed save is logged and answered as an error of
// kind db (the flag and the event stand), never as success.
Status kill_switch_set(AppHandle& app, KillSwitchState& ks, DbState& db, bool paused);
// The STOP hotkey's press: pause, persist, emit with origin "hotkey", log.
void kill_switch_hotkey_stop(AppHandle& app, KillSwitchState& ks, DbState& db);

// Start-up, right after the store opens: paused when the row holds exactly
// "true", and also when the row cannot be read at all (a store that did not
// open, a failing query), so a stop in force is never lifted by a failed read.
// A missing row means running.
void kill_switch_restore(KillSwitchState& ks, DbState& db);

// Grabs Ctrl+Alt+P system-wide; each press runs kill_switch_hotkey_stop on
// the main thread. On failure, the non-fatal line to log (without newline).
std::expected<std::unique_ptr<GlobalHotkey>, std::string> stop_hotkey_register(AppStates& states, AppHandle& app);
// Start-up's STOP hotkey step: registers and keeps the grab for the life of
// the process, or logs the non-fatal line. Call on the main thread.
void stop_hotkey_install(AppStates& states, AppHandle& app);

}  // namespace korvane
