/*
 * Turns an approved card into a token and, for a no-op card, into a recorded act. Both entry
 * points read the card's row afresh and derive the lane and canonical text from its stored
 * payload, so the caller passes ids, an intent or a token, but not the action itself. act_approve
 * comes first and mints the token; act_fire derives the action again, redeems the token against
 * it, and only then writes to the store and announces the entry.
 */
#include "cards/act_door.h"

#include <array>
#include <string_view>
#include <vector>

#include "kernel/helpers.h"
#include "store/action_log.h"
#include "store/restore_own.h"

namespace korvane {

// There are three outcomes: an error when the query fails, an empty optional when there is no such
// card, and the card itself. Callers must test both layers before using it.
Result<std::optional<ActCard>> act_door_read_card(DbState& db, const std::string& card_id) {
  return with_db(db, [&](Sqlite& c) -> Result<std::optional<ActCard>> {
    auto st = c.prepare("SELECT status, title, source_kind, source_ref, payload_json FROM cards WHERE id = ?1");
    if (!st) return fail(st.error());
    st->bind_all(card_id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<ActCard>{};
    return std::optional<ActCard>{ActCard{st->text(0), st->text(1), st->text(2), st->text(3), st->opt_text(4)}};
  });
}

namespace {

AppError refused(const std::string& card_id, const std::string& why) {
  return AppError::act("approve refused: card '" + card_id + "' " + why);
}

// A member of the handler payload that must be a non-empty string.
Result<std::string> act_door_payload_text(const std::string& card_id, const Json& hp, const char* member) {
  if (hp.is_object()) {
    auto it = hp.find(member);
    if (it != hp.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return fail(refused(card_id, std::string("compose payload field '") + member +
                                   "' is missing, empty, or not a string"));
}

// An empty value is accepted, an empty label is not. One bad row refuses the whole card instead of
// being skipped. An empty array passes here and is refused later by the canon builder.
Result<std::vector<FillField>> act_door_fill_fields(const std::string& card_id, const Json& hp) {
  const Json* fields = nullptr;
  if (hp.is_object()) {
    auto it = hp.find("fields");
    if (it != hp.end() && it->is_array()) fields = &*it;
  }
  if (!fields) return fail(refused(card_id, "fill payload field 'fields' is missing or not an array"));
  std::vector<FillField> out;
  for (const auto& row : *fields) {
    const Json* label = nullptr;
    const Json* value = nullptr;
    if (row.is_object()) {
      if (auto it = row.find("label"); it != row.end()) label = &*it;
      if (auto it = row.find("value"); it != row.end()) value = &*it;
    }
    if (!label || !label->is_string() || label->get_ref<const std::string&>().empty() || !value ||
        !value->is_string()) {
      return fail(refused(card_id, "fill payload has a field row without a non-empty string 'label' and a string 'value'"));
    }
    out.push_back({label->get<std::string>(), value->get<std::string>()});
  }
  return out;
}

// Reads the named text members in order, stopping at the first refusal.
template <size_t N>
Result<std::array<std::string, N>> payload_texts(const std::string& card_id, const Json& hp,
                                                 const std::array<const char*, N>& members) {
  std::array<std::string, N> out;
  for (size_t i = 0; i < N; ++i) {
    auto t = act_door_payload_text(card_id, hp, members[i]);
    if (!t) return fail(t.error());
    out[i] = std::move(*t);
  }
  return out;
}

// A canon builder's refusal passes through unchanged, keeping the error kind that builder chose.
Result<DerivedAction> with_lane(std::string_view lane, Result<std::string> canon) {
  if (!canon) return fail(canon.error());
  return DerivedAction{std::string(lane), std::move(*canon)};
}

}  // namespace

// Works in three stages: the intent must be one of five known words, the payload must parse and
// name a handler, and handler and intent together must match one of the arms. Each arm reads just
// the members it needs, in the order the canon builder takes them.
Result<DerivedAction> act_door_derive_action(const std::string& card_id, const std::string& title,
                                             const std::optional<std::string>& payload_json,
                                             const std::string& intent) {
  if (intent != "type" && intent != "clear" && intent != "send" && intent != "fill" && intent != "fire") {
    return fail(AppError::act("approve refused: unknown intent for card '" + card_id + "'. No mint arm"));
  }
  if (!payload_json) {
    return fail(refused(card_id, "has no payload_json. The mint derives the action from the frozen payload"));
  }
  auto payload = json_parse(*payload_json);
  if (!payload) return fail(refused(card_id, "payload_json is not valid JSON"));
  const Json* handler = nullptr;
  if (payload->is_object()) {
    if (auto it = payload->find("handler"); it != payload->end() && it->is_string()) handler = &*it;
  }
  if (!handler) return fail(refused(card_id, "payload field 'handler' is missing or not a string"));
  // Refers into payload, which must therefore stay alive and unmodified until the arms are done.
  const std::string& h = handler->get_ref<const std::string&>();
  // Stays null when the payload has no handlerPayload; the arms that need members then refuse and
  // name the missing field. The no-op arm never reads it.
  Json hp = nullptr;
  if (auto it = payload->find("handlerPayload"); it != payload->end()) hp = *it;

  if (h == "compose-draft" && intent == "type") {
    auto t = payload_texts<3>(card_id, hp, {"app", "contact", "text"});
    if (!t) return fail(t.error());
    return with_lane(kLaneWebComposer, compose_canon_type((*t)[0], (*t)[1], (*t)[2]));
  }
  if (h == "compose-draft" && intent == "clear") {
    auto t = payload_texts<2>(card_id, hp, {"app", "contact"});
    if (!t) return fail(t.error());
    return with_lane(kLaneWebComposer, compose_canon_clear((*t)[0], (*t)[1]));
  }
  if (h == "web-send" && intent == "send") {
    auto t = payload_texts<3>(card_id, hp, {"app", "contact", "text"});
    if (!t) return fail(t.error());
    return with_lane(kLaneWebSend, compose_canon_send((*t)[0], (*t)[1], (*t)[2]));
  }
  if (h == "mail-send" && intent == "send") {
    auto t = payload_texts<4>(card_id, hp, {"account", "to", "subject", "text"});
    if (!t) return fail(t.error());
    return with_lane(kLaneMailSend, mail_send_canon((*t)[0], (*t)[1], (*t)[2], (*t)[3]));
  }
  if (h == "form-fill" && (intent == "fill" || intent == "clear")) {
    auto t = payload_texts<2>(card_id, hp, {"appName", "title"});
    if (!t) return fail(t.error());
    // Clearing reads the same rows as filling, so a row without a string value is refused for a
    // clear too, though only the labels enter its canon.
    auto fields = act_door_fill_fields(card_id, hp);
    if (!fields) return fail(fields.error());
    if (intent == "fill") return with_lane(kLaneUiaFill, uia_fill_canon((*t)[0], (*t)[1], *fields));
    std::vector<std::string> labels;
    for (auto& f : *fields) labels.push_back(std::move(f.label));
    return with_lane(kLaneUiaFill, uia_fill_clear_canon((*t)[0], (*t)[1], labels));
  }
  // The no-op's canon is the card's title, which no other arm uses. This is also the only arm for
  // "fire", so act_fire refuses a card with any other handler.
  if (h == "act-noop" && intent == "fire") return DerivedAction{std::string(kLaneNoop), title};
  // A known handler and a known intent still end here when they don't belong together, such as
  // "web-send" with "type" or "mail-send" with "clear".
  return fail(refused(card_id, "has no mint arm for its stored handler with this intent"));
}

// A refusal by the kernel keeps its own message. Any other kernel failure is reported as a failed
// record of the act, and the act counts as refused, since none may go unrecorded.
AppError act_door_kernel_refusal(const KernelError& e) {
  if (e.kind == KernelError::Refused) return AppError::act("fire refused: " + e.refusal.message());
  return AppError::act("provenance write failed. Action refused (no anonymous acts): " + e.text());
}

Result<std::string> act_approve(DbState& db, ActionTokenStore& tokens, const std::string& card_id, uint32_t window_id,
                                const std::string& intent) {
  auto card = act_door_read_card(db, card_id);
  if (!card) return fail(card.error());
  if (!*card) {
    return fail(
        AppError::act("stale-card approve REFUSED: no card row '" + card_id + "'. The approval cannot be honored"));
  }
  const ActCard& c = **card;
  if (c.status != "approved") {
    return fail(
        AppError::act("stale-card approve REFUSED: card '" + card_id + "' is '" + c.status + "', not approved"));
  }
  // An approval given on the computer a restored backup came from is not
  // one given here: it never acts.
  auto restored = with_db(db, [&](Sqlite& conn) { return approval_came_with_restore(conn, card_id); });
  // A failed lookup is treated like a restored approval: when the origin can't be established, the
  // answer is a refusal.
  if (!restored || *restored) {
    return fail(AppError::act("approve refused: card '" + card_id +
                              "' came approved inside a restored backup, and an approval from a backup never acts "
                              "on this computer. Nothing was sent; start it again to approve it here"));
  }
  auto action = act_door_derive_action(card_id, c.title, c.payload_json, intent);
  if (!action) return fail(action.error());
  // The last argument states on whose behalf the act is done: source kind "mail" with ref "42"
  // gives "mail:42".
  return action_token_mint(tokens, window_id, card_id, action->lane, action->canon,
                           c.source_kind + ":" + c.source_ref);
}

void to_json(Json& j, const ActFireReply& r) {
  j = Json::object();
  j["ok"] = r.ok;
  j["lane"] = r.lane;
}

Result<ActFireReply> act_fire(KillSwitchState& ks, DbState& db, ActionTokenStore& tokens, const std::string& card_id,
                              const std::string& token, uint32_t window_id) {
  // Tested before the token is touched, so a call made while paused does not spend it.
  if (kill_switch_is_paused(ks)) return fail(AppError::act("paused (panic-stop). The act door is closed"));
  auto card = act_door_read_card(db, card_id);
  if (!card) return fail(card.error());
  if (!*card) {
    return fail(AppError::act("fire refused: no card row '" + card_id +
                              "'. The row is the action's source of record (fail-closed)"));
  }
  // Derived from the row as it stands now. If the title has changed since approval, redeem is
  // handed a different canon from the one given at mint.
  auto action = act_door_derive_action(card_id, (*card)->title, (*card)->payload_json, "fire");
  if (!action) return fail(action.error());

  auto actor = action_token_redeem(tokens, token, window_id, card_id, action->lane, action->canon);
  if (!actor) return fail(actor.error());  // the token is spent from here on

  const int64_t ts = now_unix_ms();
  // Carries the kernel's error out of the callback, which itself reports success, so that
  // act_door_kernel_refusal can word it. After the call, done tells of a failure in with_db and
  // this variable of one in the kernel command; both must be tested.
  std::optional<KernelError> kernel_failure;
  auto done = with_db(db, [&](Sqlite& c) -> Status {
    auto r = kernel_apply_command(c, kcmd::Act{card_id, action->lane, action->canon}, std::nullopt, ts);
    if (!r) kernel_failure = r.error();
    return {};
  });
  if (!done) return fail(done.error());
  if (kernel_failure) return fail(act_door_kernel_refusal(*kernel_failure));

  // Built and announced only once the kernel command has succeeded, with the same timestamp that
  // command was given.
  ActionLogEntry row;
  row.watcher_id = *actor;
  row.classification = "act_fired_" + action->lane;
  row.action_text = action->canon;
  row.card_id = card_id;
  row.ts = ts;
  ledger_emit_appended(row);
  return ActFireReply{true, action->lane};
}

}  // namespace korvane
