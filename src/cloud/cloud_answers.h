// The records that cross the cloud commands' boundary: the completion
// request read from the interface, and the readers that turn a provider's
// JSON answer into model entries or one completion with its tool calls.
// Every reader fails closed and never quotes the answer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"

namespace korvane {

struct CloudChatMessage {
  std::string role;
  std::string content;
};
struct CloudToolDef {
  std::string name;
  std::string description;
  Json input_schema;
};
struct CloudCompleteRequest {
  std::optional<std::string> system;
  std::vector<CloudChatMessage> messages;
  std::optional<uint32_t> max_tokens;
  std::optional<std::vector<CloudToolDef>> tools;
};
// Strict readers (objects or positional arrays; repeated members refused).
bool read_record(const Json& v, CloudChatMessage& out, std::string& err);
bool read_record(const Json& v, CloudToolDef& out, std::string& err);
bool read_record(const Json& v, CloudCompleteRequest& out, std::string& err);

struct CloudToolCall {
  std::string id;
  std::string name;
  std::string input_json;
};
struct CloudCompletion {
  std::string text;
  std::optional<std::string> stop_reason;
  std::vector<CloudToolCall> tool_calls;
};
Json cloud_completion_json(const CloudCompletion& c);

struct CloudModelEntry {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<int64_t> max_input_tokens;
  std::optional<int64_t> max_tokens;
};
Json cloud_model_entry_json(const CloudModelEntry& e);

struct CloudModelsPage {
  std::vector<CloudModelEntry> entries;
  std::optional<std::string> cursor;
};

Result<std::vector<CloudModelEntry>> openai_models_parse(const Json& v);
Result<CloudModelsPage> anthropic_models_page_parse(const Json& v);
Result<std::vector<CloudModelEntry>> cloud_models_nonempty(std::vector<CloudModelEntry> rows);
// The texts of the blocks whose "type" is "text" and whose "text" is a string.
std::vector<std::string> anthropic_text_blocks(const Json& blocks);
Result<CloudCompletion> anthropic_completion_parse(const Json& v);
Result<CloudCompletion> openai_completion_parse(const Json& v);
// The value as plain JSON: object members in ascending byte order, the
// parser's repeated-key mark dropped.
nlohmann::json cloud_plain_json(const Json& v);

}  // namespace korvane
