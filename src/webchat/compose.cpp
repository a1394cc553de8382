/*
 * Types, clears and sends an approved draft in a web chat's composer. Each command checks its
 * arguments and the app's profile, redeems its action token, and then goes through lock_target,
 * which keeps the app's browser slot locked and proves the target chat active before the composer
 * is touched. Page scripts answer with text that is parsed into verdicts, and key events report
 * one of three outcomes. A confirmed draft sets a compose hold, a completed clear or send releases
 * it, and the panic stop is read again after waits that precede input.
 */
#include "webchat/compose.h"

#include <thread>

#include "cards/action_canon.h"
#include "cards/contact_key.h"
#include "cards/held_sends.h"
#include "common/utf8.h"
#include "kernel/helpers.h"
#include "store/action_log.h"
#include "store/settings.h"
#include "webchat/app_table.h"
#include "webchat/browser_session.h"
#include "webchat/hold_set.h"
#include "webchat/page_records.h"
#include "webchat/page_script.h"

namespace korvane {
namespace {

using std::chrono::milliseconds;

// Shared by typing, clearing, and the stops inside web_assert_target_open and web_clear_composer.
constexpr const char* kTypePanic = "paused (panic-stop). Composer typing refused; nothing was typed";
constexpr const char* kSendPanic = "paused (panic-stop). Send refused; nothing was sent";
// The lane names do more than label: they are passed to the token redemption, they end the
// action-log classifications, and kSendLane must equal the kind of the pending-send row. Renaming
// it would make rows already stored under the old kind be refused at fire time.
constexpr const char* kTypeLane = "web-composer";
constexpr const char* kSendLane = "web-send";

// Blocks the calling thread. Once lock_target has succeeded, the app's slot stays locked through
// these pauses too.
void wait(milliseconds d) { std::this_thread::sleep_for(d); }

// A failed evaluation, an answer that is not a string and an empty string all come back as empty,
// so callers have one case to test for.
std::string eval_text(const CdpPage& page, const std::string& expr) {
  auto v = page.evaluate(expr);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Folds "never sent" and "sent without an answer" into false. That is enough for clearing, which
// only counts acknowledged events. The Enter of a send must tell the two apart and calls
// web_dispatch_key directly.
bool dispatch(const CdpPage& page, const char* type, const char* key, const char* code, int vk, int mods) {
  return web_dispatch_key(page, type, key, code, vk, mods) == KeyDispatch::Acknowledged;
}

constexpr const char* kNoChatId =
    "compose refused: the app's own id of this chat is not known, so another chat of the same name could be taken "
    "for it (ambiguous target). Nothing was typed or sent; read the chat list again and re-approve";
constexpr const char* kIdentity =
    "compose refused: the ACTIVE chat's identity does not exactly match the compose target (post-open assert). "
    "Never type into an unasserted chat";

Status append_row(DbState& db, const std::string& watcher, const std::string& classification,
                  const std::string& text, const std::string& card_id) {
  // The watcher id is the value the token redemption returned, so the row is attributed through
  // the token and not through a command argument.
  ActionLogEntry e;
  e.watcher_id = watcher;
  e.classification = classification;
  e.action_text = text;
  e.card_id = card_id;
  e.ts = now_unix_ms();
  return db_append_action_log(db, e);
}


// The app's slot locked with a live browser, the panic stop checked again,
// the page, and the target chat proven open: what every composing command
// holds before it touches the composer.
struct TargetSession {
  // Travels with the page so that the slot stays locked until the command that asked for the
  // target returns.
  LockedSession lock;
  CdpPage page;
};

Result<TargetSession> lock_target(WebBrowserState& st, const KillSwitchState& ks,
                                  const std::string& app, const WebAppProfile& profile, const std::string& contact,
                                  const std::string& chat_id, const char* panic_text);

}  // namespace

// The written flag separates the two failures. A request that got out but drew no answer is
// Unacknowledged, since the page may have acted on it; one that failed before being written is
// NotDispatched.
KeyDispatch web_dispatch_key(const CdpPage& page, const char* type, const char* key, const char* code, int vk,
                             int modifiers) {
  bool written = false;
  if (page.key_event(type, key, code, vk, modifiers, &written)) return KeyDispatch::Acknowledged;
  return written ? KeyDispatch::Unacknowledged : KeyDispatch::NotDispatched;
}

// Only the end is trimmed: "a\nb\r\n" has five characters, n falls from 5 to 3, and "a\nb"
// remains. Trailing blanks stay. A text made of line breaks alone becomes empty, which typing and
// sending both refuse.
std::string draft_without_trailing_breaks(const std::string& text) {
  size_t n = text.size();
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) n--;
  return text.substr(0, n);
}

// Three outcomes, because the callers refuse on Mismatch alone: an answer that cannot be parsed,
// or has an unknown verdict, stays Unreadable and does not count as a difference. A page that
// reports no draft at all is a Mismatch with 0 characters.
DraftCompare draft_model_compare(const std::string& answer, const std::string& expected, bool relaxed) {
  std::string err;
  auto p = read_page_verdict(answer, "body", err);
  if (!p) return {};
  if (p->v == "nodraft") return {DraftCompare::Mismatch, 0};
  if (p->v != "draft") return {};
  if (text_eq_ignoring_whitespace(p->detail, expected)) return {DraftCompare::Match, 0};
  // Relaxed mode also accepts the expected text inside a longer draft. With "see you" expected and
  // "ok see you soon" in the model, relaxed gives Match, while strict gives Mismatch with 15
  // characters. Typing compares relaxed, sending strict.
  if (relaxed && collapse_whitespace(p->detail).find(collapse_whitespace(expected)) != std::string::npos)
    return {DraftCompare::Match, 0};
  return {DraftCompare::Mismatch, utf8_count(p->detail)};
}

// False invites the caller to try again, an error ends the attempt. A readable answer that names
// another chat is therefore an error, and retrying stays reserved for answers that say nothing
// about which chat is active.
Result<bool> web_active_chat_check(const std::string& answer, const std::string& key, const std::string& chat_id) {
  std::string err;
  auto a = read_active_chat(answer, err);
  if (!a || a->v != "active") return false;
  // The key alone is not enough, as a namesake chat has the same key but another id. The test for
  // an empty chat_id keeps an empty id in the answer from matching an empty id in the request.
  if (a->detail == key && !chat_id.empty() && a->id == chat_id) return true;
  return fail(AppError::web(kIdentity));
}

// Puts the wanted key and id into two window globals, quoted as JSON so that quotes in a name
// cannot break the script, then runs the open script until a separate read of the active chat
// confirms the target. Succeeds only through that second read.
Status web_assert_target_open(const WebTimings& t, const CdpPage& page, const KillSwitchState& ks,
                              const std::string& contact, const std::string& chat_id) {
  std::string key = contact_key_normalize(contact);
  // A contact that normalizes to nothing has no key to compare with, so it is refused before the
  // page is touched.
  if (key.empty()) return fail(AppError::web("compose refused: empty compose target after key normalization"));
  if (chat_id.empty()) return fail(AppError::web(kNoChatId));
  if (kill_switch_is_paused(ks)) return fail(AppError::web(kTypePanic));
  (void)page.evaluate("window.__ka_want = " + web_json_string(key) + "; window.__ka_want_id = " +
                      web_json_string(chat_id) + "; true");
  // Remembers the latest verdict for the final error text. It stays "no-answer" if no attempt
  // yields a non-empty verdict.
  std::string verdict = "no-answer";
  const std::string open = web_script_expression(kOpenChatByKey);
  // Eight attempts have at most seven pauses between them, as the last one goes straight to the
  // error. The panic stop is read at the start of each, so a stop pulled during a pause takes
  // effect before the chat is opened again.
  for (int attempt = 1; attempt <= 8; attempt++) {
    if (kill_switch_is_paused(ks)) return fail(AppError::web(kTypePanic));
    std::string err;
    if (auto probe = read_page_verdict(eval_text(page, open), nullptr, err)) {
      // Tests for a prefix, so a verdict that begins with "ok" and carries more text counts as
      // well. It reports only that the open was accepted; the proof is the active-chat read after
      // the settle time.
      if (probe->v.rfind("ok", 0) == 0) {
        wait(t.target_settle);
        if (kill_switch_is_paused(ks)) return fail(AppError::web(kTypePanic));
        auto active = web_active_chat_check(eval_text(page, web_script_expression(kActiveChat)), key, chat_id);
        if (!active) return fail(active.error());
        // A false here means the read gave no usable answer, so the loop goes on to another
        // attempt.
        if (*active) return {};
        verdict = "no-active-chat";
      } else if (probe->v == "othername") {
        // The chat the card was written for now carries another name: a
        // definite mismatch, never a reason to retry.
        return fail(AppError::web(kIdentity));
      } else if (!probe->v.empty()) {
        // Empty verdicts are skipped so that they do not erase a more telling earlier one.
        verdict = probe->v;
      }
    }
    if (attempt < 8) wait(t.target_attempt_pause);
  }
  return fail(AppError::web("compose refused: target chat did not verifiably open (last store-open verdict: '" +
                            verdict + "'). Never type into an unasserted chat"));
}

std::string web_focus_composer(const CdpPage& page) {
  // An empty return covers a failed evaluation as well as a composer that did not take the focus.
  // Callers treat both as a reason not to send any input.
  return eval_text(page, web_script_expression(kComposerFocus));
}

// An empty string and no value mean different things. After a send, an empty composer shows that
// the app took the text, while no value means the outcome is unknown.
std::optional<std::string> web_read_composer(const CdpPage& page) {
  std::string err;
  auto p = read_page_verdict(eval_text(page, web_script_expression(kComposerText)), "text", err);
  if (!p || p->v != "ok") return std::nullopt;
  return p->detail;
}

// Focuses the composer, selects everything and deletes it. True means all six key events were
// acknowledged, false that the focus or the whole select-all failed to register, and an error that
// the sequence broke off partway. Call it only while holding a proven target, since it clears
// whichever chat is open.
Result<bool> web_clear_composer(const WebTimings& t, const CdpPage& page, const KillSwitchState& ks) {
  if (web_focus_composer(page).empty()) return false;
  wait(t.clear_after_focus);
  if (kill_switch_is_paused(ks)) return fail(AppError::web(kTypePanic));
  // Counts acknowledged events. Zero gives false; one to three is an error, because Control may
  // still be down or the selection may be missing. A lost Control release alone, for example,
  // leaves 3 and stops before Backspace is sent.
  int sel = 0;
  // Each event carries its own modifier state: 2 while Control is held, and 0 on the release of
  // Control itself.
  sel += dispatch(page, "keyDown", "Control", "ControlLeft", 17, 2);
  sel += dispatch(page, "keyDown", "a", "KeyA", 65, 2);
  sel += dispatch(page, "keyUp", "a", "KeyA", 65, 2);
  sel += dispatch(page, "keyUp", "Control", "ControlLeft", 17, 0);
  if (sel == 0) return false;
  if (sel != 4)
    return fail(AppError::web("composer clear failed mid-sequence: the select-all dispatched partially. The composer "
                              "state is unverified; review it by hand"));
  wait(t.clear_between);
  // Two separate statements, so the release is still sent when the press fails. Joined directly
  // with &&, a failed press would skip it and could leave the key held down.
  bool down = dispatch(page, "keyDown", "Backspace", "Backspace", 8, 0);
  bool up = dispatch(page, "keyUp", "Backspace", "Backspace", 8, 0);
  wait(t.clear_after);
  if (!(down && up))
    return fail(AppError::web("composer clear failed mid-sequence: the delete did not fully dispatch after the "
                              "select-all. The composer state is unverified; review it by hand"));
  return true;
}

namespace {

// The order matters: the lock comes first so no other holder of the slot can switch chats after
// the check, and the target is proven under it. On a failure the lock goes out of scope with g.
Result<TargetSession> lock_target(WebBrowserState& st, const KillSwitchState& ks,
                                  const std::string& app, const WebAppProfile& profile, const std::string& contact,
                                  const std::string& chat_id, const char* panic_text) {
  auto g = web_lock_session(st, app, profile.start_page);
  if (!g) return fail(g.error());
  // Waiting for the slot can take a while, so the answer from the start of the command may be out
  // of date.
  if (kill_switch_is_paused(ks)) return fail(AppError::web(panic_text));
  CdpPage page = g->slot->session->page;  // the lock holds a live session
  if (auto ok = web_assert_target_open(st.timings, page, ks, contact, chat_id); !ok) return fail(ok.error());
  // The page was copied out above, before the lock object is moved from; reading the slot through
  // g after the move would not be valid.
  return TargetSession{std::move(*g), page};
}

// A send whose Enter may have reached the app: the log says so, whatever the
// command answers, so the operator looks at the chat before sending again.
std::string record_maybe_sent(DbState& db, const std::string& watcher, const std::string& app,
                              const std::string& draft, const std::string& card_id) {
  // Returns an empty string when the row was written, otherwise a suffix for the caller's error
  // text, so a failing log never replaces the warning that the message may have left. The row
  // holds the draft's length in UTF-16 units, not its text; a character outside the basic plane
  // counts as two.
  auto logged = append_row(db, watcher, std::string("act_sent_indeterminate_") + kSendLane,
                           "send dispatched into " + app + " composer (" + std::to_string(utf16_length(draft)) +
                               " chars, outcome unknown: the message may have left)",
                           card_id);
  return logged ? std::string() : "; the action log could not record it: " + app_error_text(logged.error());
}

}  // namespace

// Replaces the composer's content with the draft, then confirms it both in the composer and in the
// app's draft model. False means the draft was not confirmed; after insert_text it does not
// promise an empty composer.
Result<bool> web_compose_type(KillSwitchState& ks, DbState& db, ActionTokenStore& tokens, WebBrowserState& st,
                              const std::string& app, const std::string& contact, const std::string& text,
                              const std::string& card_id, const std::string& token, uint32_t window_id,
                              const std::optional<std::string>& chat_id) {
  if (kill_switch_is_paused(ks)) return fail(AppError::web(kTypePanic));
  auto profile = web_app_profile(db, app);
  if (!profile) return fail(profile.error());
  if (profile->engine != WebEngineKind::WhatsAppStore)
    return fail(AppError::web("compose refused: no proven target-open path for '" + app +
                              "'. Typing without a target assert is the composer-leak class"));
  // The trimmed draft is what gets typed and compared, while the canonical form for the token is
  // built from the text as passed in. The two must not be swapped, or a text with trailing breaks
  // would no longer fit its approval.
  const std::string draft = draft_without_trailing_breaks(text);
  if (draft.empty()) return fail(AppError::web("compose refused: empty draft (nothing to type)"));
  if (chat_id.value_or("").empty()) return fail(AppError::web(kNoChatId));
  auto canon = compose_canon_type(app, contact, text);
  if (!canon) return fail(canon.error());
  // Comes after the checks that need no browser, so a request refused for its app, an empty draft
  // or a missing chat id leaves the token unspent.
  auto watcher = action_token_redeem(tokens, token, window_id, card_id, kTypeLane, *canon);
  if (!watcher) return fail(watcher.error());
  auto target = lock_target(st, ks, app, *profile, contact, chat_id.value_or(""), kTypePanic);
  if (!target) return fail(target.error());
  const CdpPage* page = &target->page;
  const WebTimings& t = st.timings;
  // Leftover text would otherwise run together with the draft, and the relaxed model comparison
  // further down accepts a draft that is only part of the content.
  auto cleared = web_clear_composer(t, *page, ks);
  if (!cleared) return fail(cleared.error());
  if (!*cleared) return false;
  wait(t.type_after_clear);
  // insert_text names no target element, so the focus is taken again right before it, after the
  // key events and the pause of the clear.
  if (web_focus_composer(*page).empty()) return false;
  wait(t.type_after_focus);
  if (kill_switch_is_paused(ks)) return fail(AppError::web(kTypePanic));
  if (!page->insert_text(draft)) return false;
  wait(t.type_after_insert);
  // The answer must be the boolean true. A failed evaluation or a value of another type counts as
  // no.
  auto has = page->evaluate(web_script_expression(kComposerHasText, draft));
  if (!has || *has != true) return false;
  bool model_ok = false;
  // The model may lag behind the visible text, so up to four reads are made with at most three
  // pauses. Match and Unreadable both end the loop; only four mismatches in a row give up.
  for (int read = 1; read <= 4 && !model_ok; read++) {
    auto c = draft_model_compare(eval_text(*page, web_script_expression(kDraftModel)), draft, true);
    model_ok = c.kind != DraftCompare::Mismatch;
    if (!model_ok && read < 4) wait(t.type_model_pause);
  }
  if (!model_ok) return false;
  // Set while the slot is still locked, so a recycle waiting for that slot finds the hold in its
  // second check. It also precedes the log row: if that write fails, the draft in the page is
  // still protected.
  if (auto h = compose_hold_set(st, db, app, contact); !h) return fail(h.error());
  auto row = append_row(db, *watcher, std::string("act_fired_") + kTypeLane,
                        "type draft into " + app + " composer (" + std::to_string(utf16_length(draft)) +
                            " chars, type-only)",
                        card_id);
  if (!row)
    return fail(AppError::web("compose typed but the provenance write FAILED. The draft may sit in the composer "
                              "without its audit row; review it by hand: " +
                              app_error_text(row.error())));
  return true;
}

// Undo for a typed draft. It redeems on the typing lane as well, so the canonical text is what
// marks the approval as one for clearing.
Result<bool> web_compose_clear(KillSwitchState& ks, DbState& db, ActionTokenStore& tokens, WebBrowserState& st,
                               const std::string& app, const std::string& contact, const std::string& card_id,
                               const std::string& token, uint32_t window_id,
                               const std::optional<std::string>& chat_id) {
  if (kill_switch_is_paused(ks)) return fail(AppError::web(kTypePanic));
  auto profile = web_app_profile(db, app);
  if (!profile) return fail(profile.error());
  if (profile->engine != WebEngineKind::WhatsAppStore)
    return fail(AppError::web("compose-clear refused: no proven target-open path for '" + app + "'"));
  if (chat_id.value_or("").empty()) return fail(AppError::web(kNoChatId));
  auto canon = compose_canon_clear(app, contact);
  if (!canon) return fail(canon.error());
  auto watcher = action_token_redeem(tokens, token, window_id, card_id, kTypeLane, *canon);
  if (!watcher) return fail(watcher.error());
  auto target = lock_target(st, ks, app, *profile, contact, chat_id.value_or(""), kTypePanic);
  if (!target) return fail(target.error());
  auto cleared = web_clear_composer(st.timings, target->page, ks);
  if (!cleared) return fail(cleared.error());
  if (!*cleared) return false;
  // Reached only after a complete clear. With a false or an error the hold stays, since a draft
  // may still be in the composer.
  if (auto h = compose_hold_release(st, db, app, contact); !h) return fail(h.error());
  auto row = append_row(db, *watcher, std::string("act_cleared_") + kTypeLane, "clear " + app + " composer (undo)",
                        card_id);
  if (!row)
    return fail(AppError::web("composer cleared but the provenance write FAILED. The undo ran without its audit row: " +
                              app_error_text(row.error())));
  return true;
}

// Refusals and doubtful outcomes are errors; the returned object is for outcomes that are known.
// It says sent=false only when no key was dispatched or the draft still sits in the composer, and
// sent=true with verified=false when the composer emptied but the message could not be matched.
Result<Json> web_compose_send(KillSwitchState& ks, DbState& db, ActionTokenStore& tokens, WebBrowserState& st,
                              const std::string& app, const std::string& contact, const std::string& text,
                              const std::string& send_id, const std::string& card_id, const std::string& token,
                              uint32_t window_id, const std::optional<std::string>& chat_id) {
  auto result = [](bool sent, bool verified, const std::string& detail) {
    Json j = Json::object();
    j["sent"] = sent;
    j["verified"] = verified;
    j["detail"] = detail;
    return j;
  };
  // 1-6: nothing touched before the token is spent.
  if (kill_switch_is_paused(ks)) return fail(AppError::web(kSendPanic));
  auto profile = web_app_profile(db, app);
  if (!profile) return fail(profile.error());
  if (profile->engine != WebEngineKind::WhatsAppStore)
    return fail(AppError::web("send refused: no proven target-open path for '" + app +
                              "'. Transmitting without a target assert is the composer-leak class"));
  const std::string draft = draft_without_trailing_breaks(text);
  if (draft.empty()) return fail(AppError::web("send refused: empty draft (nothing to transmit)"));
  // Trimmed before the test, so an id consisting of blanks is refused like a missing one.
  if (trim_unicode_space(send_id).empty())
    return fail(AppError::web("send refused: no durable pending-send row id. The fuse row is the arming authority"));
  if (chat_id.value_or("").empty()) return fail(AppError::web(kNoChatId));
  auto canon = compose_canon_send(app, contact, text);
  if (!canon) return fail(canon.error());
  auto watcher = action_token_redeem(tokens, token, window_id, card_id, kSendLane, *canon);
  if (!watcher) return fail(watcher.error());
  // 7-10: the browser, the panic stop, the page, the target chat.
  auto target = lock_target(st, ks, app, *profile, contact, chat_id.value_or(""), kSendPanic);
  if (!target) return fail(target.error());
  const CdpPage* page = &target->page;
  const WebTimings& t = st.timings;
  // 11-13: what would transmit is the frozen draft.
  auto composer = web_read_composer(*page);
  if (!composer)
    return fail(AppError::web(
        "send refused: the composer is not readable. Cannot verify the frozen draft is what would transmit"));
  // Differences in whitespace alone pass. This covers the visible text; the model comparison below
  // covers what the app itself holds, as the two can drift apart.
  if (!text_eq_ignoring_whitespace(*composer, draft)) {
    std::string detail = collapse_whitespace(*composer).empty()
                             ? "composer empty"
                             : "composer differs, " + std::to_string(utf8_count(*composer)) + " chars";
    return fail(AppError::web("send refused: the composer content does not equal the approved frozen draft (composer "
                              "drift: " +
                              detail + "). Re-type and re-approve"));
  }
  // Strict here: extra text around the draft would be transmitted with it. An unreadable model
  // does not stop the send, the visible text having matched just above.
  auto model = draft_model_compare(eval_text(*page, web_script_expression(kDraftModel)), draft, false);
  if (model.kind == DraftCompare::Mismatch)
    return fail(AppError::web(
        "send refused: WhatsApp's own draft model does not carry the approved frozen draft (editor desync, model "
        "draft " +
        std::to_string(model.model_chars) + " chars). Re-type and re-approve"));
  // 14-18: the durable row arms this very action, its hold is over, the policy allows it.
  auto row = db_get_pending_send(db, send_id);
  // Two layers: the outer result is a database failure, the inner optional says whether the row
  // exists. Both must be checked before the row is used.
  if (!row) return fail(row.error());
  if (!*row)
    return fail(AppError::web("send refused: no durable pending-send row for this fire. The fuse row is the arming "
                              "authority (fail closed)"));
  if ((*row)->kind != kSendLane)
    return fail(AppError::web(
        "send refused: the durable row is not a web-send lane row. A foreign row cannot arm this fire"));
  auto payload = pending_send_unwrap_payload((*row)->payload_json);
  if (!payload)
    return fail(AppError::web("send refused: the durable pending-send row's payload is unreadable at fire time. Fail "
                              "closed; nothing was sent"));
  // A field counts only if it is present, a string and exactly equal. The comparison uses the text
  // as passed in, trailing breaks included, so a row storing the trimmed draft would not match a
  // text that ends in a line break.
  auto same = [&](const char* k, const std::string& want) {
    auto it = payload->find(k);
    return it != payload->end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  // The row names the chat by the app's own id too: a row written for a
  // namesake chat cannot arm this one.
  if (!payload->is_object() || !same("app", app) || !same("contact", contact) || !same("text", text) ||
      !same("chatId", chat_id.value_or("")))
    return fail(AppError::web(
        "send refused: the durable pending-send row does not describe THIS action (row/action mismatch). A foreign "
        "or stale row cannot arm this fire; nothing was sent"));
  // With arm_at 5000, a call at 4999 is refused unless the row was flushed, and one at 5000
  // passes. A set flushed_at lifts the wait at once.
  if (now_unix_ms() < (*row)->arm_at && !(*row)->flushed_at)
    return fail(AppError::web("send refused: the hold window has not elapsed and the row is not operator-flushed. "
                              "The core enforces arm-not-before itself. Nothing was sent"));
  // Read at fire time, so a policy changed during the hold window applies to this send. A value
  // from send_policy_check is the refusal text; no value means allowed.
  auto policy = db_read_setting(db, "send_policy");
  if (!policy) return fail(policy.error());
  if (auto refusal = send_policy_check(*policy, contact)) return fail(AppError::web(*refusal));
  // 19-23: the key.
  const char* no_focus = "not sent: the composer would not take focus. No key event was dispatched";
  if (web_focus_composer(*page).empty()) return result(false, false, no_focus);
  wait(t.send_before_enter);
  // The last point where the panic stop can end the command. After the Enter it is not read again,
  // because "nothing was sent" could then be untrue.
  if (kill_switch_is_paused(ks)) return fail(AppError::web(kSendPanic));
  // An Enter that reached the browser without an answer may have sent the
  // message (the page acts on the key before the browser acknowledges it).
  auto down = web_dispatch_key(*page, "keyDown", "Enter", "Enter", 13, 0);
  // After an unanswered press no release is sent and up stays NotDispatched. A press that was
  // never dispatched is still followed by the release.
  auto up = down == KeyDispatch::Unacknowledged ? KeyDispatch::NotDispatched
                                                : web_dispatch_key(*page, "keyUp", "Enter", "Enter", 13, 0);
  // One unanswered event is enough to make the outcome unknown, so this case is settled before the
  // ones below, which may then assume that each event was either acknowledged or never sent.
  if (down == KeyDispatch::Unacknowledged || up == KeyDispatch::Unacknowledged) {
    std::string note = record_maybe_sent(db, *watcher, app, draft, card_id);
    return fail(AppError::web("send may have left: the Enter key reached the browser but was never acknowledged. Look "
                              "at the chat in " + app + " before sending again; nothing is sent again on its own" +
                              note));
  }
  if (down == KeyDispatch::NotDispatched && up == KeyDispatch::NotDispatched) return result(false, false, no_focus);
  // Exactly one of the two events was acknowledged. Past this check both were.
  if (down != up) {
    std::string note = record_maybe_sent(db, *watcher, app, draft, card_id);
    return fail(AppError::web("send dispatch failed mid-sequence: the submit key pair dispatched partially. The chat "
                              "state is unverified; review it by hand" + note));
  }
  // 24-25: the composer empties and the last outgoing message is the draft.
  bool emptied = false;
  // Reads at once, then up to five more times with a pause before each, because the app may need a
  // moment to empty the composer.
  for (int read = 1; read <= 6 && !emptied; read++) {
    if (read > 1) wait(t.send_watch_pause);
    auto c = web_read_composer(*page);
    // An unreadable composer ends the watch at once: neither sent nor unsent can be claimed, so
    // the doubt is logged and returned as an error.
    if (!c) {
      std::string note = record_maybe_sent(db, *watcher, app, draft, card_id);
      return fail(AppError::web("send dispatched but the post-verify could not read the composer. The outcome is "
                                "unattested; review the chat by hand" + note));
    }
    emptied = collapse_whitespace(*c).empty();
  }
  // The hold is left in place on purpose of the flow here: the draft is still in the composer and
  // a recycle would discard it.
  if (!emptied)
    return result(false, false, "not sent: the draft still sits in the composer after the dispatch. The submit did not take");
  std::string err;
  auto out = read_page_verdict(eval_text(*page, web_script_expression(kLastOutgoing)), "body", err);
  bool verified = false;
  std::string detail = "composer emptied; the Store message list was not readable";
  // Only an outgoing message equal to the draft verifies the send. "noout", "nomsgs" or another
  // body give the mismatch text, and any other answer keeps the "not readable" text set above.
  if (out && out->v == "out" && text_eq_ignoring_whitespace(out->detail, draft)) {
    verified = true;
    detail = "sent: composer emptied and the last outgoing message matches the frozen draft";
  } else if (out && (out->v == "out" || out->v == "noout" || out->v == "nomsgs")) {
    detail = "composer emptied; the last outgoing Store message does not match the frozen draft";
  }
  // 26-28: the audit row, then the hold.
  auto logged = append_row(db, *watcher, std::string(verified ? "act_sent_" : "act_sent_partial_") + kSendLane,
                           "send dispatched into " + app + " composer (" + std::to_string(utf16_length(draft)) +
                               " chars" + (verified ? ", verified" : ", partial verify") + ")",
                           card_id);
  if (!logged)
    return fail(AppError::web("send transmitted but the provenance write FAILED. The message left without its audit "
                              "row; review the ledger by hand: " +
                              app_error_text(logged.error())));
  // This failure, like the one above, is reported after the message left, so callers must not take
  // an error from this command as proof that nothing was sent.
  if (auto h = compose_hold_release(st, db, app, contact); !h)
    return fail(AppError::web("send transmitted (audit row written) but the compose-hold release FAILED. The stale "
                              "hold only defers recycles until its TTL; review it by hand: " +
                              app_error_text(h.error())));
  return result(true, verified, detail);
}

}  // namespace korvane
