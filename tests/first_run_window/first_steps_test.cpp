// The first start of the interface on a home that has not been through the
// first steps: they open over the window once, keep the business's name and
// currency (the currency as the fact drafting prompts read), say what the
// machine can do in words, bring in another assistant's notes with their
// origin as tags, and stay closed after the interface starts again until
// Settings opens them.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "first_run.h"
#include "models/catalog.h"
#include "models/embedding_kitchen.h"
#include "models/local_server.h"
#include "models_downloads/fixture.h"
#include "support/range_server.h"

using namespace korvane;
using test::FirstRun;

namespace {

// Starts the interface again in the same window and waits until it is up.
void restart_interface(test::InProcessShell& s) {
  s.eval("window.__beforeRestart = true; setTimeout(() => location.reload(), 0); return true");
  ASSERT_TRUE(s.wait_for("!window.__beforeRestart && window.__korvaneTest && document.querySelector('.rail-item')", std::chrono::seconds(60)));
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

TEST_F(FirstRun, TheFirstStepsShowOnceAndKeepTheBusinessAndAnotherAssistantsNotes) {
  test::InProcessShell& s = *this->s;
  // A stand-in for another assistant's memory folder: two notes in two files.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const std::filesystem::path other = std::filesystem::path(home) / ".openclaw";
  struct Remove {
    std::filesystem::path dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{other};
  write_file(other / "MEMORY.md", "Mei Ling prefers pickup after 5 pm.\n");
  write_file(other / "memory" / "suppliers.md", "Flour comes from Lim Trading every Monday.\n");

  // A home that has never been through the first steps.
  ASSERT_EQ(s.call("db_delete_setting", Json{{"key", "first_run_done"}})["ok"], true);
  restart_interface(s);
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-first-run=\"business\"]')")) << test::page_text(s);

  // A currency that is no code is refused in words, and nothing is kept.
  s.set("input[name=\"businessName\"]", "  Mei Ling Bakery ");
  s.set("input[name=\"currency\"]", "dollars");
  s.click("[data-first-run=\"business\"] [data-act=\"first-run-next\"]");
  ASSERT_TRUE(s.wait_for("document.body.innerText.includes('three-letter code, such as SGD or USD. Nothing was saved.')"));
  EXPECT_EQ(json_dump(s.call("db_get_setting", Json{{"key", "business_name_v1"}})["value"]), "null");
  s.set("input[name=\"currency\"]", "sgd");
  s.click("[data-first-run=\"business\"] [data-act=\"first-run-next\"]");

  // The machine check, in words.
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-machine-check]')", std::chrono::seconds(60))) << test::page_text(s);
  const std::string check = s.eval("return document.querySelector('[data-machine-check]').innerText");
  for (const char* says : {"Memory: ", "MB free", "Disk: ", "AI files"}) EXPECT_NE(check.find(says), std::string::npos) << check;
  for (const char* never : {"low-ram", "low-disk", "over-budget", "fits", "hardware_fit"}) EXPECT_EQ(check.find(never), std::string::npos) << check;
  s.screenshot("first-steps-machine.png");

  // The AI files, fetched with progress; paused, then resumed from where they were.
  const std::string chat = test::test_bytes(300'000, 7), search = test::test_bytes(120'000, 8);
  test::RangeServer hub;
  hub.add_file("/chat.gguf", chat);
  hub.add_file("/search.gguf", search);
  hub.script("/chat.gguf", {{.piece = 4096, .piece_pause_ms = 40}});
  test::loopback_catalog().serve(kChatAssetId, hub.url("/chat.gguf"), test::sha256_hex(chat), chat.size());
  test::loopback_catalog().serve(kEmbedAssetId, hub.url("/search.gguf"), test::sha256_hex(search), search.size());
  struct RemoveModels {
    std::filesystem::path dir;
    ~RemoveModels() { std::filesystem::remove_all(dir); }
  } remove_models{models()};
  s.click("[data-act=\"first-run-download\"]");
  ASSERT_TRUE(s.wait_for("Number(document.querySelector('[data-first-run-asset=\"gemma-4-e2b\"] [role=\"progressbar\"]')?.getAttribute('aria-valuenow')) > 0",
                         std::chrono::seconds(60)))
      << test::page_text(s);
  s.click("[data-act=\"first-run-pause\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-act=\"first-run-download\"]')?.innerText.includes('Resume')", std::chrono::seconds(60)))
      << test::page_text(s);
  const auto part = std::filesystem::file_size(path_with_suffix(models() / kDefaultChatModelFile, ".part"));
  EXPECT_GT(part, 0u);
  s.click("[data-act=\"first-run-download\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-first-run-files=\"ready\"]')", std::chrono::seconds(60))) << test::page_text(s);
  EXPECT_EQ(test::read_file_bytes(models() / kDefaultChatModelFile), chat);
  bool resumed = false;
  for (const auto& r : hub.requests())
    if (r.path == "/chat.gguf" && r.range == "bytes=" + std::to_string(part) + "-") resumed = true;
  EXPECT_TRUE(resumed) << "the download did not go on from the " << part << " bytes it had";
  std::filesystem::remove_all(models());  // test bytes, no model: nothing may try to start on them later
  s.click("[data-first-run=\"machine\"] [data-act=\"first-run-next\"]");

  // The other assistant's folder is offered; its two notes come in.
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-action=\"foreign-openclaw\"]')")) << test::page_text(s);
  s.click("[data-action=\"foreign-openclaw\"]");
  ASSERT_TRUE(s.wait_for("document.body.innerText.includes('2 notes brought in, 0 files left out')")) << test::page_text(s);
  s.click("[data-act=\"first-run-finish\"]");
  ASSERT_TRUE(s.wait_for("!document.querySelector('.first-run')"));

  // What the steps kept.
  auto facts = s.call("db_list_hard_facts", Json::object());
  ASSERT_EQ(facts["ok"], true) << json_dump(facts);
  std::string currency;
  for (const auto& f : facts["value"])
    if (f["key"] == "currency") currency = f["value"].get<std::string>();
  EXPECT_EQ(currency, "SGD");
  EXPECT_EQ(s.call("db_get_setting", Json{{"key", "business_name_v1"}})["value"], "\"Mei Ling Bakery\"");
  auto consent = json_parse(s.call("db_get_setting", Json{{"key", "flow_consent"}})["value"].get<std::string>());
  ASSERT_TRUE(consent);
  EXPECT_TRUE(consent->contains("import_openclaw")) << json_dump(*consent);
  auto notes = s.call("db_list_long_term_facts", Json{{"limit", 50}});
  ASSERT_EQ(notes["ok"], true) << json_dump(notes);
  std::set<std::pair<std::string, std::string>> brought;
  for (const auto& n : notes["value"])
    if (n["topic_tags"].is_string()) brought.insert({n["topic_tags"].get<std::string>(), n["content"].get<std::string>()});
  EXPECT_EQ(brought, (std::set<std::pair<std::string, std::string>>{
                         {"openclaw/MEMORY.md", "Mei Ling prefers pickup after 5 pm."},
                         {"openclaw/memory/suppliers.md", "Flour comes from Lim Trading every Monday."},
                     }));

  // Started again: no first steps; the business name shows in Settings. The
  // interface asks about the steps before Settings asks for the name, and the
  // core answers in order, so once the name shows the steps would be open.
  restart_interface(s);
  go("settings");
  ASSERT_TRUE(s.wait_for("[...document.querySelectorAll('input')].some(i => i.value === 'Mei Ling Bakery')")) << test::page_text(s);
  EXPECT_EQ(s.eval("return !!document.querySelector('.first-run')"), "false");

  // Settings opens them again; Skip closes them and they stay done.
  s.click("[data-act=\"first-run-open\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-first-run=\"business\"]')"));
  EXPECT_EQ(s.eval("return document.querySelector('input[name=\"currency\"]').value"), "\"SGD\"");
  s.click("[data-act=\"first-run-skip\"]");
  ASSERT_TRUE(s.wait_for("!document.querySelector('.first-run')"));
  EXPECT_EQ(s.call("db_get_setting", Json{{"key", "first_run_done"}})["value"], "true");
}

// Without a browser for web chat, the Chats panel's first sentence says how to
// get one, and no earlier note claims the app is open.
TEST_F(FirstRun, WebChatWithoutABrowserSaysFirstHowToInstallIt) {
  test::InProcessShell& s = *this->s;
  // A PATH without chromium on it: as on a computer where it was never installed.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ASSERT_EQ(setenv("PATH", (s.home.path() / "no-browser-here").c_str(), 1), 0);
  struct Unset {
    std::string path;
    ~Unset() { setenv("PATH", path.c_str(), 1); }
  } unset{saved_path};

  go("chats");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-webchat-open]')")) << test::page_text(s);
  s.click("[data-webchat-open]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-webchat=\"panel\"] [data-refusal]')", std::chrono::seconds(60))) << test::page_text(s);
  const std::string first = s.eval("return document.querySelector('[data-webchat=\"panel\"] [data-refusal] .notice-title').innerText");
  EXPECT_EQ(first.rfind("\"Web chat needs the Chromium browser, and it is not installed. Install it (on Debian: sudo apt install chromium)", 0), 0u) << first;
  const std::string panel = s.eval("return document.querySelector('[data-webchat=\"panel\"]').innerText");
  EXPECT_EQ(panel.find("could not do this"), std::string::npos) << panel;
  EXPECT_EQ(panel.find("is open in its own browser window"), std::string::npos) << panel;
}
