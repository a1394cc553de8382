// Writing approved values into another program's fields, and emptying them
// again: only on an approval token for the exact action, only into the
// window found again by its identity, one field at a time through the
// element's text setter (never focus, never keys), each read back, with one
// action-log row for the whole fill.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cards/action_canon.h"
#include "cards/action_token.h"
#include "cards/kill_switch.h"
#include "common/json.h"
#include "desktop/uia.h"
#include "desktop/windows.h"
#include "kernel/app_error.h"
#include "store/action_log.h"
#include "store/db_state.h"

namespace korvane {

bool read_record(const Json& v, FillField& out, std::string& err);

struct UiaFieldResult {
  std::string label;
  bool attempted = false;
  bool ok = false;
  bool verified = false;
  std::string read_back;
  std::string why;
};

// The one element carrying exactly this identity, or the refusal text.
std::expected<size_t, std::string> uia_match_identity(const std::vector<UiaWalkElement>& elements,
                                                      const std::string& label);

// The window found at fire time, if it is the requested app's.
Result<WindowMatch> uia_fill_target_check(const std::optional<WindowMatch>& found, const std::string& app_name);

// One field: a fresh walk, the match, the write and the read-back.
UiaFieldResult uia_fill_field(uint32_t window_id, const std::string& label, const std::string& value);

// What a fill needs from outside, replaceable in tests.
struct FillDeps {
  std::function<Result<std::optional<WindowMatch>>(const std::string& app, const std::string& title)> find = window_find;
  std::function<UiaFieldResult(uint32_t, const std::string&, const std::string&)> field = uia_fill_field;
  std::function<std::optional<std::string>(uint32_t)> ambiguity = uia_window_ambiguity;
};

struct FillRequest {
  bool clear = false;
  std::string app_name, title;
  std::vector<FillField> fields;  // a clear carries labels with empty values
  std::string card_id, token;
  uint32_t window_id = 0;
};

Result<Json> uia_fill_run(KillSwitchState& ks, DbState& db, ActionTokenStore& tokens, const FillRequest& req,
                          const FillDeps& deps = {});

// Commands.
Result<Json> uia_fill_apply(KillSwitchState& ks, DbState& db, ActionTokenStore& tokens, const std::string& app_name,
                            const std::string& title, const std::vector<FillField>& fields, const std::string& card_id,
                            const std::string& token, uint32_t window_id);
Result<Json> uia_fill_clear(KillSwitchState& ks, DbState& db, ActionTokenStore& tokens, const std::string& app_name,
                            const std::string& title, const std::vector<std::string>& labels,
                            const std::string& card_id, const std::string& token, uint32_t window_id);

}  // namespace korvane
