/*
 * Turns the operator's yes or no into the answer for one waiting request. A no needs no card and
 * goes straight to delivery. A yes must bring a card whose stored row is approved and did not come
 * with a restored backup, and whose payload names the request and carries the waiting step's
 * input. A yes refused as "unauthorized" leaves the request waiting, so a later decision can still
 * answer it.
 */
#include "agent/provider_approval.h"

#include <cstdio>

#include "cards/kill_switch.h"
#include "common/json.h"
#include "kernel/helpers.h"
#include "store/action_log.h"
#include "store/db_state.h"
#include "store/restore_own.h"

namespace korvane {

namespace {

struct CardRow {
  std::string status;
  std::optional<std::string> payload_json;
};

// Keeps three results apart: an error when the query fails, an empty optional when no card has the
// id, and otherwise the row, whose payload may be null.
Result<std::optional<CardRow>> db_get_card_status_payload(DbState& db, const std::string& card_id) {
  return with_db(db, [&](Sqlite& c) -> Result<std::optional<CardRow>> {
    auto st = c.prepare("SELECT status, payload_json FROM cards WHERE id = ?1");
    if (!st) return fail(st.error());
    st->bind_all(card_id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<CardRow>{};
    return std::optional<CardRow>{CardRow{st->text(0), st->opt_text(1)}};
  });
}

// The approved card's handlerPayload when the card authorises an allow of
// the request; nothing otherwise.
std::optional<Json> authorising_payload(DbState& db, const std::string& card_id, const std::string& request_id) {
  // A database error counts like a missing row, so a card that cannot be read authorises nothing.
  auto row = db_get_card_status_payload(db, card_id);
  if (!row || !*row || (*row)->status != "approved" || !(*row)->payload_json) return std::nullopt;
  // An approval that came inside a restored backup was not given here.
  auto restored = with_db(db, [&](Sqlite& c) { return approval_came_with_restore(c, card_id); });
  if (!restored || *restored) return std::nullopt;
  auto payload = json_parse(*(*row)->payload_json);
  if (!payload || !payload->is_object()) return std::nullopt;
  auto handler = payload->find("handler");
  if (handler == payload->end() || *handler != "provider-approve") return std::nullopt;
  auto hp = payload->find("handlerPayload");
  if (hp == payload->end() || !hp->is_object()) return std::nullopt;
  auto rid = hp->find("requestId");
  // The type is checked first because get<std::string>() throws on a value that is not a string.
  if (rid == hp->end() || !rid->is_string() || rid->get<std::string>() != request_id) return std::nullopt;
  return *hp;
}

// Whether the card showed the operator the very input the step runs with.
bool shows_input(const Json& handler_payload, const SortedJson& input) {
  auto shown = handler_payload.find("input");
  // Both sides are compared with sorted keys, so {"b":1,"a":2} equals {"a":2,"b":1}, while the
  // order inside arrays still counts.
  return shown != handler_payload.end() && SortedJson(*shown) == input;
}

}  // namespace

std::string provider_approval_decide(CardBridgeRegistry& r, DbState& db, const KillSwitchState& ks,
                                     const std::string& request_id, bool allow,
                                     const std::optional<std::string>& card_id) {
  if (kill_switch_is_paused(ks)) {
    // During a pause an allow is delivered as a denial too, so the step does not stay waiting. The
    // caller then gets "paused", or "released" when nothing was waiting.
    DeliverOutcome o = card_bridge_deliver_decision(r, request_id, false);
    if (allow) return o == DeliverOutcome::Released ? "released" : "paused";
    return deliver_outcome_text(o);
  }
  if (!allow) return deliver_outcome_text(card_bridge_deliver_decision(r, request_id, false));
  if (!card_id) {
    std::fprintf(stderr, "[provider_session] allow for request %s arrived without a card id \xe2\x80\x94 refused\n",
                 request_id.c_str());
    return "unauthorized";
  }
  auto payload = authorising_payload(db, *card_id, request_id);
  if (!payload) {
    std::fprintf(stderr, "[provider_session] allow for request %s refused: card %s has no committed approved row naming it\n",
                 request_id.c_str(), card_id->c_str());
    return "unauthorized";
  }
  // An approval is bound to what the operator saw: a card showing other
  // content than the waiting step cannot allow it.
  if (auto input = card_bridge_pending_input(r, request_id); input && (!*input || !shows_input(*payload, **input))) {
    std::fprintf(stderr, "[provider_session] allow for request %s refused: card %s does not show the step's input\n",
                 request_id.c_str(), card_id->c_str());
    return "unauthorized";
  }
  // If no request waits under the id, the input comparison is passed over and delivery answers
  // "released". The pause and the fence are tested once more in there, since the state may have
  // changed since the first check.
  DeliverOutcome o = card_bridge_deliver_decision(r, request_id, true);
  // Only an allow that reached the waiting side is logged. A failed log write does not change the
  // returned outcome, as the step has already been let go.
  if (o == DeliverOutcome::Delivered) {
    ActionLogEntry e;
    e.watcher_id = "system:provider-write";
    e.classification = "provider_write_allowed";
    e.action_text = "one gated step allowed by its approved card; the task runs it on the operator's own sign-in";
    e.card_id = card_id;
    e.ts = now_unix_ms();
    (void)db_append_action_log(db, e);
  }
  return deliver_outcome_text(o);
}

}  // namespace korvane
