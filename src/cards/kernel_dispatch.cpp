/*
 * Decides what a command does to a card and stores the outcome. kernel_apply_command answers a
 * repeated command id from the ledger, checks a proposed card, opens a transaction, loads the
 * card's CardState and hands it to kernel_transition, which picks events or a refusal without
 * touching the store. Each event is then appended to events and passed to project, which updates
 * the cards row and the log and decision tables inside the same transaction. Errors travel back as
 * KernelError, and kernel_error_to_app_error turns them into the command error.
 */
#include "cards/kernel_dispatch.h"

#include "cards/card_record.h"
#include "common/json.h"

namespace korvane {

// These names go into the kind column of events and into the event text, so a changed name would
// no longer match rows already stored.
const char* event_kind_name(EventKind k) {
  switch (k) {
    case EventKind::CardProposed: return "card_proposed";
    case EventKind::CardApproved: return "card_approved";
    case EventKind::CardRejected: return "card_rejected";
    case EventKind::CardSnoozed: return "card_snoozed";
    case EventKind::CardRetired: return "card_retired";
    case EventKind::ActFired: return "act_fired";
    case EventKind::ActFailed: return "act_failed";
    case EventKind::CardRequeued: return "card_requeued";
  }
  return "";
}

std::expected<std::string, std::string> kernel_event_json(const KernelEvent& e) {
  Json j = Json::object();
  j["kind"] = event_kind_name(e.kind);
  j["card_id"] = e.card_id;
  switch (e.kind) {
    case EventKind::CardProposed:
      j["hash"] = e.hash;
      j["source_kind"] = e.source_kind;
      j["source_ref"] = e.source_ref;
      j["title"] = e.title;
      j["card_json"] = e.card_json;
      break;
    case EventKind::ActFired:
      j["lane"] = e.lane;
      j["canon"] = e.canon;
      j["actor"] = e.actor;
      break;
    case EventKind::ActFailed:
      j["lane"] = e.lane;
      j["reason"] = e.reason;
      break;
    default:
      break;
  }
  // Strict: the ledger keeps the exact text or refuses it, never a repaired copy.
  try {
    return j.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
}

std::string CardTransitionError::message() const {
  switch (kind) {
    case NoCardRow: return "no card row '" + card_id + "'. The transition cannot be honored";
    case DuplicatePending:
      return "a pending card with hash '" + hash + "' already exists. Dedup refuses the admission";
    case CardExists: return "card id '" + card_id + "' already exists. An admission never overwrites a row";
    case DecidedCard:
      return "card '" + card_id + "' is '" + status + "'. A decided card is re-proposed, never re-decided";
    case NotApproved:
      return "card '" + card_id + "' is '" + status + "', not approved. No act without an approved card";
    case UnknownStatus: return "card '" + card_id + "' has unknown status '" + status + "'. Refused fail-closed";
  }
  return {};
}

std::string KernelError::text() const {
  switch (kind) {
    case Refused: return "refused: " + refusal.message();
    case InvalidCommand: return "invalid command: " + message;
    case Db: return "db failure: " + message;
  }
  return {};
}

AppError kernel_error_to_app_error(const KernelError& e) {
  switch (e.kind) {
    case KernelError::Refused: return AppError::act("kernel dispatch refused: " + e.refusal.message());
    case KernelError::InvalidCommand: return AppError::act("kernel dispatch refused: " + e.message);
    case KernelError::Db: break;
  }
  return AppError::db("kernel dispatch: " + e.message);
}

// ---------------------------------------------------------------- transition

namespace {

// Needs a card_id member in every command type, or the visit does not compile. The reference
// points into cmd, so cmd must outlive it.
const std::string& command_card_id(const KernelCommand& cmd) {
  return std::visit([](const auto& c) -> const std::string& { return c.card_id; }, cmd);
}

// Leaves hash empty; the duplicate case fills it in afterwards.
CardTransitionError refusal(CardTransitionError::Kind kind, const std::string& card_id, std::string status = {}) {
  CardTransitionError e;
  e.kind = kind;
  e.card_id = card_id;
  e.status = std::move(status);
  return e;
}

// A status command's answer for one of the four stored statuses.
enum class Cell : uint8_t { Event, NoOp, Decided };

// The cells are filled by position in kernel_transition, so their order here must match those
// initializers.
struct StatusRule {
  EventKind event;
  Cell pending, snoozed, rejected, approved;
};

}  // namespace

// Propose is settled first because it is the one command that needs the row to be absent. Act
// comes next, as it accepts one status only, and the other five commands share the status table
// below.
std::expected<std::vector<KernelEvent>, CardTransitionError> kernel_transition(const KernelCommand& cmd,
                                                                               const CardState& state) {
  const std::string& id = command_card_id(cmd);
  std::vector<KernelEvent> out;

  if (const auto* p = std::get_if<kcmd::Propose>(&cmd)) {
    // A row with the id is tested before the pending duplicate.
    if (state.status) return std::unexpected(refusal(CardTransitionError::CardExists, id));
    if (state.pending_duplicate) {
      CardTransitionError e = refusal(CardTransitionError::DuplicatePending, id);
      e.hash = p->hash;
      return std::unexpected(e);
    }
    KernelEvent ev;
    ev.kind = EventKind::CardProposed;
    ev.card_id = id;
    ev.hash = p->hash;
    ev.source_kind = p->source_kind;
    ev.source_ref = p->source_ref;
    ev.title = p->title;
    ev.card_json = p->card_json;
    out.push_back(std::move(ev));
    return out;
  }

  if (!state.status) return std::unexpected(refusal(CardTransitionError::NoCardRow, id));
  const std::string& status = *state.status;

  if (const auto* a = std::get_if<kcmd::Act>(&cmd)) {
    // Any other status gets NotApproved here, even one the table would call unknown. Firing leaves
    // the card approved, so a later Act with a different command id, or none, yields another
    // event.
    if (status != "approved") return std::unexpected(refusal(CardTransitionError::NotApproved, id, status));
    KernelEvent ev;
    ev.kind = EventKind::ActFired;
    ev.card_id = id;
    ev.lane = a->lane;
    ev.canon = a->canon;
    // The actor comes from the stored row, not from the command: source_kind mail and source_ref
    // 42 give mail:42.
    ev.actor = state.source_kind + ":" + state.source_ref;
    out.push_back(std::move(ev));
    return out;
  }

  using enum Cell;
  // Cells stand in the order pending, snoozed, rejected, approved. The last column holds only NoOp
  // or Decided, so no command moves a card out of approved; a rejected card can still be snoozed
  // or requeued.
  StatusRule rule{};
  if (std::holds_alternative<kcmd::Approve>(cmd)) {
    // Approving a snoozed card gives one CardApproved event, approving it again gives an empty
    // list, which is a success, and approving a rejected card is refused as decided.
    rule = {EventKind::CardApproved, Event, Event, Decided, NoOp};
  } else if (std::holds_alternative<kcmd::Reject>(cmd)) {
    rule = {EventKind::CardRejected, Event, Event, NoOp, Decided};
  } else if (std::holds_alternative<kcmd::Snooze>(cmd)) {
    rule = {EventKind::CardSnoozed, Event, NoOp, Event, Decided};
  } else if (std::holds_alternative<kcmd::Retire>(cmd)) {
    rule = {EventKind::CardRetired, Event, Event, NoOp, Decided};
  } else {  // Requeue
    rule = {EventKind::CardRequeued, NoOp, Event, Event, Decided};
  }
  Cell cell;
  if (status == "pending") {
    cell = rule.pending;
  } else if (status == "snoozed") {
    cell = rule.snoozed;
  } else if (status == "rejected") {
    cell = rule.rejected;
  } else if (status == "approved") {
    cell = rule.approved;
  } else {
    // Refusing here keeps an unexpected status text from falling into one of the cells, so these
    // commands leave such a card unchanged.
    return std::unexpected(refusal(CardTransitionError::UnknownStatus, id, status));
  }
  if (cell == Decided) return std::unexpected(refusal(CardTransitionError::DecidedCard, id, status));
  if (cell == Event) {
    KernelEvent ev;
    ev.kind = rule.event;
    ev.card_id = id;
    out.push_back(std::move(ev));
  }
  return out;
}

// ---------------------------------------------------------------- store side

namespace {

std::unexpected<KernelError> db_error(const AppError& e) {
  KernelError k;
  k.kind = KernelError::Db;
  k.message = e.message;  // "sqlite: " + the engine's text
  return std::unexpected(k);
}

std::unexpected<KernelError> invalid_command(std::string message) {
  KernelError k;
  k.kind = KernelError::InvalidCommand;
  k.message = std::move(message);
  return std::unexpected(k);
}

// Runs one statement with the given bindings for its effect.
template <class... Ts>
Status run(Sqlite& db, const char* sql, const Ts&... vs) {
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  st->bind_all(vs...);
  return st->run();
}

// Each VALUES list completed below must supply six values in this column order; took_ms is NULL in
// all of them.
constexpr const char* kInsertLog =
    "INSERT INTO action_log (watcher_id, classification, action_text, took_ms, card_id, ts) VALUES ";

Status set_status(Sqlite& db, const char* sql, const std::string& card_id) { return run(db, sql, card_id); }

// Writes what one event means for the card row, the action log and the
// decision statistics.
Status project(Sqlite& db, const KernelEvent& e, int64_t ts) {
  static const std::string& log_proposed =
      lasting_sql(std::string(kInsertLog) + "(?1, 'card_proposed', NULL, NULL, ?2, ?3)");
  static const std::string& log_approved =
      lasting_sql(std::string(kInsertLog) + "(?1, 'card_approved', ?2, NULL, ?3, ?4)");
  static const std::string& log_rejected =
      lasting_sql(std::string(kInsertLog) + "(?1, 'card_rejected', 'card rejected by the operator', NULL, ?2, ?3)");
  static const std::string& log_snoozed =
      lasting_sql(std::string(kInsertLog) + "(?1, 'card_snoozed', 'card snoozed by the operator', NULL, ?2, ?3)");
  static const std::string& log_retired =
      lasting_sql(std::string(kInsertLog) + "(?1, 'card_retired', ?2, NULL, ?3, ?4)");
  static const std::string& log_act_fired = lasting_sql(std::string(kInsertLog) + "(?1, ?2, ?3, NULL, ?4, ?5)");
  static const std::string& log_act_failed = lasting_sql(std::string(kInsertLog) + "(NULL, ?1, ?2, NULL, ?3, ?4)");

  switch (e.kind) {
    case EventKind::CardProposed: {
      // Only part of the row comes from card_json: title, hash and both source fields are taken
      // from the event and the status is fixed to pending, so a differing title inside the JSON
      // would not reach the title column.
      auto card = card_row_json_parse(e.card_json);
      if (!card) return fail(AppError::db("sqlite: card_json invalid at projection: " + card.error()));
      auto ins = run(db,
                     "INSERT INTO cards (id, kind, badge, badge_tone, time_label, title, subtitle, body_json, draft, "
                     "labels_json, source_kind, source_ref, status, hash, ts, archetype, payload_json) VALUES (?1, "
                     "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'pending', ?13, ?14, ?15, ?16)",
                     e.card_id, card->kind, card->badge, card->badge_tone, card->time_label, e.title, card->subtitle,
                     card->body_json, card->draft, card->labels_json, e.source_kind, e.source_ref, e.hash, ts,
                     card->archetype, card->payload_json);
      if (!ins) return ins;
      return run(db, log_proposed.c_str(), e.source_kind + ":" + e.source_ref, e.card_id, ts);
    }
    case EventKind::CardApproved: {
      if (auto r = set_status(db, "UPDATE cards SET status = 'approved' WHERE id = ?1", e.card_id); !r) return r;
      if (auto r = run(db, log_approved.c_str(), "ui:card-approve", "card approved by the operator", e.card_id, ts);
          !r) {
        return r;
      }
      return record_card_decision(db, e.card_id, "approved", ts);
    }
    case EventKind::CardRejected: {
      if (auto r = set_status(db, "UPDATE cards SET status = 'rejected' WHERE id = ?1", e.card_id); !r) return r;
      if (auto r = run(db, log_rejected.c_str(), "ui:card-decide", e.card_id, ts); !r) return r;
      return record_card_decision(db, e.card_id, "rejected", ts);
    }
    case EventKind::CardSnoozed: {
      if (auto r = set_status(db, "UPDATE cards SET status = 'snoozed' WHERE id = ?1", e.card_id); !r) return r;
      return run(db, log_snoozed.c_str(), "ui:card-decide", e.card_id, ts);
    }
    case EventKind::CardRetired: {
      // A retired card is stored as rejected.
      if (auto r = set_status(db, "UPDATE cards SET status = 'rejected' WHERE id = ?1", e.card_id); !r) return r;
      // No decision row follows, so a step withdrawn by the system does not count as the
      // operator's rejection. The status is the same as after a reject; the ledger and the action
      // log are what tell the two apart.
      return run(db, log_retired.c_str(), "system:card-retire", "the step was refused before an answer arrived",
                 e.card_id, ts);
    }
    case EventKind::ActFired:
      // The lane becomes part of the classification: lane mail is logged as act_fired_mail, with
      // canon as the action text.
      return run(db, log_act_fired.c_str(), e.actor, "act_fired_" + e.lane, e.canon, e.card_id, ts);
    case EventKind::ActFailed:
      return run(db, log_act_failed.c_str(), "act_failed_" + e.lane, e.reason, e.card_id, ts);
    case EventKind::CardRequeued:
      // A requeue leaves its trace in the ledger alone: no action_log row and no decision.
      return set_status(db, "UPDATE cards SET status = 'pending' WHERE id = ?1", e.card_id);
  }
  return {};
}

}  // namespace

// A card without a row is still recorded, with no archetype, capability card and practice 0.
Status record_card_decision(Sqlite& db, const std::string& card_id, const std::string& decision, int64_t ts) {
  static const std::string& select =
      lasting_sql(std::string("SELECT archetype, payload_json, CASE WHEN ") + kPracticeCardCondition +
                  " THEN 1 ELSE 0 END FROM cards WHERE id = ?1");
  std::optional<std::string> archetype;
  std::optional<std::string> payload;
  int64_t practice = 0;
  {
    auto st = db.prepare(select);
    if (!st) return fail(st.error());
    st->bind_all(card_id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (*row) {
      archetype = st->opt_text(0);
      payload = st->opt_text(1);
      practice = st->i64(2) != 0 ? 1 : 0;
    }
  }
  // The capability is the payload's handler if that is a string, else the archetype, else card.
  // With payload {"handler":"mail.reply","edited":true} and archetype draft, the row gets
  // mail.reply and edited 1; a handler of 7 would give draft.
  std::string capability = "card";
  bool edited = false;
  // A missing or unreadable payload does not stop the recording; it leaves edited at 0 and the
  // capability to the archetype.
  std::optional<Json> doc = payload ? json_parse(*payload) : std::nullopt;
  bool from_handler = false;
  if (doc && doc->is_object()) {
    auto h = doc->find("handler");
    if (h != doc->end() && h->is_string()) {
      capability = h->get<std::string>();
      from_handler = true;
    }
    auto ed = doc->find("edited");
    if (ed != doc->end() && ed->is_boolean()) edited = ed->get<bool>();
  }
  // The flag is needed because a handler may itself be named card, which a comparison with the
  // default could not tell apart.
  if (!from_handler && archetype) capability = *archetype;
  return run(db,
             "INSERT INTO card_decisions (ts, card_id, archetype, capability, decision, edited, practice) VALUES (?1, "
             "?2, ?3, ?4, ?5, ?6, ?7)",
             ts, card_id, archetype, capability, decision, static_cast<int64_t>(edited ? 1 : 0), practice);
}

KernelResult kernel_apply_command(Sqlite& db, const KernelCommand& cmd, const std::optional<std::string>& command_id,
                                  int64_t ts) {
  const std::string& card_id = command_card_id(cmd);

  // 1. A command id seen before answers its latest sequence and does nothing.
  if (command_id) {
    // MAX over no rows still returns one row, holding NULL, so the null test below is what
    // separates a new id from a used one.
    auto st = db.prepare("SELECT MAX(sequence) FROM events WHERE command_id = ?1");
    if (!st) return db_error(st.error());
    st->bind_all(*command_id);
    auto row = st->step();
    if (!row) return db_error(row.error());
    // Only commands that appended an event are found here: a refused or no-op command leaves no
    // events row and is decided afresh when repeated. The id alone is matched, so a caller must
    // not reuse it for a different command.
    if (*row && !st->is_null(0)) return KernelOutcome{true, {st->i64(0)}};
  }

  // 2. An admission must carry a readable card before anything is written.
  const auto* propose = std::get_if<kcmd::Propose>(&cmd);
  if (propose) {
    // Only the verdict is used; project parses the text again for its columns. Testing here
    // reports bad JSON as an invalid command, where project would report a store failure.
    auto parsed = card_row_json_parse(propose->card_json);
    if (!parsed) {
      return invalid_command("card '" + card_id + "' card_json does not parse as a card row: " + parsed.error());
    }
  }

  // 3. Everything below commits together or is rolled back.
  auto txn = Txn::begin(db);
  if (!txn) return db_error(txn.error());

  // 4-5. The card's state.
  CardState state;
  {
    auto st = db.prepare("SELECT status, source_kind, source_ref FROM cards WHERE id = ?1");
    if (!st) return db_error(st.error());
    st->bind_all(card_id);
    auto row = st->step();
    if (!row) return db_error(row.error());
    if (*row) {
      state.status = st->text(0);
      state.source_kind = st->text(1);
      state.source_ref = st->text(2);
    }
  }
  // Only pending cards count, so content whose earlier card was snoozed, rejected or approved can
  // be proposed again under a new id. For other commands pending_duplicate stays false.
  if (propose) {
    auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM cards WHERE hash = ?1 AND status = 'pending')");
    if (!st) return db_error(st.error());
    st->bind_all(propose->hash);
    auto row = st->step();
    if (!row) return db_error(row.error());
    state.pending_duplicate = *row && st->i64(0) != 0;
  }

  // 6. Decide.
  auto events = kernel_transition(cmd, state);
  if (!events) {
    KernelError k;
    k.kind = KernelError::Refused;
    k.refusal = events.error();
    return std::unexpected(k);
  }

  // 7. Append and project each event.
  KernelOutcome outcome;
  outcome.sequences.reserve(events->size());
  for (const KernelEvent& e : *events) {
    auto text = kernel_event_json(e);
    if (!text) return invalid_command("kernel event failed to serialize: " + text.error());
    // stream_version counts per card, starting at 1: a card whose highest version is 3 gets 4. The
    // subquery computes it within the insert itself.
    auto ins = db.prepare(
        "INSERT INTO events (aggregate_kind, aggregate_id, stream_version, kind, payload_json, command_id, ts) "
        "VALUES (?1, ?2, (SELECT COALESCE(MAX(stream_version), 0) + 1 FROM events WHERE aggregate_kind = ?1 AND "
        "aggregate_id = ?2), ?3, ?4, ?5, ?6)");
    if (!ins) return db_error(ins.error());
    ins->bind_all("card", e.card_id, event_kind_name(e.kind), *text, command_id, ts);
    if (auto r = ins->run(); !r) return db_error(r.error());
    // Must be read before project runs, since its inserts into cards, action_log or card_decisions
    // would replace the connection's last rowid.
    outcome.sequences.push_back(db.last_insert_rowid());
    if (auto r = project(db, e, ts); !r) return db_error(r.error());
  }

  // 8. Commit, also for a no-op.
  if (auto r = txn->commit(); !r) return db_error(r.error());
  return outcome;
}

}  // namespace korvane
