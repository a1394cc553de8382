/*
 * Turns one line of the tool's JSON output into zero or more frames, and a frame into the fixed
 * object the interface receives. Lookups are tolerant: a missing member or a wrong type comes back
 * as null or absent, so a malformed line costs fields or frames but raises no error. Parsed frames
 * are returned to the caller, while bridge events are converted and sent to the sink at once. No
 * state is carried from one line to the next.
 */
#include "agent/provider_frames.h"

#include <cmath>

namespace korvane {

namespace {

// Null in gives null out, so calls can be nested without checks between them. The result points
// into v and is valid only while v lives unchanged.
const Json* member(const Json* v, const char* key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

std::optional<std::string> text_field(const Json* v, const char* key) {
  const Json* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// A JSON number holding a non-negative integer; 1234.0 and -5 do not count.
std::optional<uint64_t> count_field(const Json* v, const char* key) {
  const Json* m = member(v, key);
  // The sign is tested before the conversion, because reading -5 as uint64_t would wrap to a huge
  // count.
  if (!m || !(m->is_number_unsigned() || (m->is_number_integer() && m->get<int64_t>() >= 0))) return std::nullopt;
  return m->get<uint64_t>();
}

}  // namespace

Json provider_frame_json(const ProviderFrame& f) {
  Json j = Json::object();
  j["kind"] = f.kind;
  j["text"] = json_or_null(f.text);
  j["tool"] = json_or_null(f.tool);
  j["target"] = json_or_null(f.target);
  j["targetExists"] = json_or_null(f.target_exists);
  j["loadsAsMod"] = json_or_null(f.loads_as_mod);
  j["model"] = json_or_null(f.model);
  j["apiKeySource"] = json_or_null(f.api_key_source);
  j["ok"] = json_or_null(f.ok);
  j["answer"] = json_or_null(f.answer);
  j["detail"] = json_or_null(f.detail);
  j["durationMs"] = json_or_null(f.duration_ms);
  // JSON has no form for NaN or infinity, so such a cost is sent as null.
  j["costUsd"] = f.cost_usd && std::isfinite(*f.cost_usd) ? Json(*f.cost_usd) : Json(nullptr);
  j["outputTokens"] = json_or_null(f.output_tokens);
  j["requestId"] = json_or_null(f.request_id);
  j["input"] = json_or_null(f.input);
  return j;
}

Json provider_parse_line_json(std::string_view line) {
  // Depth is checked before the parser builds anything. Too deep and malformed lines give the same
  // discarded value, so callers need one test.
  if (json_too_deep(line)) return Json(Json::value_t::discarded);
  return Json::parse(line, nullptr, false);
}

std::vector<ProviderFrame> provider_parse_stream_line(std::string_view line) {
  std::vector<ProviderFrame> frames;
  Json v = provider_parse_line_json(line);
  if (v.is_discarded()) return frames;
  auto type = text_field(&v, "type");
  if (!type) return frames;
  if (*type == "system") {
    auto sub = text_field(&v, "subtype");
    if (sub == "init") {
      ProviderFrame f{.kind = "init"};
      f.model = text_field(&v, "model");
      f.api_key_source = text_field(&v, "apiKeySource");
      frames.push_back(std::move(f));
    } else if (sub == "hook_started") {
      frames.push_back(ProviderFrame{.kind = "hook"});
    }
  } else if (*type == "result") {
    ProviderFrame f{.kind = "done"};
    const Json* is_error = member(&v, "is_error");
    // Success must be stated: a missing or non-boolean is_error counts as failure.
    f.ok = is_error && is_error->is_boolean() ? !is_error->get<bool>() : false;
    f.answer = text_field(&v, "result");
    f.detail = text_field(&v, "subtype");
    f.duration_ms = count_field(&v, "duration_ms");
    if (const Json* c = member(&v, "total_cost_usd"); c && c->is_number()) f.cost_usd = c->get<double>();
    f.output_tokens = count_field(member(&v, "usage"), "output_tokens");
    frames.push_back(std::move(f));
  } else if (*type == "assistant") {
    const Json* content = member(member(&v, "message"), "content");
    if (!content || !content->is_array()) return frames;
    // One assistant line can hold several tool calls, and each gives its own frame in order. Text
    // items are skipped here; "say" frames come from the stream_event lines.
    for (const Json& item : *content) {
      if (text_field(&item, "type") != "tool_use") continue;
      ProviderFrame f{.kind = "doing"};
      f.tool = text_field(&item, "name");
      const Json* input = member(&item, "input");
      // The order decides when several keys are present: a search with "pattern" and "path" shows
      // the path. A missing input leaves the target absent.
      for (const char* key : {"file_path", "path", "pattern", "query", "url"}) {
        if ((f.target = text_field(input, key))) break;
      }
      frames.push_back(std::move(f));
    }
  } else if (*type == "stream_event") {
    const Json* event = member(&v, "event");
    const Json* delta = member(event, "delta");
    if (text_field(event, "type") == "content_block_delta" && text_field(delta, "type") == "text_delta") {
      if (auto t = text_field(delta, "text")) frames.push_back(ProviderFrame{.kind = "say", .text = std::move(t)});
    }
  } else if (*type == "rate_limit_event") {
    ProviderFrame f{.kind = "limit"};
    f.detail = text_field(member(&v, "rate_limit_info"), "status").value_or("unknown");
    frames.push_back(std::move(f));
  }
  return frames;
}

std::optional<std::string> provider_init_tool_outside(const Json& init, const std::vector<std::string>& allowed) {
  const Json* tools = member(&init, "tools");
  if (!tools || !tools->is_array()) return std::nullopt;
  for (const Json& t : *tools) {
    if (!t.is_string()) continue;
    const auto& name = t.get_ref<const std::string&>();
    bool ok = false;
    // Names must match exactly, case included. With an empty allowed list the first text name is
    // returned.
    for (const auto& a : allowed) ok = ok || a == name;
    if (!ok) return name;
  }
  return std::nullopt;
}

void bridge_event_to_frame(const FrameSink& sink, const BridgeEvent& e) {
  ProviderFrame f;
  f.request_id = e.request_id;
  if (!e.closed) {
    f.kind = "ask";
    f.tool = e.tool;
    f.target = e.target;
    f.target_exists = e.target_exists;
    f.loads_as_mod = e.loads_as_mod;
    f.input = e.input;
  } else {
    // Indexed by the number of the ClosedOutcome, so Paused = 1 picks "paused". A new outcome
    // needs its text at the same position, or the read runs past the array.
    static const char* const texts[] = {"timeout", "paused", "task-ended"};
    f.kind = "ask-closed";
    f.detail = texts[static_cast<int>(e.outcome)];
  }
  if (sink) sink(provider_frame_json(f));
}

}  // namespace korvane
