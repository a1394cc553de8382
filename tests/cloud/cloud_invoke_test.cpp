// The cloud commands end to end through korvane-invoke, against the provider
// stand-in on loopback and the real credential store of the test session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cloud/provider_stand_in.h"
#include "common/json.h"
#include "support/invoke.h"
#include "support/stub_http.h"

using namespace korvane;
using namespace korvane::test;

namespace {

const std::string kKey = "sk-test-SECRET-4242";

bool in_test_session() { return std::getenv("KORVANE_TEST_ENV") != nullptr; }

// Every byte stored under the data home (the store, its journal, reports).
std::string all_files(const std::filesystem::path& root) {
  std::string out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    out += ss.str();
  }
  return out;
}

class CloudInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_test_session()) GTEST_SKIP() << "needs scripts/test-env.sh (a D-Bus session with gnome-keyring)";
    setenv("KORVANE_TEST_ANTHROPIC_BASE", stand_in.base().c_str(), 1);
    setenv("KORVANE_TEST_OPENAI_BASE", stand_in.base().c_str(), 1);
    for (const char* p : {"anthropic", "openai", "custom"}) {
      ASSERT_EQ(run("cloud_delete_key", std::string("{\"provider\":\"") + p + "\"}"), "null");
    }
  }
  void TearDown() override {
    for (const char* p : {"anthropic", "openai", "custom"}) run("cloud_delete_key", std::string("{\"provider\":\"") + p + "\"}");
  }
  std::string run(const std::string& name, const std::string& args) {
    last = invoke(home.path(), name, args);
    std::string out = last.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void save(const std::string& provider) {
    ASSERT_EQ(run("cloud_save_key", "{\"provider\":\"" + provider + "\",\"key\":\"  " + kKey + "\\n\"}"), "null");
  }
  static std::string complete(const std::string& provider) {
    return "{\"provider\":\"" + provider +
           R"(","model":"m-1","redactedPayload":{"system":"be brief","messages":[{"role":"user","content":"hi"}],"tools":[{"name":"lookup","description":"d","input_schema":{"type":"object"}}]}})";
  }
  // Nothing of the key or a refused body anywhere the program writes.
  void expect_no_leak(const char* when) {
    for (const std::string& secret : {kKey, std::string(kBodyMarker)}) {
      EXPECT_EQ(last.out.find(secret), std::string::npos) << when << ": reply";
      EXPECT_EQ(last.err.find(secret), std::string::npos) << when << ": standard error";
      EXPECT_EQ(all_files(home.path()).find(secret), std::string::npos) << when << ": data folder";
    }
  }

  ProviderStandIn stand_in{kKey};
  TempDataHome home;
  InvokeResult last;
};

}  // namespace

TEST_F(CloudInvoke, KeysAreKeptInTheCredentialStore) {
  EXPECT_EQ(run("cloud_has_key", R"({"provider":"openai"})"), "false");
  save("openai");
  EXPECT_EQ(run("cloud_has_key", R"({"provider":"openai"})"), "true");
  EXPECT_EQ(run("cloud_has_key", R"({"provider":"anthropic"})"), "false");
  EXPECT_EQ(run("cloud_save_key", R"({"provider":"openai","key":" \t "})"),
            "cloud-model: empty openai key. Nothing stored (clearing rides cloud_delete_key)");
  EXPECT_EQ(run("cloud_has_key", R"({"provider":"openai"})"), "true") << "a refused save keeps the old key";
  EXPECT_EQ(run("cloud_has_key", R"({"provider":"Anthropic"})"), "cloud-model: unknown cloud provider: Anthropic");
  EXPECT_EQ(run("cloud_delete_key", R"({"provider":"openai"})"), "null");
  EXPECT_EQ(run("cloud_has_key", R"({"provider":"openai"})"), "false");
  EXPECT_EQ(run("cloud_delete_key", R"({"provider":"openai"})"), "null");
  EXPECT_EQ(run("cloud_complete", complete("openai")),
            "cloud-model: no openai key entered. Enter one on the settings surface (the models-list probe validates it "
            "at zero token cost)");
  EXPECT_EQ(run("db_get_setting", R"({"key":"cloud_key_openai"})"), "null") << "no legacy row is ever written";
  expect_no_leak("key commands");
}

TEST_F(CloudInvoke, CompletionsInBothStyles) {
  save("anthropic");
  save("openai");
  ASSERT_EQ(run("db_set_setting", "{\"key\":\"cloud_custom_base_url\",\"valueJson\":\"\\\"" + stand_in.base() + "///\\\"\"}"), "null");
  save("custom");  // the custom key is kept for the address set when it is saved
  struct Case {
    const char* provider;
    ProviderStandIn::Mode mode;
    std::string want;
  };
  const Case cases[] = {
      {"anthropic", ProviderStandIn::Mode::Text, R"({"text":"Hello","stop_reason":"end_turn","tool_calls":[]})"},
      {"anthropic", ProviderStandIn::Mode::ToolCall,
       R"({"text":"","stop_reason":"tool_use","tool_calls":[{"id":"toolu_1","name":"lookup","input_json":"{\"q\":\"x\"}"}]})"},
      {"openai", ProviderStandIn::Mode::Text, R"({"text":"Hello","stop_reason":"stop","tool_calls":[]})"},
      {"openai", ProviderStandIn::Mode::ToolCall,
       R"({"text":"","stop_reason":"tool_calls","tool_calls":[{"id":"call_1","name":"lookup","input_json":"{\"q\":\"x\"}"}]})"},
      {"custom", ProviderStandIn::Mode::Text, R"({"text":"Hello","stop_reason":"stop","tool_calls":[]})"},
  };
  for (const auto& c : cases) {
    stand_in.set(c.mode);
    stand_in.server().clear();
    EXPECT_EQ(run("cloud_complete", complete(c.provider)), c.want) << c.provider;
    auto reqs = stand_in.server().requests();
    ASSERT_EQ(reqs.size(), 1u) << c.provider;
    auto at = [&](const std::string& name) {
      const auto& hs = reqs[0].header_list;
      for (size_t i = 0; i < hs.size(); ++i) {
        if (hs[i].first == name) return i;
      }
      return hs.size();
    };
    EXPECT_LT(at("Content-Type"), at(std::string(c.provider) == "anthropic" ? "x-api-key" : "Authorization"))
        << "content type goes before the key";
    const bool anthropic = std::string(c.provider) == "anthropic";
    EXPECT_EQ(reqs[0].target, anthropic ? "/v1/messages" : "/v1/chat/completions") << c.provider;
    auto body = json_parse(reqs[0].body);
    ASSERT_TRUE(body) << reqs[0].body;
    EXPECT_EQ((*body)["model"], "m-1");
    EXPECT_EQ(body->contains("system"), anthropic) << c.provider;
    EXPECT_EQ(body->contains("stream"), !anthropic) << c.provider;
  }
}

TEST_F(CloudInvoke, RefusalsNeverEchoKeyOrBody) {
  save("openai");
  save("anthropic");
  struct Case {
    const char* name;
    ProviderStandIn::Mode mode;
    std::string command;
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"401 completion", ProviderStandIn::Mode::Unauthorized, "cloud_complete", complete("openai"),
       "cloud-model: cloud completion refused: the openai key was rejected (401, invalid or revoked); the key itself "
       "is never echoed. Re-enter it on the settings surface"},
      {"401 listing", ProviderStandIn::Mode::Unauthorized, "cloud_models_list", R"({"provider":"anthropic"})",
       "cloud-model: models-list probe refused: the anthropic key was rejected (401, invalid or revoked); the key "
       "itself is never echoed. Re-enter it on the settings surface"},
      {"500", ProviderStandIn::Mode::ServerError, "cloud_complete", complete("anthropic"),
       "cloud-model: cloud completion failed: anthropic answered HTTP 500. Fail closed (response body not echoed)"},
      {"non-JSON", ProviderStandIn::Mode::NotJson, "cloud_models_list", R"({"provider":"openai"})",
       "cloud-model: models-list probe failed: openai answered a non-JSON body. Fail closed (body not echoed)"},
  };
  for (const auto& c : cases) {
    stand_in.set(c.mode);
    EXPECT_EQ(run(c.command, c.args), c.want) << c.name;
    expect_no_leak(c.name);
  }
  // A redirect would hand the key to whatever the Location names: not followed.
  stand_in.set(ProviderStandIn::Mode::Redirect);
  stand_in.server().clear();
  EXPECT_EQ(run("cloud_complete", complete("openai")),
            "cloud-model: cloud completion failed: openai answered HTTP 302. Fail closed (response body not echoed)");
  EXPECT_EQ(stand_in.server().count("/collect"), 0u);
}

TEST_F(CloudInvoke, ModelListingPages) {
  save("anthropic");
  save("openai");
  EXPECT_EQ(run("cloud_models_list", R"({"provider":"anthropic"})"),
            R"([{"id":"c-1","display_name":"One","max_input_tokens":200000,"max_tokens":8192},{"id":"c-2"},{"id":"c-3"},{"id":"c-4"}])");
  EXPECT_EQ(stand_in.server().count("/v1/models"), 3u);
  stand_in.server().clear();
  EXPECT_EQ(run("cloud_models_list", R"({"provider":"openai"})"), R"([{"id":"gpt-a"},{"id":"gpt-b"}])")
      << "an openai-style list is one page even when it carries paging members";
  EXPECT_EQ(stand_in.server().count("/v1/models"), 1u);

  stand_in.set(ProviderStandIn::Models::Endless);
  stand_in.server().clear();
  EXPECT_EQ(run("cloud_models_list", R"({"provider":"anthropic"})"),
            "cloud-model: models-list probe failed: paging did not terminate within 32 pages. Fail closed");
  EXPECT_EQ(stand_in.server().count("/v1/models"), 32u);

  stand_in.set(ProviderStandIn::Models::Empty);
  for (const char* p : {"anthropic", "openai"}) {
    EXPECT_EQ(run("cloud_models_list", std::string("{\"provider\":\"") + p + "\"}"),
              "cloud-model: models-list probe failed: the provider returned an empty model list. The provider row "
              "stays invalid (fail closed)")
        << p;
  }
}

TEST_F(CloudInvoke, PanicStopSendsNothing) {
  save("openai");
  auto out = invoke_batch(home.path(), {"pause_all {}", "cloud_complete " + complete("openai"),
                                        "cloud_models_list {\"provider\":\"openai\"}", "resume_all {}"});
  const std::string paused = "err cloud-model: paused (panic-stop). Cloud egress refused; nothing was sent";
  auto lines = lines_of(out.out);
  ASSERT_EQ(lines.size(), 4u) << out.out;
  EXPECT_EQ(lines[1], paused);
  EXPECT_EQ(lines[2], paused);
  EXPECT_EQ(stand_in.server().requests().size(), 0u);
}

TEST_F(CloudInvoke, LocalAddressesNeverGoThroughAProxy) {
  StubHttpServer proxy([](const StubRequest&) { return StubResponse::json(502, "{}"); });
  setenv("http_proxy", proxy.base().c_str(), 1);
  setenv("https_proxy", proxy.base().c_str(), 1);
  ASSERT_EQ(run("db_set_setting", "{\"key\":\"cloud_custom_base_url\",\"valueJson\":\"\\\"" + stand_in.base() + "\\\"\"}"), "null");
  save("custom");
  EXPECT_EQ(run("cloud_models_list", R"({"provider":"custom"})"), R"([{"id":"gpt-a"},{"id":"gpt-b"}])");
  EXPECT_EQ(run("mcp_call", "{\"url\":\"" + stand_in.base() + "/v1/models\",\"body\":\"{}\",\"headers\":{},\"serverId\":null}")
                .substr(0, 13),
            R"({"status":401)");
  EXPECT_EQ(proxy.requests().size(), 0u) << "the key went to the proxy";
  EXPECT_EQ(stand_in.server().count("/v1/models"), 2u);

  // A public service is still reached through the proxy the environment names; the proxy sees no key.
  save("anthropic");
  setenv("KORVANE_TEST_ANTHROPIC_BASE", "https://api.example.test", 1);
  EXPECT_NE(run("cloud_models_list", R"({"provider":"anthropic"})").find("models-list request failed: "), std::string::npos)
      << last.out;
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy.requests()[0].header("x-api-key"), "");
  expect_no_leak("proxy");
}

TEST_F(CloudInvoke, TheCustomAddressIsCheckedWhenItIsSaved) {
  ASSERT_EQ(run("db_set_setting", R"({"key":"cloud_custom_base_url","valueJson":"\"http://192.168.1.20:8000/v1\""})"), "null");
  EXPECT_EQ(run("db_set_setting", R"({"key":"cloud_custom_base_url","valueJson":"\"http://llm.example.com\""})"),
            "cloud-model: custom base URL refused. Plain http:// is accepted only for this computer or the shop's own "
            "network (10.x, 172.16-31.x, 192.168.x, 169.254.x, fe80::, or a .local name); use https:// so the key does "
            "not cross the internet in the clear");
  EXPECT_EQ(run("db_get_setting", R"({"key":"cloud_custom_base_url"})"), R"("\"http://192.168.1.20:8000/v1\"")")
      << "a refused address leaves the saved one as it was";
}

TEST_F(CloudInvoke, CustomBaseRefusesPlainHttpToOtherHosts) {
  save("custom");
  EXPECT_NE(run("db_set_setting", R"({"key":"cloud_custom_base_url","valueJson":"\"http://192.0.2.1:9\""})")
                .find("custom base URL refused. Plain http:// is accepted only"),
            std::string::npos);
  EXPECT_EQ(run("cloud_models_list", R"({"provider":"custom"})"),
            "cloud-model: custom base URL missing. Set it on the settings surface before using the custom provider");
}

// A name on the shop's network proves nothing: whoever answers name lookups
// there can point "shop.local" anywhere. The key goes over plain http only
// to the address actually connected to when that address is this computer or
// the shop's own network, and the proxy is passed by on the same ground.
// Lookups are stood in; every connection stays on loopback.
TEST_F(CloudInvoke, PlainHttpKeyFollowsTheAddressNotTheName) {
  const std::string port = stand_in.base().substr(stand_in.base().rfind(':'));
  setenv("KORVANE_TEST_RESOLVE", "shop.local=203.0.113.9,meta.local=169.254.169.254,box.local=127.0.0.1", 1);
  auto use = [&](const std::string& host) {
    const std::string url = "http://" + host + port;
    ASSERT_EQ(run("db_set_setting", "{\"key\":\"cloud_custom_base_url\",\"valueJson\":\"\\\"" + url + "\\\"\"}"), "null");
    save("custom");  // pasted for this address: what stops it here is the address it resolves to
  };
  struct Case {
    const char* host;
    std::string want;
  };
  const Case refused[] = {
      {"shop.local",
       "cloud-model: models-list request failed: shop.local is at 203.0.113.9, which is neither this computer nor the "
       "shop's own network; the key is not sent over plain http there"},
      {"meta.local",
       "cloud-model: models-list request failed: meta.local is at 169.254.169.254, which is neither this computer nor "
       "the shop's own network; the key is not sent over plain http there"},
  };
  for (const auto& c : refused) {
    use(c.host);
    EXPECT_EQ(run("cloud_models_list", R"({"provider":"custom"})"), c.want) << c.host;
    EXPECT_NE(run("cloud_complete", complete("custom")).find(" is neither this computer"), std::string::npos) << c.host;
  }
  EXPECT_EQ(stand_in.server().requests().size(), 0u);

  use("box.local");
  EXPECT_EQ(run("cloud_models_list", R"({"provider":"custom"})"), R"([{"id":"gpt-a"},{"id":"gpt-b"}])");
  EXPECT_EQ(stand_in.server().count("/v1/models"), 1u);

  // The proxy is passed by for the name that is at a local address, and used
  // for the one that is not, whatever their names say.
  StubHttpServer proxy([](const StubRequest&) { return StubResponse::json(502, "{}"); });
  setenv("http_proxy", proxy.base().c_str(), 1);
  auto mcp = [&](const std::string& host) {
    return run("mcp_call", "{\"url\":\"http://" + host + port + "/v1/models\",\"body\":\"{}\",\"headers\":{},\"serverId\":null}");
  };
  EXPECT_EQ(mcp("box.local").substr(0, 13), R"({"status":401)");
  EXPECT_EQ(proxy.requests().size(), 0u);
  EXPECT_EQ(mcp("shop.local").substr(0, 13), R"({"status":502)");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].header("host"), "shop.local" + port);
  use("shop.local");
  EXPECT_NE(run("cloud_models_list", R"({"provider":"custom"})").find("the key is not sent over plain http"), std::string::npos)
      << "a proxy is no way round the rule";
  EXPECT_EQ(proxy.requests().size(), 1u);
  unsetenv("http_proxy");
  unsetenv("KORVANE_TEST_RESOLVE");
  expect_no_leak("resolved elsewhere");
}

// The custom key goes only to the address it was saved for. An address
// changed afterwards, through the settings command or by a restore of a
// backup that names another server, gets "paste the key again" from both
// commands and the other server (a second stand-in on loopback) receives no
// request at all: neither the key nor the conversation. Pasted again there,
// it does go there.
TEST_F(CloudInvoke, TheCustomKeyGoesOnlyToTheAddressItWasSavedFor) {
  ProviderStandIn other(kKey);
  auto set_base = [&](const std::string& base) {
    return "db_set_setting " + json_dump(Json{{"key", "cloud_custom_base_url"}, {"valueJson", json_dump(Json(base))}});
  };
  const std::string again = "cloud-model: the custom key was saved for " + stand_in.base() + ", not for " + other.base() +
                            ". Nothing was sent; paste the key again on the settings surface";

  // Saved before any address: kept, but it goes nowhere until pasted again.
  save("custom");
  ASSERT_EQ(run("db_set_setting", "{\"key\":\"cloud_custom_base_url\",\"valueJson\":" + json_dump(Json(json_dump(Json(stand_in.base())))) + "}"),
            "null");
  EXPECT_EQ(run("cloud_has_key", R"({"provider":"custom"})"), "false");
  EXPECT_EQ(run("cloud_models_list", R"({"provider":"custom"})"),
            "cloud-model: the custom key was saved without the address it belongs to, so it is not sent anywhere. Nothing "
            "was sent; paste the key again on the settings surface");

  save("custom");
  EXPECT_EQ(run("cloud_has_key", R"({"provider":"custom"})"), "true");
  EXPECT_EQ(run("cloud_models_list", R"({"provider":"custom"})"), R"([{"id":"gpt-a"},{"id":"gpt-b"}])");

  // ---- The address changed through the settings command.
  auto out = lines_of(invoke_batch(home.path(), {set_base(other.base()), R"(cloud_has_key {"provider":"custom"})",
                                                 R"(cloud_models_list {"provider":"custom"})",
                                                 "cloud_complete " + complete("custom")})
                          .out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1], "ok false");
  EXPECT_EQ(out[2], "err " + again);
  EXPECT_EQ(out[3], "err " + again);
  EXPECT_EQ(other.server().requests().size(), 0u) << "the key or the conversation reached the other address";

  // ---- A backup that names the other address, restored after the key was saved for this one.
  out = lines_of(invoke_batch(home.path(), {"db_backup_now {}"}).out);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].starts_with("ok ")) << out[0];
  const std::string file = (*json_parse(out[0].substr(3)))["file"].get<std::string>();
  ASSERT_EQ(run("db_set_setting", "{\"key\":\"cloud_custom_base_url\",\"valueJson\":" + json_dump(Json(json_dump(Json(stand_in.base())))) + "}"),
            "null");
  save("custom");
  EXPECT_EQ(run("cloud_has_key", R"({"provider":"custom"})"), "true");
  auto r = invoke_batch(home.path(), {"db_stage_restore " + json_dump(Json{{"path", file}, {"source", "app"}}), "db_confirm_restore {}"});
  ASSERT_NE(r.err.find("[korvane-harness] restore_completed"), std::string::npos) << r.out << r.err;
  out = lines_of(invoke_batch(home.path(), {R"(db_get_setting {"key":"cloud_custom_base_url"})", R"(cloud_has_key {"provider":"custom"})",
                                            R"(cloud_models_list {"provider":"custom"})", "cloud_complete " + complete("custom")})
                     .out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "ok " + json_dump(Json(json_dump(Json(other.base()))))) << "the backup's address is back";
  EXPECT_EQ(out[1], "ok false");
  EXPECT_EQ(out[2], "err " + again);
  EXPECT_EQ(out[3], "err " + again);
  EXPECT_EQ(other.server().requests().size(), 0u) << "the key or the conversation reached the other address";

  // ---- Pasted again for the other address, it goes there.
  save("custom");
  EXPECT_EQ(run("cloud_models_list", R"({"provider":"custom"})"), R"([{"id":"gpt-a"},{"id":"gpt-b"}])");
  EXPECT_EQ(other.server().count("/v1/models"), 1u);
  expect_no_leak("bound key");
}
