// The twelve fixed classification tasks on the local chat model (their
// prompts, grammars, token budgets and temperatures), the command that runs
// one, and the grammar canary that proves constrained decoding holds.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "kernel/app_error.h"
#include "models/local_server.h"

namespace korvane {

enum class SmartRegexTask : uint8_t {
  Classify,
  RedactPii,
  ExtractConversation,
  DraftReply,
  ExtractIdentitySpans,
  ClassifyIdentityTerm,
  RedactResidue,
  TriageMessage,
  ExtractCommitment,
  ClassifyCard,
  ClassifyDocument,
  PriceExtract,
};
inline constexpr int kSmartRegexTaskCount = 12;

struct SmartRegexSpec {
  const char* name;
  const char* grammar;  // nullptr: none
  uint32_t max_tokens;
  float temperature;
  const char* prompt;
};

const SmartRegexSpec& smart_regex_spec(SmartRegexTask task);
// The untrusted-content line and two line feeds that head every system message.
std::string_view smart_regex_preamble();
// Exactly one of the twelve names (case counts).
std::optional<SmartRegexTask> smart_regex_task_from(std::string_view name);
bool read_record(const Json& j, SmartRegexTask& task, std::string& err);

struct SmartRegexResult {
  std::string task;
  std::string raw;
  int64_t elapsed_ms = 0;
  std::optional<std::string> model;
};
void to_json(Json& j, const SmartRegexResult& r);

Result<SmartRegexResult> run_smart_regex(const std::atomic<bool>& paused, LocalServerState& state, SmartRegexTask task,
                                         const std::string& input, bool patient);

// The canary's verdict for this run: none yet, passed or failed. "None yet"
// is not a pass; only redact_pii reads it, and only a failure refuses.
enum class CanaryVerdict : uint8_t { NoneYet = 0, Passed = 1, Failed = 2 };
CanaryVerdict grammar_canary_verdict();
// True (the grammar held), false (it did not), nothing (the server is not running).
Result<std::optional<bool>> grammar_canary();
// The canary's system message.
std::string grammar_canary_system();

// Test hook: back to "none yet".
void grammar_canary_reset_for_tests();

}  // namespace korvane
