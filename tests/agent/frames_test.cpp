// Stream-json lines into frames, and the frames' JSON form.
#include <gtest/gtest.h>

#include "agent/provider_frames.h"

namespace korvane {
namespace {

// Each frame as its compact JSON, to compare whole records.
std::vector<std::string> parsed(std::string_view line) {
  std::vector<std::string> out;
  for (const auto& f : provider_parse_stream_line(line)) out.push_back(json_dump(provider_frame_json(f)));
  return out;
}

std::string frame(const std::string& kind, Json fields) {
  ProviderFrame f{.kind = kind};
  Json j = provider_frame_json(f);
  for (auto& [k, v] : fields.items()) j[k] = v;
  return json_dump(j);
}

TEST(AgentFrames, LinesTable) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"blank line", "", {}},
      {"plain text", "hello", {}},
      {"JSON array", "[1,2]", {}},
      {"no type", R"({"subtype":"init"})", {}},
      {"type not a string", R"({"type":3})", {}},
      {"unknown type", R"({"type":"user","message":{}})", {}},
      {"init", R"({"type":"system","subtype":"init","model":"m","apiKeySource":"none","tools":[]})",
       {frame("init", {{"model", "m"}, {"apiKeySource", "none"}})}},
      {"init with odd members", R"({"type":"system","subtype":"init","model":5})", {frame("init", Json::object())}},
      {"hook", R"({"type":"system","subtype":"hook_started","hook":"x"})", {frame("hook", Json::object())}},
      {"other system line", R"({"type":"system","subtype":"status"})", {}},
      {"system without subtype", R"({"type":"system"})", {}},
      {"result ok",
       R"({"type":"result","subtype":"success","is_error":false,"result":"A","duration_ms":12,"total_cost_usd":0.25,"usage":{"output_tokens":7}})",
       {frame("done", {{"ok", true},
                       {"answer", "A"},
                       {"detail", "success"},
                       {"durationMs", 12},
                       {"costUsd", 0.25},
                       {"outputTokens", 7}})}},
      {"result is_error true", R"({"type":"result","is_error":true})", {frame("done", {{"ok", false}})}},
      {"result without is_error", R"({"type":"result"})", {frame("done", {{"ok", false}})}},
      {"result is_error not boolean", R"({"type":"result","is_error":"no"})", {frame("done", {{"ok", false}})}},
      {"fractional and negative durations absent",
       R"({"type":"result","is_error":false,"duration_ms":1234.0,"usage":{"output_tokens":-5}})",
       {frame("done", {{"ok", true}})}},
      {"integer zero cost kept", R"({"type":"result","is_error":false,"total_cost_usd":0})",
       {frame("done", {{"ok", true}, {"costUsd", 0.0}})}},
      {"two tool uses and text",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"path":"p","file_path":"f"}},{"type":"text","text":"t"},{"type":"tool_use","name":"Grep","input":{"pattern":"x","query":"q"}}]}})",
       {frame("doing", {{"tool", "Read"}, {"target", "f"}}), frame("doing", {{"tool", "Grep"}, {"target", "x"}})}},
      {"tool use without input or name", R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})",
       {frame("doing", Json::object())}},
      {"target from url", R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"W","input":{"url":"u","path":3}}]}})",
       {frame("doing", {{"tool", "W"}, {"target", "u"}})}},
      {"content not an array", R"({"type":"assistant","message":{"content":"x"}})", {}},
      {"text delta",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"He"}}})",
       {frame("say", {{"text", "He"}})}},
      {"other delta", R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","text":"x"}}})",
       {}},
      {"text not a string",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":1}}})", {}},
      {"missing event", R"({"type":"stream_event"})", {}},
      {"rate limit", R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning"}})",
       {frame("limit", {{"detail", "allowed_warning"}})}},
      {"rate limit without info", R"({"type":"rate_limit_event"})", {frame("limit", {{"detail", "unknown"}})}},
      {"nesting deeper than any parse accepts",
       R"({"type":"result","is_error":false,"x":)" + std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']') + "}",
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.line), c.want) << c.name;
}

TEST(AgentFrames, JsonFormHasSixteenKeysInOrder) {
  ProviderFrame f{.kind = "done"};
  f.cost_usd = 0.1;
  Json j = provider_frame_json(f);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "text", "tool", "target", "targetExists", "loadsAsMod", "model",
                                            "apiKeySource", "ok", "answer", "detail", "durationMs", "costUsd",
                                            "outputTokens", "requestId", "input"}));
  EXPECT_EQ(json_dump(j["costUsd"]), "0.1");
  f.cost_usd = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(provider_frame_json(f)["costUsd"].is_null());
}

TEST(AgentFrames, InitToolOutside) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"only allowed", R"({"tools":["Glob","Read"]})", std::nullopt},
      {"bash named", R"({"tools":["Glob","Bash","Edit"]})", "Bash"},
      {"non-text items skipped", R"({"tools":[1,null,"Grep","mcp__x"]})", "mcp__x"},
      {"no tools member", R"({"model":"m"})", std::nullopt},
      {"tools not an array", R"({"tools":"Bash"})", std::nullopt},
      {"case differs", R"({"tools":["read"]})", "read"},
  };
  const std::vector<std::string> allowed = {"Glob", "Grep", "Read"};
  for (const auto& c : cases)
    EXPECT_EQ(provider_init_tool_outside(Json::parse(c.line), allowed), c.want) << c.name;
}

TEST(AgentFrames, BridgeEvents) {
  std::vector<std::string> sent;
  FrameSink sink = [&](const Json& j) { sent.push_back(json_dump(j)); };
  bridge_event_to_frame(sink, BridgeEvent{.closed = false, .request_id = "r1", .tool = "Write", .target = "a.json",
                                          .target_exists = false, .loads_as_mod = true,
                                          .input = Json{{"content", "{}"}, {"file_path", "a.json"}}});
  bridge_event_to_frame(sink, BridgeEvent{.closed = true, .request_id = "r1", .outcome = ClosedOutcome::TaskEnded});
  bridge_event_to_frame(sink, BridgeEvent{.closed = true, .request_id = "r2", .outcome = ClosedOutcome::Timeout});
  EXPECT_EQ(sent, (std::vector<std::string>{
                      frame("ask", {{"tool", "Write"},
                                    {"target", "a.json"},
                                    {"targetExists", false},
                                    {"loadsAsMod", true},
                                    {"requestId", "r1"},
                                    {"input", {{"content", "{}"}, {"file_path", "a.json"}}}}),
                      frame("ask-closed", {{"detail", "task-ended"}, {"requestId", "r1"}}),
                      frame("ask-closed", {{"detail", "timeout"}, {"requestId", "r2"}}),
                  }));
}

}  // namespace
}  // namespace korvane
