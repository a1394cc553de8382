// A stand-in for the two cloud provider APIs on loopback (the real services
// cannot be reached from tests): the Anthropic-style messages and models
// endpoints and the OpenAI-style chat-completions and models endpoints, with
// a switch for each answer the tests need. Refusal bodies carry a marker so
// a test can prove the body never surfaces anywhere.
#pragma once
#include <functional>
#include <mutex>
#include <string>

#include "common/json.h"
#include "support/stub_http.h"

namespace korvane::test {

inline constexpr const char* kBodyMarker = "STANDIN-BODY-7731";

class ProviderStandIn {
 public:
  // Deep: a 200 KB answer nested 100,000 levels; Huge: a 200 MiB answer sent
  // piece by piece, its length declared or (HugeUndeclared) not;
  // DrippingRefusal: a 401 whose body comes a piece at a time.
  enum class Mode { Text, ToolCall, Unauthorized, ServerError, NotJson, Redirect, Deep, Huge, HugeUndeclared, DrippingRefusal };
  enum class Models { ThreePages, Endless, Empty };

  explicit ProviderStandIn(std::string key) : key_(std::move(key)), server_([this](const StubRequest& r) { return answer(r); }) {}

  void set(Mode m) {
    std::lock_guard lk(mu_);
    mode_ = m;
  }
  void set(Models m) {
    std::lock_guard lk(mu_);
    models_ = m;
  }
  // The tool call a ToolCall answer carries: its name and its arguments as JSON text.
  void set_tool_call(std::string name, std::string arguments) {
    std::lock_guard lk(mu_);
    tool_name_ = std::move(name);
    tool_arguments_ = std::move(arguments);
  }
  // Runs for every request before it is answered (tests flip state mid-listing).
  void on_request(std::function<void(const StubRequest&)> fn) {
    std::lock_guard lk(mu_);
    hook_ = std::move(fn);
  }
  StubHttpServer& server() { return server_; }
  std::string base() const { return server_.base(); }

 private:
  StubResponse refusal(int status) {
    return StubResponse::json(status, std::string("{\"error\":\"") + kBodyMarker + "\"}");
  }

  StubResponse answer(const StubRequest& r) {
    std::lock_guard lk(mu_);
    if (hook_) hook_(r);
    const bool anthropic = !r.header("x-api-key").empty();
    const std::string presented = anthropic ? r.header("x-api-key") : r.header("authorization");
    const std::string expected = anthropic ? key_ : "Bearer " + key_;
    if (mode_ == Mode::DrippingRefusal) {
      StubResponse r{401, {{"Content-Type", "application/json"}}, "{\"error\":\"", {}};
      r.chunk = kBodyMarker;
      r.repeat = 100000;
      r.gap = std::chrono::milliseconds(50);
      return r;
    }
    if (presented != expected || mode_ == Mode::Unauthorized) return refusal(401);
    if (anthropic && r.header("anthropic-version") != "2023-06-01") return refusal(400);
    if (mode_ == Mode::ServerError) return refusal(500);
    if (mode_ == Mode::Redirect) return StubResponse{302, {{"Location", server_.base() + "/collect"}}, kBodyMarker, {}};
    if (mode_ == Mode::NotJson) return StubResponse{200, {}, std::string("<html>") + kBodyMarker + "</html>", {}};
    if (mode_ == Mode::Deep) return StubResponse::json(200, std::string(100000, '[') + std::string(100000, ']'));
    if (mode_ == Mode::Huge || mode_ == Mode::HugeUndeclared) {
      StubResponse r = StubResponse::json(200, "{\"data\":[");
      r.chunk = "{\"id\":\"" + std::string(1000, 'm') + "\"},";
      r.repeat = (size_t{200} << 20) / r.chunk.size();
      r.close_delimited = mode_ == Mode::HugeUndeclared;
      return r;
    }
    if (r.path() == "/v1/models") return models(anthropic, r.query());
    if (r.method != "POST" || r.header("content-type") != "application/json") return refusal(400);
    if (anthropic && r.path() == "/v1/messages") {
      if (mode_ == Mode::ToolCall) {
        Json use = {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", tool_name_}, {"input", Json::parse(tool_arguments_)}};
        return StubResponse::json(200, json_dump(Json{{"content", Json::array({use})}, {"stop_reason", "tool_use"}}));
      }
      return StubResponse::json(200, R"({"content":[{"type":"text","text":"Hel"},{"type":"text","text":"lo"}],"stop_reason":"end_turn"})");
    }
    if (!anthropic && r.path() == "/v1/chat/completions") {
      if (mode_ == Mode::ToolCall) {
        Json call = {{"id", "call_1"}, {"type", "function"}, {"function", {{"name", tool_name_}, {"arguments", tool_arguments_}}}};
        Json choice = {{"message", {{"content", nullptr}, {"tool_calls", Json::array({call})}}}, {"finish_reason", "tool_calls"}};
        return StubResponse::json(200, json_dump(Json{{"choices", Json::array({choice})}}));
      }
      return StubResponse::json(200, R"({"choices":[{"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}]})");
    }
    return refusal(404);
  }

  StubResponse models(bool anthropic, const std::string& query) {
    if (models_ == Models::Empty) return StubResponse::json(200, R"({"data":[]})");
    if (!anthropic) return StubResponse::json(200, R"({"data":[{"id":"gpt-a"},{"id":"gpt-b"}],"has_more":true,"last_id":"x"})");
    if (models_ == Models::Endless) return StubResponse::json(200, R"({"data":[{"id":"m"}],"has_more":true,"last_id":"m"})");
    // Three pages: the first names its cursor, the second leaves it to its last row.
    if (query.empty()) {
      return StubResponse::json(200, R"({"data":[{"id":"c-1","display_name":"One","max_input_tokens":200000,"max_tokens":8192}],"has_more":true,"last_id":"c 1&"})");
    }
    if (query == "after_id=c+1%26") return StubResponse::json(200, R"({"data":[{"id":"c-2"},{"id":"c-3"}],"has_more":true})");
    if (query == "after_id=c-3") return StubResponse::json(200, R"({"data":[{"id":"c-4"}],"has_more":false})");
    return refusal(400);
  }

  std::mutex mu_;
  std::string key_;
  Mode mode_ = Mode::Text;
  Models models_ = Models::ThreePages;
  std::string tool_name_ = "lookup";
  std::string tool_arguments_ = R"({"q":"x"})";
  std::function<void(const StubRequest&)> hook_;
  StubHttpServer server_;
};

}  // namespace korvane::test
