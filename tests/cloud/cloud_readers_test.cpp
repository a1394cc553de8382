// The pure parts of the cloud lane: the interface's request record, the two
// request bodies, the pre-flight refusals, the custom base checks, the
// models-list URL, the status rule and the provider answer readers.
#include <gtest/gtest.h>

#include "cloud/cloud_answers.h"
#include "cloud/cloud_requests.h"

using namespace korvane;

namespace {

std::string text_of(const AppError& e) { return app_error_text(e); }

template <class T>
std::string outcome(const Result<T>& r) {
  if (!r) return "error " + text_of(r.error());
  if constexpr (std::is_same_v<T, Json>) {
    return json_dump(*r);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else {
    return "ok";
  }
}
std::string outcome(const Status& s) { return s ? "ok" : "error " + text_of(s.error()); }

Json parse(const std::string& s) {
  auto j = json_parse(s);
  EXPECT_TRUE(j) << s;
  return j ? *j : Json();
}

std::string read_request(const std::string& text) {
  CloudCompleteRequest r;
  std::string err;
  if (!read_record(parse(text), r, err)) return "refused " + err;
  std::string out = "system=" + (r.system ? "[" + *r.system + "]" : std::string("none"));
  out += " messages=" + std::to_string(r.messages.size());
  out += " max_tokens=" + (r.max_tokens ? std::to_string(*r.max_tokens) : std::string("none"));
  out += " tools=" + (r.tools ? std::to_string(r.tools->size()) : std::string("none"));
  return out;
}

CloudCompleteRequest request(const std::string& text) {
  CloudCompleteRequest r;
  std::string err;
  EXPECT_TRUE(read_record(parse(text), r, err)) << err;
  return r;
}

std::string tools_json(size_t n, size_t name_len = 4) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string("{\"name\":\"") + std::string(name_len, 'x') +
           "\",\"description\":\"d\",\"input_schema\":null}";
  }
  return out + "]";
}

}  // namespace

TEST(CloudRequestRecord, ReadsStrictly) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"minimal", R"({"messages":[{"role":"user","content":"hi"}]})", "system=none messages=1 max_tokens=none tools=none"},
      {"nulls are absent", R"({"system":null,"messages":[],"max_tokens":null,"tools":null})",
       "system=none messages=0 max_tokens=none tools=none"},
      {"unknown member ignored", R"({"messages":[],"temperature":0.2,"system":""})",
       "system=[] messages=0 max_tokens=none tools=none"},
      {"max u32", R"({"messages":[],"max_tokens":4294967295})", "system=none messages=0 max_tokens=4294967295 tools=none"},
      {"max_tokens -1", R"({"messages":[],"max_tokens":-1})", "refused invalid type: integer `-1`, expected u32"},
      {"max_tokens 1.5", R"({"messages":[],"max_tokens":1.5})", "refused invalid type: floating point `1.5`, expected u32"},
      {"max_tokens 2^32", R"({"messages":[],"max_tokens":4294967296})",
       "refused invalid type: integer `4294967296`, expected u32"},
      {"messages missing", R"({"system":"s"})", "refused missing field `messages`"},
      {"repeated member", R"({"messages":[],"messages":[]})", "refused duplicate field `messages`"},
      {"not an object", R"("text")", "refused invalid type: string \"text\", expected struct CloudCompleteRequest"},
      {"message content missing", R"({"messages":[{"role":"user"}]})", "refused missing field `content`"},
      {"tool schema missing", R"({"messages":[],"tools":[{"name":"a","description":"b"}]})",
       "refused missing field `input_schema`"},
      {"tool schema null kept", R"({"messages":[],"tools":[{"name":"a","description":"b","input_schema":null}]})",
       "system=none messages=0 max_tokens=none tools=1"},
      {"positional form", R"([null,[["user","hi"]],5,[["t","d",{}]]])", "system=none messages=1 max_tokens=5 tools=1"},
      {"positional too short", R"([null])", "refused invalid length 1, expected struct CloudCompleteRequest with 2 to 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_request(c.in), c.want) << c.name;
}

TEST(CloudBodies, BothShapes) {
  struct Case {
    const char* name;
    std::string req;
    std::string openai;
    std::string anthropic;
  };
  const Case cases[] = {
      {"no max_tokens: anthropic defaults to 1024", R"({"messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[{"content":"hi","role":"user"}],"model":" m ","stream":false})",
       R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],"model":" m "})"},
      {"system first in openai, own member in anthropic; 0 kept",
       R"({"system":"","messages":[{"role":"user","content":"hi"}],"max_tokens":0})",
       R"({"max_tokens":0,"messages":[{"content":"","role":"system"},{"content":"hi","role":"user"}],"model":" m ","stream":false})",
       R"({"max_tokens":0,"messages":[{"content":"hi","role":"user"}],"model":" m ","system":""})"},
      {"empty tools list left out", R"({"messages":[{"role":"user","content":"hi"}],"tools":[]})",
       R"({"messages":[{"content":"hi","role":"user"}],"model":" m ","stream":false})",
       R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],"model":" m "})"},
      {"tools", R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"name":"t","description":"d","input_schema":{"type":"object"}}]})",
       R"({"messages":[{"content":"hi","role":"user"}],"model":" m ","stream":false,"tools":[{"function":{"description":"d","name":"t","parameters":{"type":"object"}},"type":"function"}]})",
       R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],"model":" m ","tools":[{"description":"d","input_schema":{"type":"object"},"name":"t"}]})"},
  };
  for (const auto& c : cases) {
    auto r = request(c.req);
    EXPECT_EQ(openai_completion_body(" m ", r), c.openai) << c.name;
    EXPECT_EQ(anthropic_completion_body(" m ", r), c.anthropic) << c.name;
  }
}

TEST(CloudPreflight, RefusesInOrder) {
  const std::string msg = R"("messages":[{"role":"user","content":"hi"}])";
  struct Case {
    const char* name;
    std::string model;
    std::string req;
    std::string want;
  };
  const std::string p = "error cloud-model: cloud completion refused: ";
  const Case cases[] = {
      {"model with blanks passes", " m ", "{" + msg + "}", "ok"},
      {"blank model", " \u00a0", "{" + msg + "}",
       p + "no model id. The picker's explicit choice is required (discovery is the only source)"},
      {"blank model wins over empty list", "", R"({"messages":[]})",
       p + "no model id. The picker's explicit choice is required (discovery is the only source)"},
      {"empty list", "m", R"({"messages":[]})", p + "empty message list"},
      {"role system", "m", R"({"messages":[{"role":"system","content":"x"}]})", p + "a message carries a non-allowlisted role"},
      {"role System", "m", R"({"messages":[{"role":"System","content":"x"}]})", p + "a message carries a non-allowlisted role"},
      {"64 tools pass", "m", "{" + msg + ",\"tools\":" + tools_json(64) + "}", "ok"},
      {"65 tools", "m", "{" + msg + ",\"tools\":" + tools_json(65) + "}", p + "too many tool definitions (65 > 64)"},
      {"200-byte name passes", "m", "{" + msg + ",\"tools\":" + tools_json(1, 200) + "}", "ok"},
      {"201-byte name", "m", "{" + msg + ",\"tools\":" + tools_json(1, 201) + "}",
       p + "a tool definition carries an empty or oversized name"},
      {"blank name", "m", "{" + msg + R"(,"tools":[{"name":"  ","description":"","input_schema":1}]})",
       p + "a tool definition carries an empty or oversized name"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(cloud_complete_preflight(c.model, request(c.req))), c.want) << c.name;
}

TEST(CloudCustomBase, ChecksTheSetting) {
  const std::string single = "error cloud-model: custom base URL refused. Must be a single http:// or https:// URL";
  const std::string plain =
      "error cloud-model: custom base URL refused. Plain http:// is accepted only for this computer or the shop's own "
      "network (10.x, 172.16-31.x, 192.168.x, 169.254.x, fe80::, or a .local name); use https:// so the key does not "
      "cross the internet in the clear";
  struct Case {
    const char* name;
    std::optional<std::string> row;
    std::string want;
  };
  const Case cases[] = {
      {"no row", std::nullopt,
       "error cloud-model: custom base URL missing. Set it on the settings surface before using the custom provider"},
      {"null", "null", "error cloud-model: custom base URL row unreadable (not a JSON string). Fail closed"},
      {"number", "3", "error cloud-model: custom base URL row unreadable (not a JSON string). Fail closed"},
      {"blanks and three slashes", R"("  https://llm.example.com/api///  ")", "https://llm.example.com/api"},
      {"capital scheme", R"("HTTPS://llm.example.com")", single},
      {"ftp", R"("ftp://llm.example.com")", single},
      {"only blanks", R"("   ")", single},
      {"only slashes", R"("///")", single},
      {"userinfo", R"("https://u:p@llm.example.com")",
       "error cloud-model: custom base URL refused. Userinfo credentials are not accepted"},
      {"@ in the path", R"("https://llm.example.com/a@b")", "https://llm.example.com/a@b"},
      {"plain http to another host", R"("http://llm.example.com")", plain},
      {"plain http to loopback", R"("http://127.0.0.1:8080/")", "http://127.0.0.1:8080"},
      {"plain http to localhost", R"("http://localhost:8080")", "http://localhost:8080"},
      {"plain http to ::1", R"("http://[::1]:8080")", "http://[::1]:8080"},
      {"plain http to a look-alike", R"("http://127.0.0.1.example.com")", plain},
      // A model server on another machine of the shop's own network.
      {"plain http to 10/8", R"("http://10.1.2.3:8000/v1/")", "http://10.1.2.3:8000/v1"},
      {"plain http to 172.16/12", R"("http://172.31.255.254")", "http://172.31.255.254"},
      {"plain http just outside 172.16/12", R"("http://172.32.0.1")", plain},
      {"plain http to 192.168/16", R"("http://192.168.1.20:1234")", "http://192.168.1.20:1234"},
      {"plain http to link-local", R"("http://169.254.10.10")", "http://169.254.10.10"},
      {"plain http to IPv6 link-local", R"("http://[fe80::1]:8080")", "http://[fe80::1]:8080"},
      {"plain http to a .local name", R"("http://gpu-box.local:11434")", "http://gpu-box.local:11434"},
      {"plain http to the cloud metadata address", R"("http://169.254.169.254")", plain},
      {"plain http to a public address", R"("http://8.8.8.8")", plain},
      {"plain http to a name ending in local", R"("http://notlocal")", plain},
      {"plain http to a private look-alike name", R"("http://192.168.1.1.example.com")", plain},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(cloud_custom_base_check(c.row)), c.want) << c.name;
}

TEST(CloudModelsUrl, FormEncodesTheCursor) {
  EXPECT_EQ(outcome(cloud_models_url("https://h.example", std::nullopt)), "https://h.example/v1/models");
  EXPECT_EQ(outcome(cloud_models_url("https://h.example", std::string("a b&c"))),
            "https://h.example/v1/models?after_id=a+b%26c");
  EXPECT_EQ(outcome(cloud_models_url("http://[::1", std::nullopt)),
            "error cloud-model: models-list URL invalid. Check the base URL");
}

TEST(CloudStatusRule, NeverEchoesTheBody) {
  struct Case {
    long status;
    const char* label;
    std::string want;
  };
  const Case cases[] = {
      {200, kCloudCompletionLabel, "ok"},
      {401, kModelsProbeLabel,
       "error cloud-model: models-list probe refused: the openai key was rejected (401, invalid or revoked); the key "
       "itself is never echoed. Re-enter it on the settings surface"},
      {403, kCloudCompletionLabel,
       "error cloud-model: cloud completion failed: openai answered HTTP 403. Fail closed (response body not echoed)"},
      {302, kCloudCompletionLabel,
       "error cloud-model: cloud completion failed: openai answered HTTP 302. Fail closed (response body not echoed)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(cloud_status_check(c.status, c.label, CloudProvider::Openai)), c.want);
  EXPECT_EQ(outcome(cloud_reply_json("", kCloudCompletionLabel, CloudProvider::Custom)),
            "error cloud-model: cloud completion failed: custom answered a non-JSON body. Fail closed (body not echoed)");
  EXPECT_EQ(outcome(cloud_reply_json("{\"a\":1} \n", kCloudCompletionLabel, CloudProvider::Custom)), "{\"a\":1}");
}

TEST(CloudAnswers, ModelReaders) {
  auto openai = [](const std::string& s) -> std::string {
    auto r = openai_models_parse(parse(s));
    if (!r) return "error " + text_of(r.error());
    std::string out;
    for (const auto& e : *r) out += json_dump(cloud_model_entry_json(e));
    return out;
  };
  auto anthropic = [](const std::string& s) -> std::string {
    auto r = anthropic_models_page_parse(parse(s));
    if (!r) return "error " + text_of(r.error());
    std::string out;
    for (const auto& e : r->entries) out += json_dump(cloud_model_entry_json(e));
    return out + " cursor=" + (r->cursor ? "[" + *r->cursor + "]" : std::string("none"));
  };
  EXPECT_EQ(openai(R"({"data":[{"id":"a","owned_by":"x"},{"id":"b"}],"has_more":true})"), R"({"id":"a"}{"id":"b"})");
  EXPECT_EQ(openai(R"({"data":[]})"), "");
  EXPECT_EQ(openai(R"({"data":[{"id":""}]})"),
            "error cloud-model: models-list parse failed: a row carries no model id (openai-compatible)");
  EXPECT_EQ(openai(R"({"models":[]})"), "error cloud-model: models-list parse failed: no data array (openai-compatible)");
  EXPECT_EQ(anthropic(R"({"data":[{"id":"a","display_name":"A","max_input_tokens":5,"max_tokens":2}],"has_more":false})"),
            R"({"id":"a","display_name":"A","max_input_tokens":5,"max_tokens":2} cursor=none)");
  EXPECT_EQ(anthropic(R"({"data":[{"id":"a","max_tokens":2.0,"max_input_tokens":"5"}]})"), R"({"id":"a"} cursor=none)");
  EXPECT_EQ(anthropic(R"({"data":[{"id":"a"},{"id":"b"}],"has_more":true})"), R"({"id":"a"}{"id":"b"} cursor=[b])");
  EXPECT_EQ(anthropic(R"({"data":[{"id":"a"}],"has_more":true,"last_id":""})"), R"({"id":"a"} cursor=[])");
  EXPECT_EQ(anthropic(R"({"data":[],"has_more":true})"),
            "error cloud-model: models-list parse failed: has_more with no paging cursor (anthropic)");
  EXPECT_EQ(anthropic(R"({"data":[{"id":"a"}],"has_more":"true"})"), R"({"id":"a"} cursor=none)");
  auto none = cloud_models_nonempty({});
  ASSERT_FALSE(none);
  EXPECT_EQ(text_of(none.error()),
            "cloud-model: models-list probe failed: the provider returned an empty model list. The provider row stays "
            "invalid (fail closed)");
}

TEST(CloudAnswers, CompletionReaders) {
  auto openai = [](const std::string& s) {
    auto r = openai_completion_parse(parse(s));
    return r ? json_dump(cloud_completion_json(*r)) : "error " + text_of(r.error());
  };
  auto anthropic = [](const std::string& s) {
    auto r = anthropic_completion_parse(parse(s));
    return r ? json_dump(cloud_completion_json(*r)) : "error " + text_of(r.error());
  };
  const std::string no_content =
      "error cloud-model: completion parse failed: the reply carries no message content (openai-compatible)";
  const std::string bad_call =
      "error cloud-model: completion parse failed: a tool_call carries no function name/arguments (openai-compatible). "
      "Fail closed";
  EXPECT_EQ(openai(R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})"),
            R"({"text":"hi","stop_reason":"stop","tool_calls":[]})");
  EXPECT_EQ(openai(R"({"choices":[{"message":{"content":null,"tool_calls":[{"function":{"name":"f","arguments":"{}"}}]},"finish_reason":null}]})"),
            R"({"text":"","tool_calls":[{"id":"","name":"f","input_json":"{}"}]})");
  EXPECT_EQ(openai(R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":{}}}]}}]})"), bad_call);
  EXPECT_EQ(openai(R"({"choices":[{"message":{"content":""}}]})"), no_content);
  EXPECT_EQ(openai(R"({"choices":[{}]})"), no_content);
  EXPECT_EQ(openai(R"({"choices":[]})"), "error cloud-model: completion parse failed: no choices (openai-compatible)");
  EXPECT_EQ(anthropic(R"({"content":[{"type":"text","text":"Hel"},{"type":"thinking"},{"type":"text","text":"lo"}],"stop_reason":"end_turn"})"),
            R"({"text":"Hello","stop_reason":"end_turn","tool_calls":[]})");
  EXPECT_EQ(anthropic(R"({"content":[{"type":"tool_use","id":"t1","name":"f"}]})"),
            R"({"text":"","tool_calls":[{"id":"t1","name":"f","input_json":"{}"}]})");
  EXPECT_EQ(anthropic(R"({"content":[{"type":"tool_use","id":"t1","name":"f","input":{"b":1,"a":[2, 3]}}]})"),
            R"({"text":"","tool_calls":[{"id":"t1","name":"f","input_json":"{\"a\":[2,3],\"b\":1}"}]})");
  EXPECT_EQ(anthropic(R"({"content":[{"type":"tool_use","id":"","name":"f"}]})"),
            "error cloud-model: completion parse failed: a tool_use block carries no id/name (anthropic). Fail closed");
  EXPECT_EQ(anthropic(R"({"content":[{"type":"image"}]})"),
            "error cloud-model: completion parse failed: the reply carries no text block (anthropic)");
  EXPECT_EQ(anthropic(R"({"content":"hi"})"), "error cloud-model: completion parse failed: no content array (anthropic)");
}

TEST(LocalNetwork, WhichHostsBelongToTheShop) {
  struct Case {
    const char* host;
    bool loopback, private_net;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false},     {"localhost", true, false},       {"[::1]", true, false},
      {"10.0.0.1", false, true},      {"172.16.0.1", false, true},      {"172.31.9.9", false, true},
      {"172.15.0.1", false, false},   {"172.32.0.1", false, false},     {"192.168.0.1", false, true},
      {"192.169.0.1", false, false},  {"169.254.1.1", false, true},     {"[fe80::1]", false, true},
      {"[febf::1]", false, true},     {"[fec0::1]", false, false},      {"printer.local", false, true},
      {"printer.local.", false, true}, {".local", false, false},        {"8.8.8.8", false, false},
      {"10.0.0.256", false, false},   {"10.0.0", false, false},         {"api.openai.com", false, false},
      {"169.254.169.254", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_is_loopback(c.host), c.loopback) << c.host;
    EXPECT_EQ(host_is_private_network(c.host), c.private_net) << c.host;
  }
}

// The addresses a connection may carry a key to over plain http.
TEST(LocalNetwork, WhichAddressesAreLocal) {
  struct Case {
    const char* ip;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", true},          {"127.255.0.9", true},     {"::1", true},            {"[::1]", true},
      {"10.4.5.6", true},           {"172.16.0.1", true},      {"172.31.255.255", true}, {"192.168.1.20", true},
      {"169.254.10.10", true},      {"fe80::1", true},         {"[fe80::1]", true},      {"::ffff:192.168.0.7", true},
      {"169.254.169.254", false},   {"::ffff:169.254.169.254", false},                 {"203.0.113.9", false},
      {"8.8.8.8", false},           {"172.32.0.1", false},     {"::ffff:8.8.8.8", false}, {"2001:db8::1", false},
      {"fec0::1", false},           {"shop.local", false},     {"localhost", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(address_is_local(c.ip), c.local) << c.ip;
}
