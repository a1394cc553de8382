// The real window with the real chat model server and the brief tiny model:
// one question to the Assistant, one reply draft in Chats and one redaction
// each leave one row in the usage log, and Reports shows the three under the
// purposes the log files them by.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "app/ui_assets.h"
#include "kernel/helpers.h"
#include "models/chat_server_fixture.h"
#include "support/shell_driver.h"

namespace fs = std::filesystem;
using namespace korvane;
using namespace std::chrono_literals;

namespace {

// The usage rows of the store, as (lane, purpose) pairs; empty when it cannot be read.
std::multiset<std::pair<std::string, std::string>> usage_rows(test::InProcessShell& s) {
  std::multiset<std::pair<std::string, std::string>> out;
  Json rows = s.call("db_list_usage", Json{{"sinceMs", 0}, {"limit", 500}});
  if (rows.value("ok", false) != true) return out;
  for (const auto& r : rows["value"]) out.emplace(r["lane"].get<std::string>(), r["purpose"].get<std::string>());
  return out;
}

bool has_purpose(test::InProcessShell& s, const std::string& purpose) {
  for (const auto& [lane, p] : usage_rows(s))
    if (p == purpose) return true;
  return false;
}

}  // namespace

TEST(UsageWindow, QuestionDraftAndRedactionEachShowInReportsUnderTheirPurpose) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  // The brief variant of the tiny chat model: its free answers end, so each request completes.
  const auto model = test::tiny_chat_model().parent_path() / "tiny-chat-brief.gguf";
  ASSERT_TRUE(fs::exists(model)) << "tiny models missing; run scripts/setup";
  ASSERT_TRUE(test::chat_port_freed()) << test::kChatPortBusy;
  // Other programs on a shared machine must not keep the model from starting.
  setenv("KORVANE_MEM_CAP_PCT", "99", 1);

  auto* s = new test::InProcessShell(true);  // left to the process end, like the program's own window
  ASSERT_TRUE(s->shell) << "no window";
  // Only the chat model: without the embedding model nothing is embedded, so
  // the three requests of the test are all the log holds.
  std::error_code ec;
  test::install_tiny_chat_model(s->home.path(), ec, "tiny-chat-brief.gguf");
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(s->page_ready());
  ASSERT_TRUE(s->wait_for("window.__korvaneTest && document.querySelector('.rail-item')"));
  const std::string body_text = "return document.body.innerText";

  // One question to the Assistant, answered by the local model.
  s->click(".rail-item[data-view=\"assistant\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('.pane-foot textarea')"));
  s->set(".pane-foot textarea", "When do you open on Monday?");
  s->eval("document.querySelector('.pane-foot textarea').closest('form').requestSubmit(); return true");
  ASSERT_TRUE(test::pump_until([&] { return has_purpose(*s, "chat"); }, 180s)) << s->eval(body_text);

  // One reply draft for a web chat whose newest message is the customer's.
  const int64_t now = now_unix_ms();
  ASSERT_EQ(s->call("db_save_conversation",
                    Json{{"conversation", Json{{"id", "conv-usage"}, {"watcher_id", "web-whatsapp"}, {"source_label", "WhatsApp"},
                                               {"contact_label", "Mei Lin"}, {"unread_count", 0}, {"status", "open"},
                                               {"last_msg_ms", now}, {"created_ms", now}}}})["ok"],
            true);
  ASSERT_EQ(s->call("db_save_messages", Json{{"messages", Json::array({Json{{"id", "m-usage-1"}, {"conversation_id", "conv-usage"},
                                                                             {"direction", "in"}, {"text", "Do you have time this week?"},
                                                                             {"ts", now}}})}})["ok"],
            true);
  s->click(".rail-item[data-view=\"chats\"]");
  ASSERT_TRUE(s->wait_for("[...document.querySelectorAll('.list-title')].some(e => e.textContent === 'Mei Lin')", 60s))
      << s->eval(body_text);
  s->eval("[...document.querySelectorAll('.list-item')].find(e => e.querySelector('.list-title')?.textContent === 'Mei Lin')"
          ".click(); return true");
  ASSERT_TRUE(s->wait_for("document.querySelector('[data-chat=\"draft\"]')")) << s->eval(body_text);
  s->click("[data-chat=\"draft\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('.pane-foot .textarea')?.value.trim() !== ''", 180s)) << s->eval(body_text);
  ASSERT_TRUE(test::pump_until([&] { return has_purpose(*s, "bullet draft_reply"); }, 60s));

  // One redaction.
  s->click(".rail-item[data-view=\"redact\"]");
  ASSERT_TRUE(s->wait_for("document.querySelector('.view textarea')"));
  s->set(".view textarea", "Call Mei Lin on +65 9123 4567");
  ASSERT_TRUE(s->wait_for("document.querySelector('.view .textarea + .row .btn.primary')?.disabled === false")) << s->eval(body_text);
  s->click(".view .textarea + .row .btn.primary");
  ASSERT_TRUE(s->wait_for("document.querySelector('.view pre')", 180s)) << s->eval(body_text);
  ASSERT_TRUE(test::pump_until([&] { return has_purpose(*s, "bullet redact_pii"); }, 60s));

  // The log holds those three and nothing else, on the local lane.
  const std::multiset<std::pair<std::string, std::string>> expected = {
      {"local", "chat"}, {"local", "bullet draft_reply"}, {"local", "bullet redact_pii"}};
  EXPECT_EQ(usage_rows(*s), expected);

  // Reports shows each under its purpose, in words, one request each.
  s->click(".rail-item[data-view=\"reports\"]");
  const std::string usage_table =
      "[...document.querySelectorAll('.view section.panel')].find(p => p.querySelector('h2')?.textContent === 'Model usage')";
  ASSERT_TRUE(s->wait_for(usage_table + "?.querySelectorAll('tbody tr').length === 3", 60s)) << s->eval(body_text);
  const std::string shown = s->eval(
      "return [...(" + usage_table + ").querySelectorAll('tbody tr')]"
      ".map(r => [...r.querySelectorAll('td')].slice(1, 3).map(c => c.innerText.trim()).join(' = ')).sort()");
  EXPECT_EQ(shown, R"(["Answers from the local model = 1","Drafting a reply = 1","Taking out personal details = 1"])");
  s->screenshot("usage-window-reports.png");
  kitchen_stop(chat_kitchen());
}
