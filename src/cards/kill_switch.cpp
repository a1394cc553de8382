/*
 * Switches the panic stop on and off and keeps it across restarts. Both the command and the hotkey
 * change the in-memory flag first, then save the setting, then emit the event, so the change holds
 * for this run even when the save fails. At start, kill_switch_restore reads the setting back into
 * the flag, and stop_hotkey_install hooks up the key.
 */
#include "cards/kill_switch.h"

#include <cstdio>

#include "common/utf8.h"
#include "kernel/helpers.h"
#include "store/settings.h"

namespace korvane {

Status kill_switch_persist(DbState& db, bool paused) {
  // kill_switch_restore compares with the exact text true, so both must change together.
  const std::string_view value = paused ? "true" : "false";
  return with_db(db, [&](Sqlite& conn) -> Status {
    if (auto w = setting_write_locked(conn, kKillSwitchSetting, value, now_unix_ms()); !w) return w;
    // A write that reports success is not proof that the row stayed (a
    // trigger or a rule in an edited store can undo it): it must read back.
    auto row = setting_read_locked(conn, kKillSwitchSetting);
    if (!row) return fail(row.error());
    // Covers a missing row as well as a different text, since an empty optional never equals a
    // filled one.
    if (*row != std::optional<std::string>(value)) {
      return fail(AppError::db("the saved panic-stop row reads back as " +
                               (*row ? "\"" + clip_echo(**row) + "\"" : std::string("missing")) + ", not \"" +
                               std::string(value) + "\""));
    }
    return {};
  });
}

Result<std::optional<std::string>> kill_switch_load(DbState& db) { return db_read_setting(db, kKillSwitchSetting); }

void kill_switch_emit(AppHandle& app, bool paused, std::string_view origin) {
  Json payload = Json::object();
  payload["paused"] = paused;
  payload["origin"] = std::string(origin);
  app.emit(kKillSwitchEvent, payload);
}

namespace {

Status persist_or_log(DbState& db, bool paused) {
  auto st = kill_switch_persist(db, paused);
  if (!st) {
    std::fprintf(stderr, "[korvane-harness] panic-stop state not saved (a restart may not restore it): %s\n",
                 app_error_text(st.error()).c_str());
  }
  return st;
}

}  // namespace

Status kill_switch_set(AppHandle& app, KillSwitchState& ks, DbState& db, bool paused) {
  ks.paused.exchange(paused);
  auto saved = persist_or_log(db, paused);
  // Emitted even after a failed save, because the flag has changed either way; the error is
  // returned afterwards.
  kill_switch_emit(app, paused, "command");
  if (!saved) {
    // The flag stands for this run; the caller must hear that a restart
    // would not keep it.
    return fail(AppError::db(std::string(paused ? "the panic stop is on, but it could not be saved, so a restart "
                                                  "would lift it: "
                                                : "the panic stop is off, but it could not be saved, so a restart "
                                                  "would bring it back: ") +
                             saved.error().message));
  }
  return {};
}

// Can only switch the stop on, so repeated presses leave it on. Nothing is returned, so the line
// persist_or_log writes to stderr is the only report of a failed save.
void kill_switch_hotkey_stop(AppHandle& app, KillSwitchState& ks, DbState& db) {
  ks.paused.exchange(true);
  persist_or_log(db, true);
  kill_switch_emit(app, true, "hotkey");
  std::fprintf(stderr, "[korvane-harness] STOP hotkey fired — paused\n");
}

// An unreadable setting starts paused, a missing one starts running, and a stored text pauses only
// if it is exactly true.
void kill_switch_restore(KillSwitchState& ks, DbState& db) {
  auto row = kill_switch_load(db);
  if (!row) {
    std::fprintf(stderr, "[korvane-harness] panic-stop state unreadable, starting paused: %s\n",
                 app_error_text(row.error()).c_str());
    ks.paused.store(true);
    return;
  }
  ks.paused.store(row->has_value() && **row == "true");
}

std::expected<std::unique_ptr<GlobalHotkey>, std::string> stop_hotkey_register(AppStates& states, AppHandle& app) {
  KillSwitchState* ks = states.get<KillSwitchState>();
  DbState* db = states.get<DbState>();
  if (!ks || !db) {
    return std::unexpected(std::string("[korvane-harness] global-shortcut plugin failed (non-fatal): ") +
                           "the panic-stop state is not registered");
  }
  AppHandle* handle = &app;
  // The callback keeps bare pointers, so app and both states must live as long as the grab. It
  // hands the work to post_main instead of stopping in the callback itself.
  auto grab = hotkey_grab_ctrl_alt("p", [handle, ks, db] {
    handle->post_main([handle, ks, db] { kill_switch_hotkey_stop(*handle, *ks, *db); });
  });
  if (grab) return std::move(*grab);
  if (grab.error().no_display) {
    return std::unexpected("[korvane-harness] global-shortcut plugin failed (non-fatal): " + grab.error().cause);
  }
  return std::unexpected(std::string("[korvane-harness] STOP hotkey '") + kStopHotkey +
                         "' not registered (non-fatal): " + grab.error().cause);
}

// A failed registration is only logged, and the program goes on without the hotkey.
void stop_hotkey_install(AppStates& states, AppHandle& app) {
  auto grab = stop_hotkey_register(states, app);
  if (!grab) {
    std::fprintf(stderr, "%s\n", grab.error().c_str());
    return;
  }
  // Held until the process ends; never torn down while events may still come.
  static GlobalHotkey* held = nullptr;
  held = grab->release();
  (void)held;
}

}  // namespace korvane
