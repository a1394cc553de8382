/*
 * Writes approved values into another program's text fields, or empties them, and records the act.
 * Both commands at the end build a FillRequest and go through uia_fill_run, which redeems the
 * token against the rebuilt canonical text, finds the window again, handles the fields one by one
 * and appends one action log row. uia_fill_field does a single field: a walk, an exact identity
 * match, a write and a read-back. The order matters: the token is spent before the window is
 * looked up, and the row is written only after at least one attempt.
 */
#include "desktop/uia_fill.h"

#include <exception>

#include "common/utf8.h"
#include "kernel/helpers.h"
#include "kernel/record_reader.h"
#include "platform/atspi_tree.h"

namespace korvane {

namespace {

AppError uia(std::string m) { return AppError::of(ErrorKind::Uia, std::move(m)); }

Json result_json(const UiaFieldResult& r) {
  return Json{{"label", r.label},         {"attempted", r.attempted}, {"ok", r.ok},
              {"verified", r.verified},   {"read_back", r.read_back}, {"why", r.why}};
}

}  // namespace

bool read_record(const Json& v, FillField& out, std::string& err) {
  RecordReader r(v, "struct FillField", err);
  r.text("label", out.label);
  r.text("value", out.value, TextKind::Long);
  return r.ok();
}

std::expected<size_t, std::string> uia_match_identity(const std::vector<UiaWalkElement>& elements,
                                                      const std::string& label) {
  // Without this check an empty label would equal the empty name of an unnamed writable field.
  if (trim_unicode_space(label).empty()) {
    return std::unexpected(std::string("blank frozen identity. Never act-targetable (gated at the canon; belt here)"));
  }
  size_t found = 0, count = 0;
  for (size_t i = 0; i < elements.size(); ++i) {
    const auto& e = elements[i];
    if (!e.has_value_pattern || e.read_only) continue;
    if (e.name == label || (!e.automation_id.empty() && e.automation_id == label)) {
      // The search goes on after the first hit so that a second one is noticed: a field named
      // "Email" and another whose automation id is "Email" give 2 and are refused. One field
      // matching by both counts once.
      if (count == 0) found = i;
      ++count;
    }
  }
  if (count == 0) {
    return std::unexpected(std::string(
        "no writable field carries this exact frozen identity (name/automationId equality, the act path never "
        "fuzzes, never indexes)"));
  }
  if (count > 1) {
    return std::unexpected(std::to_string(count) +
                           " writable fields carry this exact identity. Ambiguous, refused (never a guess)");
  }
  return found;
}

Result<WindowMatch> uia_fill_target_check(const std::optional<WindowMatch>& found, const std::string& app_name) {
  if (!found) {
    return fail(uia("uia-fill refused: target window not found at fire time (app-gated re-resolve returned none, "
                    "refuse, never heal onto another window)"));
  }
  // The app name is compared again here, so a lookup that returned another program's window is
  // stopped before a field is written.
  if (found->app_name != app_name) {
    return fail(uia("uia-fill refused: resolved window belongs to a different app. Wrong-target writes are the "
                    "defect class this lane removes"));
  }
  return *found;
}

// Sets the flags step by step: attempted just before the write, ok once the write is accepted,
// verified once the same text is read back. Whatever stops it earlier leaves its reason in why,
// which stays empty only for a verified field.
UiaFieldResult uia_fill_field(uint32_t window_id, const std::string& label, const std::string& value) {
  UiaFieldResult r;
  r.label = label;
  // Each field gets its own walk, so changes the program made after an earlier write are seen. The
  // true asks for the handles that the write needs.
  auto els = uia_find_all(window_id, true);
  if (!els) {
    r.why = app_error_text(els.error());
    return r;
  }
  auto at = uia_match_identity(*els, label);
  if (!at) {
    r.why = at.error();
    return r;
  }
  const UiaWalkElement& e = (*els)[*at];
  if (!e.value_pattern) {
    r.why = "target lost its ValuePattern between enumeration and write (teardown race). Refused";
    return r;
  }
  // Set before the call, so that a write that reports failure still counts as dispatched in the
  // run and gets its log row.
  r.attempted = true;
  auto set = a11y_set_text(e.value_pattern, value);
  if (!set) {
    r.why = "SetValue failed: " + set.error();
    return r;
  }
  r.ok = true;
  // A password field is written but never read.
  if (e.password) {
    r.why = "read-back failed (write dispatched, unverified): password fields are never read back";
    return r;
  }
  auto back = a11y_get_text(e.value_pattern);
  if (!back) {
    r.why = "read-back failed (write dispatched, unverified): " + back.error();
    return r;
  }
  r.read_back = *back;
  // The comparison is exact: "1000" read back as "1,000" stays ok but not verified. Clearing
  // writes an empty text, so it is verified when nothing is left.
  if (r.read_back == value) {
    r.verified = true;
  } else {
    r.why = "read-back mismatch (the app reformatted or rejected the value). Review";
  }
  return r;
}

// An error from here means no write was attempted, except when the log row cannot be stored. Once
// a field has been attempted, failures of single fields are reported in the Json instead.
Result<Json> uia_fill_run(KillSwitchState& ks, DbState& db, ActionTokenStore& tokens, const FillRequest& req,
                          const FillDeps& deps) {
  const char* name = req.clear ? "uia-fill-clear" : "uia-fill";
  // 1. The panic stop, before anything else.
  if (kill_switch_is_paused(ks)) return fail(uia("paused (panic-stop). Uia fill refused; nothing was written"));
  // 2. The canonical text, rebuilt exactly as at approval.
  Result<std::string> canon;
  // A clear is described by its labels alone; values in the request are ignored, here and when the
  // fields are written.
  if (req.clear) {
    std::vector<std::string> labels;
    for (const auto& f : req.fields) labels.push_back(f.label);
    canon = uia_fill_clear_canon(req.app_name, req.title, labels);
  } else {
    canon = uia_fill_canon(req.app_name, req.title, req.fields);
  }
  if (!canon) return fail(std::move(canon.error()));
  // 3. The token: spent from here on, whatever follows.
  auto actor = action_token_redeem(tokens, req.token, req.window_id, req.card_id, kLaneUiaFill, *canon);
  // The actor answered by the token becomes the watcher_id of the log row.
  if (!actor) return fail(std::move(actor.error()));
  // 4. The window, found again by its identity only.
  auto found = deps.find(req.app_name, req.title);
  if (!found) return fail(std::move(found.error()));
  auto target = uia_fill_target_check(*found, req.app_name);
  if (!target) return fail(std::move(target.error()));
  // Two windows of the program with this title whose fields cannot be told
  // apart: writing into either could be the wrong one.
  if (auto why = deps.ambiguity(target->id)) {
    return fail(uia("uia-fill refused: the target window cannot be told apart from another window of the same program "
                    "with the same title (" +
                    *why + "). Refuse, never guess: nothing was " + (req.clear ? "cleared" : "written")));
  }
  // 5. One field at a time, the panic stop read before each.
  std::vector<UiaFieldResult> results;
  // Counts attempted writes, failed ones included, and decides between refusing the whole run and
  // reporting field by field.
  uint32_t dispatched = 0;
  for (const auto& f : req.fields) {
    if (kill_switch_is_paused(ks)) {
      if (dispatched == 0) {
        return fail(uia(std::string(name) + " refused: paused (panic-stop) before the first SetValue. " +
                        (req.clear ? "Nothing was cleared" : "Nothing was written")));
      }
      // Earlier fields may already be changed, so the run goes on to its log row and report, and
      // this field is listed as untouched. The stop is read anew for the next field.
      results.push_back({f.label, false, false, false, "", "paused (panic-stop). This field was not attempted"});
      continue;
    }
    UiaFieldResult r;
    try {
      r = deps.field(target->id, f.label, req.clear ? std::string() : f.value);
    } catch (const std::exception& e) {
      // An exception hides how far the write came, so the field is marked attempted. The run then
      // counts it and writes a log row even if no other field was tried.
      r = {f.label, true, false, false, "",
           std::string("join: ") + e.what() + " (dispatch state unknown, treated as attempted, unverified)"};
    }
    // A program that does not answer before anything was written: say so,
    // rather than wait out every field and call the fields drifted.
    if (!r.attempted && dispatched == 0 && r.why.find(a11y_no_answer_text()) != std::string::npos) {
      return fail(uia(std::string(name) + " refused: " + a11y_no_answer_text() + ". No SetValue was dispatched; " +
                      (req.clear ? "nothing was cleared" : "nothing was written")));
    }
    if (r.attempted) ++dispatched;
    results.push_back(std::move(r));
  }
  const size_t total = req.fields.size();
  // 6. Nothing dispatched: no write happened, no log row.
  if (dispatched == 0) {
    // An empty field list ends here as well, as 0 of 0, with its token already spent.
    return fail(uia(std::string(name) + " refused: no SetValue was dispatched (0 of " + std::to_string(total) +
                    " frozen fields act-targetable at fire time). The field set drifted; re-propose"));
  }
  // 7, 8. The provenance row.
  uint32_t verified = 0;
  // For 3 fields with 2 attempted and 1 verified, the row's text says 1/3 verified and 2
  // dispatched.
  for (const auto& r : results) verified += r.verified ? 1 : 0;
  const std::string suffix = target->is_minimized ? "; minimized, invisible act" : "";
  ActionLogEntry entry;
  entry.watcher_id = *actor;
  entry.card_id = req.card_id;
  entry.ts = now_unix_ms();
  if (req.clear) {
    entry.classification = std::string("act_cleared_") + std::string(kLaneUiaFill);
    entry.action_text = "clear " + std::to_string(verified) + "/" + std::to_string(total) + " fields verified empty in " +
                        req.app_name + " window (undo; " + std::to_string(dispatched) +
                        " dispatched; uia set-value, focus-free" + suffix + ")";
  } else {
    entry.classification = std::string("act_fired_") + std::string(kLaneUiaFill);
    entry.action_text = "fill " + std::to_string(verified) + "/" + std::to_string(total) + " fields verified into " +
                        req.app_name + " window (" + std::to_string(dispatched) +
                        " dispatched; uia set-value, focus-free" + suffix + ")";
  }
  auto logged = db_append_action_log(db, entry);
  // The writes are not taken back when the append fails, so the error has to say that the fields
  // may have changed.
  if (!logged) {
    std::string err = app_error_text(logged.error());
    return fail(uia(req.clear ? "clear dispatched but the provenance write FAILED. The undo ran without its audit "
                                "row; review the window by hand: " +
                                    err
                              : "fill dispatched but the provenance write FAILED. Fields may be written without "
                                "their audit row; review the window by hand: " +
                                    err));
  }
  // 9. The report.
  Json fields = Json::array();
  for (const auto& r : results) fields.push_back(result_json(r));
  return Json{{"fields", fields},         {"total", static_cast<uint32_t>(total)},
              {"dispatched", dispatched}, {"verified", verified},
              {"minimized", target->is_minimized}, {"target_window_id", target->id}};
}

Result<Json> uia_fill_apply(KillSwitchState& ks, DbState& db, ActionTokenStore& tokens, const std::string& app_name,
                            const std::string& title, const std::vector<FillField>& fields, const std::string& card_id,
                            const std::string& token, uint32_t window_id) {
  return uia_fill_run(ks, db, tokens, FillRequest{false, app_name, title, fields, card_id, token, window_id});
}

Result<Json> uia_fill_clear(KillSwitchState& ks, DbState& db, ActionTokenStore& tokens, const std::string& app_name,
                            const std::string& title, const std::vector<std::string>& labels,
                            const std::string& card_id, const std::string& token, uint32_t window_id) {
  std::vector<FillField> fields;
  // The labels keep their order, since the canonical text is built from them in that order and has
  // to match the approved one.
  for (const auto& l : labels) fields.push_back({l, ""});
  return uia_fill_run(ks, db, tokens, FillRequest{true, app_name, title, fields, card_id, token, window_id});
}

}  // namespace korvane
