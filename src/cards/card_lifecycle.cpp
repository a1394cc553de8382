/*
 * Turns card saves and decisions into kernel commands, and writes rows directly where no command
 * applies. Each door runs its command under the connection lock, translates the kernel's refusals
 * into its own errors, and hands a log entry to the ledger only when the command really applied
 * something. The direct writes read the stored status first and refuse an approved row, so
 * approval is reached through card_approve alone.
 */
#include "cards/card_lifecycle.h"

#include <optional>

#include "cards/kernel_dispatch.h"
#include "kernel/helpers.h"
#include "store/action_log.h"

namespace korvane {

namespace {

// Runs one kernel command under the connection lock. The outer error is the
// store being closed; the inner one is the kernel's own.
Result<KernelResult> apply_locked(DbState& s, const KernelCommand& cmd, int64_t ts) {
  // Callers must test both layers: first the outer result, then the one inside it, before they
  // read the outcome.
  return with_db(s, [&](Sqlite& db) -> Result<KernelResult> { return kernel_apply_command(db, cmd, std::nullopt, ts); });
}

// A replayed command, or one that produced no sequences, counts as nothing new, so repeating a
// decision does not announce it a second time.
bool applied_something(const KernelOutcome& o) { return !o.replayed && !o.sequences.empty(); }

// The kind is tested first because the refusal only describes the error when the kernel refused
// the command.
bool refused_with(const KernelError& e, CardTransitionError::Kind k) {
  return e.kind == KernelError::Refused && e.refusal.kind == k;
}

ActionLogEntry log_entry(std::string watcher, std::string classification, std::optional<std::string> text,
                         const std::string& card_id, int64_t ts) {
  ActionLogEntry e;
  e.watcher_id = std::move(watcher);
  e.classification = std::move(classification);
  e.action_text = std::move(text);
  e.card_id = card_id;
  e.ts = ts;
  return e;
}

// Matched by its source alone, whatever its id; such a card skips admission and is saved as a
// plain row even when new and pending.
bool is_welcome_card(const CardRow& c) { return c.source_kind == "system" && c.source_ref == "welcome"; }

// The write of a whole row, refused over an approved one.
Status generic_card_write(DbState& s, const CardRow& c) {
  return with_db(s, [&](Sqlite& db) -> Status {
    {
      // The check and the write share one with_db call. If they were split, another caller could
      // approve the card in between and have the approval overwritten.
      auto st = db.prepare("SELECT status FROM cards WHERE id = ?1");
      if (!st) return fail(st.error());
      st->bind_all(c.id);
      auto row = st->step();
      if (!row) return fail(row.error());
      if (*row && st->text(0) == "approved") {
        return fail(AppError::db("card write refused: card '" + c.id +
                                 "' is approved. An approved row is frozen against the generic write path"));
      }
    }
    // OR REPLACE drops the old row and inserts a new one, so a column without a value becomes null
    // rather than keeping its earlier content. The placeholders, the column list and the bind
    // order below must stay in step.
    auto st = db.prepare(
        "INSERT OR REPLACE INTO cards (id, kind, badge, badge_tone, time_label, title, subtitle, body_json, draft, "
        "labels_json, source_kind, source_ref, status, hash, ts, archetype, payload_json) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
    if (!st) return fail(st.error());
    st->bind_all(c.id, c.kind, c.badge, c.badge_tone, c.time_label, c.title, c.subtitle, c.body_json, c.draft,
                 c.labels_json, c.source_kind, c.source_ref, c.status, c.hash, c.ts, c.archetype, c.payload_json);
    return st->run();
  });
}

AppError never_mutated(const std::string& id) {
  return AppError::db("status write refused: card '" + id + "' is approved. A decided card is re-proposed, never mutated");
}

}  // namespace

Status db_save_card(DbState& s, const CardRow& card) {
  if (card.status == "approved") {
    return fail(AppError::db("card write refused: status 'approved' is not writable through db_save_card (card '" +
                             card.id + "'). Approval goes through card_approve"));
  }
  // Only an id not yet stored is proposed. Saving a pending card whose id exists falls through to
  // the generic write, as does a save with any other status but "approved".
  if (card.status == "pending" && !is_welcome_card(card)) {
    auto exists = with_db(s, [&](Sqlite& db) -> Result<bool> {
      auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM cards WHERE id = ?1)");
      if (!st) return fail(st.error());
      st->bind_all(card.id);
      auto row = st->step();
      if (!row) return fail(row.error());
      return *row && st->i64(0) != 0;
    });
    if (!exists) return fail(exists.error());
    if (!*exists) {
      // Admission. The lock is released while the card's JSON is built.
      kcmd::Propose p{card.id, card.hash, card.source_kind, card.source_ref, card.title, card_row_json_text(card)};
      auto r = apply_locked(s, p, card.ts);
      if (!r) return fail(r.error());
      // The outer result held, so this looks at the kernel's own answer. A refusal is reworded as
      // an admission error, other failures are converted as they are.
      if (!*r) {
        if (r->error().kind == KernelError::Refused) {
          return fail(AppError::db("admission refused: " + r->error().refusal.message()));
        }
        return fail(kernel_error_to_app_error(r->error()));
      }
      if (applied_something(**r)) {
        ledger_emit_appended(
            log_entry(card.source_kind + ":" + card.source_ref, "card_proposed", std::nullopt, card.id, card.ts));
      }
      return {};
    }
  }
  return generic_card_write(s, card);
}

Status card_approve(DbState& s, const std::string& card_id) {
  // Taken once, so that the kernel command and the announced log entry carry the same time.
  int64_t ts = now_unix_ms();
  auto r = apply_locked(s, kcmd::Approve{card_id}, ts);
  if (!r) return fail(r.error());
  if (!*r) {
    const KernelError& e = r->error();
    if (refused_with(e, CardTransitionError::NoCardRow)) {
      return fail(AppError::act("approve transition refused: no card row '" + card_id + "'"));
    }
    // Both refusals carry the card's present status, which goes into the message so the operator
    // sees why approval failed.
    if (refused_with(e, CardTransitionError::DecidedCard) || refused_with(e, CardTransitionError::UnknownStatus)) {
      return fail(AppError::act("approve transition refused: card '" + card_id + "' is '" + e.refusal.status +
                                "'. A decided card is re-proposed, not re-approved"));
    }
    return fail(kernel_error_to_app_error(e));
  }
  if (applied_something(**r)) {
    ledger_emit_appended(log_entry("ui:card-approve", "card_approved", "card approved by the operator", card_id, ts));
  }
  return {};
}

Status db_set_card_status(DbState& s, const std::string& id, const std::string& status) {
  if (status == "approved") {
    return fail(AppError::db("status write refused: 'approved' is not writable through db_set_card_status (card '" +
                             id + "'). Approval goes through card_approve"));
  }
  int64_t ts = now_unix_ms();
  // Left empty when the text matches none of the three kernel statuses; that sends the call to the
  // direct update at the end. A matched text also names the log class: "rejected" gives
  // "card_rejected".
  std::optional<KernelCommand> cmd;
  std::optional<ActionLogEntry> entry;
  if (status == "rejected") {
    cmd = kcmd::Reject{id};
    entry = log_entry("ui:card-decide", "card_" + status, "card rejected by the operator", id, ts);
  } else if (status == "snoozed") {
    cmd = kcmd::Snooze{id};
    entry = log_entry("ui:card-decide", "card_" + status, "card snoozed by the operator", id, ts);
  } else if (status == "pending") {
    cmd = kcmd::Requeue{id};  // a requeue writes no log row and announces nothing
  }

  if (cmd) {
    auto r = apply_locked(s, *cmd, ts);
    if (!r) return fail(r.error());
    if (!*r) {
      const KernelError& e = r->error();
      // Deciding a card that is gone succeeds quietly, as the direct update below also does when
      // no row matches.
      if (refused_with(e, CardTransitionError::NoCardRow)) return {};
      // Only an approved card gets the special message; a card decided in another way is reported
      // with the kernel's error.
      if (refused_with(e, CardTransitionError::DecidedCard) && e.refusal.status == "approved") {
        return fail(never_mutated(id));
      }
      return fail(kernel_error_to_app_error(e));
    }
    if (applied_something(**r) && entry) ledger_emit_appended(*entry);
    return {};
  }

  // Any other status text: written directly, never over an approved row.
  return with_db(s, [&](Sqlite& db) -> Status {
    // The status check and the update belong to one transaction, and the commit is reached only
    // after the update has run.
    auto txn = Txn::begin(db);
    if (!txn) return fail(txn.error());
    {
      auto st = db.prepare("SELECT status FROM cards WHERE id = ?1");
      if (!st) return fail(st.error());
      st->bind_all(id);
      auto row = st->step();
      if (!row) return fail(row.error());
      if (*row && st->text(0) == "approved") return fail(never_mutated(id));
    }
    auto up = db.prepare("UPDATE cards SET status = ?1 WHERE id = ?2");
    if (!up) return fail(up.error());
    up->bind_all(status, id);
    if (auto r = up->run(); !r) return r;
    return txn->commit();
  });
}

Status db_retire_card(DbState& s, const std::string& id) {
  int64_t ts = now_unix_ms();
  auto r = apply_locked(s, kcmd::Retire{id}, ts);
  if (!r) return fail(r.error());
  if (!*r) {
    const KernelError& e = r->error();
    // A card that no longer exists needs no retiring, so this is success and nothing is announced.
    if (refused_with(e, CardTransitionError::NoCardRow)) return {};
    if (refused_with(e, CardTransitionError::DecidedCard) && e.refusal.status == "approved") {
      return fail(AppError::db("retire refused: card '" + id +
                               "' is approved. A decided card is re-proposed, never retired"));
    }
    return fail(kernel_error_to_app_error(e));
  }
  if (applied_something(**r)) {
    ledger_emit_appended(
        log_entry("system:card-retire", "card_retired", "the step was refused before an answer arrived", id, ts));
  }
  return {};
}

}  // namespace korvane
