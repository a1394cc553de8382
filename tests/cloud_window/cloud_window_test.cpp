// The cloud lane and MCP tools in the real program's window under Xvfb, as
// an operator uses them: against the loopback stand-in of a cloud provider
// (the real services cannot be reached from tests) a key is saved, a model
// picked and the Assistant asked on the cloud route; against the test MCP
// server (an OAuth sign-in and a small bookings service on loopback) the
// operator signs in, lists the tools, runs one through its card, sees the
// service end the sign-in, and signs out. A cloud question then carries the
// service's tools, ranked through the tool-vector cache with the real
// embedding server, and a tool call in the answer waits as a card.
//
// The local model is the brief variant of the tiny chat model (its free
// answers end after a few words), so the redaction every cloud question goes
// through first runs for real on this computer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <unistd.h>

#include "app/ui_assets.h"
#include "cloud/provider_stand_in.h"
#include "common/json.h"
#include "mcp/oauth_test_server.h"
#include "models/embedding_kitchen.h"
#include "models/chat_server_fixture.h"
#include "platform/secret_store.h"
#include "support/shell_driver.h"

using namespace korvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kKey = "sk-window-5521";
const std::string kEmail = "ann.lee@example.com";

Json value_of(const Json& env) { return env.value("ok", false) ? env["value"] : Json(); }

bool has_classification(const Json& rows, const std::string& c) {
  if (!rows.is_array()) return false;
  for (const auto& r : rows)
    if (r.value("classification", "") == c) return true;
  return false;
}

}  // namespace

TEST(CloudWindow, CloudRouteAndMcpToolsAsAnOperatorUsesThem) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  if (!std::getenv("KORVANE_TEST_ENV")) GTEST_SKIP() << "needs scripts/test-env.sh (a D-Bus session with gnome-keyring)";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  const auto model = test::tiny_chat_model().parent_path() / "tiny-chat-brief.gguf";
  ASSERT_TRUE(fs::exists(model)) << "tiny models missing; run scripts/setup";
  ASSERT_TRUE(test::chat_port_freed()) << test::kChatPortBusy;
  setenv("KORVANE_MEM_CAP_PCT", "99", 1);  // other programs on a shared machine must not keep the model from starting

  // The browser of the sign-in is the fake one, which follows the sign-in page.
  const auto fake = fs::path(KORVANE_SOURCE_DIR) / "tests" / "mcp" / "fake-browser";
  setenv("PATH", (fake.string() + ":" + std::getenv("PATH")).c_str(), 1);
  const auto mode_file = fs::temp_directory_path() / ("korvane-cloud-window-" + std::to_string(getpid()));
  std::ofstream(mode_file) << "follow";
  setenv("KORVANE_FAKE_BROWSER_MODE", mode_file.c_str(), 1);

  test::ProviderStandIn provider(kKey);
  test::OAuthTestServer mcp;
  test::OAuthTestServer::Switches sw;
  sw.speaks_mcp = true;
  mcp.set(sw);

  auto* s = new test::InProcessShell(true);  // left to the process end, like the program's own window
  ASSERT_TRUE(s->shell) << "no window";
  // The model goes in before the page runs: the interface starts the local server at once.
  std::error_code ec;
  test::install_tiny_chat_model(s->home.path(), ec, "tiny-chat-brief.gguf");
  ASSERT_FALSE(ec) << ec.message();
  // The embedding model too: questions are embedded for recall, and tool descriptions for ranking.
  fs::copy_file(model.parent_path() / "tiny-embed.gguf", s->home.path() / "Korvane AI" / "models" / kEmbedModelFile, ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const char* p : {"anthropic", "openai", "custom"}) (void)keychain_delete(std::string("cloud:") + p);
  ASSERT_TRUE(s->page_ready());
  ASSERT_TRUE(s->wait_for("window.__korvaneTest && document.querySelector('.rail-item')"));
  s->shell->present();
  const std::string body_text = "return document.querySelector('.view')?.innerText";

  // ---- API keys: the custom provider's address, checked when saved, then its key.
  s->click(".rail-item[data-view=\"apikeys\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-testid=\"custom-base\"]')"));
  s->set("[data-testid=\"custom-base\"]", "http://llm.example.com");
  s->click("[data-act=\"save-base\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-custom-base] [role=alert]')?.innerText.includes('Plain http:// is accepted only')"))
      << s->eval(body_text);
  s->set("[data-testid=\"custom-base\"]", provider.base());
  s->click("[data-act=\"save-base\"]");
  ASSERT_TRUE(s->wait_for("!document.querySelector('[data-custom-base] [role=alert]')")) << s->eval(body_text);
  s->set("[data-provider=\"custom\"] input[type=password]", kKey);
  s->click("[data-provider=\"custom\"] [data-act=\"save-key\"]");
  // Saving checks the key by listing the models; the picker offers only those.
  const std::string radio = "document.querySelector('input[name=\"cloud-model\"][value=\"custom:gpt-b\"]')";
  ASSERT_TRUE(s->wait_for(radio, 60s)) << s->eval(body_text);
  s->eval(radio + ".click(); return true");
  ASSERT_TRUE(s->wait_for(radio + ".checked"));
  // The pick is saved after the radio shows it: wait for the setting itself.
  const auto picked = [&] { return value_of(s->call("db_get_setting", Json{{"key", "connected_cloud_model"}})); };
  test::pump_until([&] { return picked() == Json(R"({"provider":"custom","model":"gpt-b"})"); }, 60s);
  EXPECT_EQ(picked(), R"({"provider":"custom","model":"gpt-b"})");
  s->screenshot("cloud-window-keys.png");

  // ---- The Assistant on the cloud route: redacted here, answered by the stand-in.
  s->click(".rail-item[data-view=\"assistant\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-route] .segmented')", 60s)) << s->eval(body_text);
  s->click("[data-route] .segmented button:nth-child(2)");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-route=\"cloud\"]')"));
  provider.server().clear();
  s->set(".pane-foot textarea", "Please write to " + kEmail + " about Friday");
  s->click(".pane-foot button[type=submit]");
  ASSERT_TRUE(s->wait_for("[...document.querySelectorAll('.bubble[data-turn-route=\"cloud\"]')].some(b => b.innerText === 'Hello')", 180s))
      << s->eval(body_text);
  auto sent = provider.server().requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path(), "/v1/chat/completions");
  auto payload = json_parse(sent[0].body);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["model"], "gpt-b");
  EXPECT_EQ(sent[0].body.find(kEmail), std::string::npos) << "the address left unredacted: " << sent[0].body;
  // What left is the local redaction's answer (a few words of the tiny model), not the typed text.
  EXPECT_EQ(sent[0].body.find("about Friday"), std::string::npos) << sent[0].body;
  EXPECT_NE(sent[0].body.find("\"role\":\"system\""), std::string::npos) << "the assistant's instructions go too: " << sent[0].body;
  s->screenshot("cloud-window-assistant.png");

  auto threads = value_of(s->call("db_list_assistant_threads", Json{{"limit", 5}}));
  ASSERT_TRUE(threads.is_array() && !threads.empty());
  auto turns = value_of(s->call("db_list_assistant_turns", Json{{"threadId", threads[0]["id"]}, {"limit", 50}}));
  ASSERT_TRUE(turns.is_array() && turns.size() == 2) << json_dump(turns);
  EXPECT_EQ(turns[1]["role"], "assistant");
  EXPECT_EQ(turns[1]["route"], "cloud");
  EXPECT_EQ(turns[1]["text"], "Hello");
  auto usage = value_of(s->call("db_list_usage", Json{{"sinceMs", 0}, {"limit", 20}}));
  bool cloud_row = false;
  for (const auto& u : usage)
    if (u["lane"] == "cloud" && u["provider"] == "custom" && u["model_id"] == "gpt-b" && u["purpose"] == "cloud ask") cloud_row = true;
  EXPECT_TRUE(cloud_row) << json_dump(usage);

  // The panic stop refuses the next question with nothing sent.
  ASSERT_EQ(s->call("pause_all", Json::object())["ok"], true);
  provider.server().clear();
  s->set(".pane-foot textarea", "And Saturday?");
  s->click(".pane-foot button[type=submit]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-ask-notice=\"halted\"]')", 60s)) << s->eval(body_text);
  EXPECT_EQ(provider.server().requests().size(), 0u);
  s->screenshot("cloud-window-paused.png");
  ASSERT_EQ(s->call("resume_all", Json::object())["ok"], true);

  // ---- MCP Connections: add the server and sign in through the browser.
  s->click(".rail-item[data-view=\"connections\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-testid=\"mcp-url\"]')"));
  s->set("[data-testid=\"mcp-name\"]", "Bookings");
  s->set("[data-testid=\"mcp-url\"]", mcp.endpoint());
  s->click("[data-act=\"add-server\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-testid^=\"signin-\"]')"));
  auto sid_json = json_parse(s->eval("return document.querySelector('[data-testid^=\"signin-\"]').dataset.testid.slice(7)"));
  ASSERT_TRUE(sid_json && sid_json->is_string());
  const std::string sid = sid_json->get<std::string>();
  s->click("[data-testid^=\"signin-\"]");
  const std::string signed_in = "document.querySelector('.view').innerText.includes('Signed in')";
  ASSERT_TRUE(s->wait_for(signed_in, 60s)) << s->eval(body_text);

  // Its tools, and one that acts: it waits as a card until approved.
  s->click("[data-act=\"tools\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-tool=\"book_slot\"]')", 60s)) << s->eval(body_text);
  EXPECT_EQ(s->eval("return !!document.querySelector('[data-tool=\"list_slots\"]')"), "true");
  s->set("[data-tool=\"book_slot\"] textarea", R"({"day":"Friday"})");
  s->click("[data-tool=\"book_slot\"] [data-act=\"run-tool\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-tool=\"book_slot\"]').innerText.includes('Waiting for your approval')"))
      << s->eval(body_text);
  EXPECT_TRUE(mcp.tool_calls().empty()) << "nothing runs before the operator approves";
  s->screenshot("cloud-window-tools.png");

  s->click(".rail-item[data-view=\"console\"]");
  const std::string card = "[...document.querySelectorAll('[data-card]')].find(e => e.textContent.includes('book_slot'))";
  ASSERT_TRUE(s->wait_for(card, 60s)) << s->eval(body_text);
  s->eval(card + ".click(); return true");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-card-detail] [data-act=\"approve\"]')"));
  s->screenshot("cloud-window-card.png");
  s->click("[data-card-detail] [data-act=\"approve\"]");
  ASSERT_TRUE(test::pump_until([&] { return !mcp.tool_calls().empty(); }, 60s)) << "approving did not run the tool";
  EXPECT_EQ(mcp.tool_calls().at(0), R"({"name":"book_slot","arguments":{"day":"Friday"}})");
  auto log = value_of(s->call("db_list_action_log", Json{{"limit", 100}}));
  EXPECT_TRUE(has_classification(log, "act_mcp_proposed")) << json_dump(log);
  EXPECT_TRUE(test::pump_until(
      [&] { return has_classification(value_of(s->call("db_list_action_log", Json{{"limit", 100}})), "act_mcp"); }, 60s));

  // ---- The Assistant on the cloud route offers the service's tools; the
  // answer's tool call waits as a card, and a tool it was not offered is refused.
  s->click(".rail-item[data-view=\"assistant\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-route=\"cloud\"]')", 60s)) << s->eval(body_text);
  provider.server().clear();
  provider.set(test::ProviderStandIn::Mode::ToolCall);
  provider.set_tool_call("book_slot", R"({"day":"Saturday"})");
  s->set(".pane-foot textarea", "Book me a slot on Saturday");
  s->click(".pane-foot button[type=submit]");
  const std::string waiting = "[...document.querySelectorAll('.bubble')].some(b => b.innerText.includes('book_slot on Bookings waits for your approval in Approvals'))";
  ASSERT_TRUE(s->wait_for(waiting, 180s)) << s->eval(body_text);
  EXPECT_EQ(mcp.tool_calls().size(), 1u) << "nothing runs before the operator approves";

  provider.set_tool_call("lookup", R"({"q":"x"})");
  s->set(".pane-foot textarea", "And look it up");
  s->click(".pane-foot button[type=submit]");
  ASSERT_TRUE(s->wait_for("[...document.querySelectorAll('.bubble[data-refused]')].some(b => b.innerText.includes('was not offered (lookup)'))", 180s))
      << s->eval(body_text);
  s->screenshot("cloud-window-tool-calls.png");
  provider.set(test::ProviderStandIn::Mode::Text);

  // Both requests carried the service's two tools, under names the provider takes.
  sent = provider.server().requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& req : sent) {
    auto body = json_parse(req.body);
    ASSERT_TRUE(body && (*body)["tools"].is_array()) << req.body;
    std::set<std::string> offered;
    for (const auto& t : (*body)["tools"]) {
      offered.insert(t["function"]["name"].get<std::string>());
      EXPECT_TRUE(t["function"]["parameters"].is_object()) << req.body;
    }
    EXPECT_EQ(offered, (std::set<std::string>{"book_slot", "list_slots"})) << req.body;
    EXPECT_NE(req.body.find("Books a slot for a customer"), std::string::npos);
  }
  // The descriptions' vectors were saved in the cache file.
  std::ifstream cache_file(s->home.path() / "Korvane AI" / "data" / "tool-vectors.bin", std::ios::binary);
  const std::string cache((std::istreambuf_iterator<char>(cache_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(cache.rfind("KORVANE-TOOL-VECTORS-1\n", 0), 0u) << "no tool-vector cache file";
  EXPECT_NE(cache.find("Books a slot for a customer"), std::string::npos);
  EXPECT_NE(cache.find("Free slots of a day"), std::string::npos);

  // The call waits in Approvals with its arguments; the refused one proposed nothing.
  s->click(".rail-item[data-view=\"console\"]");
  ASSERT_TRUE(s->wait_for(card, 60s)) << s->eval(body_text);
  s->eval(card + ".click(); return true");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-card-detail]')?.textContent.includes('{\"day\":\"Saturday\"}')", 60s)) << s->eval(body_text);
  EXPECT_EQ(s->eval("return [...document.querySelectorAll('[data-card]')].some(e => e.textContent.includes('lookup'))"), "false");

  // The service ends the sign-in for good: the page says so.
  s->click(".rail-item[data-view=\"connections\"]");
  ASSERT_TRUE(s->wait_for(signed_in, 60s));
  auto dead = sw;
  dead.refresh = test::OAuthTestServer::Refresh::InvalidGrant;
  mcp.set(dead);
  mcp.revoke_access();
  s->click("[data-act=\"tools\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-signed-out]')", 60s)) << s->eval(body_text);
  s->screenshot("cloud-window-signed-out.png");
  EXPECT_FALSE(keychain_get("mcp-oauth:" + sid).value().has_value());

  // Signed in again, then signed out by the operator: the next call carries no
  // token, and no refresh is tried.
  mcp.set(sw);
  s->click("[data-testid^=\"signin-\"]");
  ASSERT_TRUE(s->wait_for(signed_in, 60s)) << s->eval(body_text);
  s->click("[data-act=\"sign-out\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('.view').innerText.includes('Not signed in')", 60s)) << s->eval(body_text);
  EXPECT_FALSE(keychain_get("mcp:" + sid).value().has_value());
  EXPECT_FALSE(keychain_get("mcp-oauth:" + sid).value().has_value());
  const int refreshes = mcp.refreshes();
  mcp.http().clear();
  s->click("[data-act=\"tools\"]");  // closes the list
  s->click("[data-act=\"tools\"]");  // and asks again
  // The refusal in words; the server's own answer behind Details.
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-tools] [role=alert]')?.textContent.includes('HTTP 401')", 60s))
      << s->eval(body_text);
  size_t to_mcp = 0;
  for (const auto& q : mcp.http().requests()) {
    EXPECT_NE(q.path(), "/as/token");
    if (q.path() == "/mcp") ++to_mcp;
    EXPECT_EQ(q.header("authorization"), "") << q.path();
  }
  EXPECT_GE(to_mcp, 1u);
  EXPECT_EQ(mcp.refreshes(), refreshes);
  s->screenshot("cloud-window-after-sign-out.png");

  // A token pasted over a sign-in ends that sign-in (its refresh would replace
  // the pasted token); signing out then removes the pasted token, and a later
  // sign-in is a sign-in again.
  auto pasted_flag = [&] {
    Json text = value_of(s->call("db_get_setting", Json{{"key", "mcp_servers"}}));
    auto list = text.is_string() ? json_parse(text.get<std::string>()) : std::nullopt;
    return list && list->is_array() && !list->empty() ? list->at(0).value("pasted", false) : false;
  };
  s->click("[data-testid^=\"signin-\"]");
  ASSERT_TRUE(s->wait_for(signed_in, 60s)) << s->eval(body_text);
  ASSERT_TRUE(keychain_get("mcp-oauth:" + sid).value().has_value());
  s->click("[data-act=\"paste-token\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-act=\"save-token\"]')"));
  s->set("input[type=password]", "pasted-by-hand");
  s->click("[data-act=\"save-token\"]");
  ASSERT_TRUE(test::pump_until([&] { return pasted_flag(); }, 60s)) << s->eval(body_text);
  EXPECT_EQ(keychain_get("mcp:" + sid).value(), std::optional<std::string>("pasted-by-hand"));
  EXPECT_FALSE(keychain_get("mcp-oauth:" + sid).value().has_value());
  ASSERT_TRUE(s->wait_for(signed_in, 60s)) << s->eval(body_text);
  s->click("[data-act=\"sign-out\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('.view').innerText.includes('Not signed in')", 60s)) << s->eval(body_text);
  EXPECT_FALSE(keychain_get("mcp:" + sid).value().has_value());
  s->click("[data-testid^=\"signin-\"]");
  ASSERT_TRUE(s->wait_for(signed_in, 60s)) << s->eval(body_text);
  EXPECT_TRUE(test::pump_until([&] { return !pasted_flag(); }, 60s));
  EXPECT_TRUE(keychain_get("mcp-oauth:" + sid).value().has_value());
  s->click("[data-act=\"sign-out\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('.view').innerText.includes('Not signed in')", 60s)) << s->eval(body_text);
  EXPECT_FALSE(keychain_get("mcp-oauth:" + sid).value().has_value());

  (void)keychain_delete("cloud:custom");
  fs::remove(mode_file);
  stop_embedding_server();
}
