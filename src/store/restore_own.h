// What a restore never brings back: a restore returns the business's data,
// never a send in flight, the operator's consent, or where a secret may go.
// After a completed restore the held sends of the backup are dropped, its
// approvals mint nothing, and the settings that hold consent or a
// destination are this installation's own, taken from the store it set aside.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/app_error.h"
#include "store/backups.h"
#include "store/sqlite.h"

namespace korvane {

// The ids of the cards whose approval came with a restored backup, as a JSON
// array; the act door mints no token for any of them.
inline constexpr const char* kRestoredApprovalsKey = "restored_approvals_v1";

// A settings row that belongs to this installation rather than to the
// business's data. prefix: every key that begins with it.
struct InstallationSetting {
  std::string_view key;
  bool prefix = false;
  // When this installation had no row, the backup's is kept: it can only
  // narrow what goes out (the send policy).
  bool backup_fills_gap = false;
};
const std::vector<InstallationSetting>& installation_settings();

// Runs after a completed restore, on the restored store, before anything
// else reads it, in one transaction: the held-send rows are deleted, the
// approved cards are listed under kRestoredApprovalsKey, and each
// installation setting is replaced by the set-aside store's row (none when
// there was no store before, or it cannot be read). Answers how many held
// sends (practice holds not counted) were dropped. An error means nothing of
// it was written; the caller must not hand the store on.
Result<int64_t> restore_keep_installation_own(Sqlite& db, const std::filesystem::path& set_aside_file);

// Whether the card's approval came with a restored backup: the act door and
// the coding agent's allow then refuse. An unreadable list counts as yes.
Result<bool> approval_came_with_restore(Sqlite& db, const std::string& card_id);

}  // namespace korvane
