// Every page of the window in English, Malay and Tamil, on a home holding the
// rows that used to show as developer text: consents and trusted tools, model
// usage under old purpose names, an automation step with card fields, another
// assistant's notes, a refused model file. No page shows raw JSON, template
// fields, millisecond stamps, ports, internal ids or catalog notes; in Tamil no
// English sentence is left. Screenshots of each page land in the build folder.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "first_run.h"
#include "store/mods.h"

using namespace korvane;
using test::FirstRun;

namespace {

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The text a reader sees, paths left out (a temporary home may carry any digits).
const char* const kShownText = R"JS(
  const out = [];
  const walk = (el) => {
    if (el.nodeType === 3) { out.push(el.nodeValue); return; }
    if (el.nodeType !== 1) return;
    // Commands to copy and type are written as typed, in any language.
    if (el.matches('script, style, input, textarea, select, code, kbd, pre[data-selectable]')) return;
    if (el.parentElement?.matches('details:not([open])') && el.tagName !== 'SUMMARY') return;
    if (getComputedStyle(el).display === 'none') return;
    for (const c of el.childNodes) walk(c);
  };
  walk(document.querySelector('.app'));
  const dialog = document.querySelector('.first-run');
  if (dialog) walk(dialog);
  return out.join(' ').replace(/\s+/g, ' ').replace(/(^|\s)(~|\.{0,2})\/\S*/g, ' ');
)JS";

struct Fault {
  const char* name;
  std::regex pattern;
};

// What never reaches the operator, in any language.
const std::vector<Fault>& faults() {
  static const std::vector<Fault> f = {
      {"a template field", std::regex(R"(\{\{)")},
      {"a JSON key", std::regex(R"("[A-Za-z_]+"\s*:)")},
      {"a millisecond stamp", std::regex(R"(\b1\d{12}\b)")},
      {"a fixed port", std::regex(R"(\b4932\d\b)")},
      {"a stored flow or purpose name", std::regex(R"(\bagreed_ms\b|\bimport_[a-z]+\b|\bbullet [a-z]+|\bflow_consent\b|\bmcp_trust\b)")},
      {"an app id", std::regex(R"(\bwhatsapp\b)")},
      {"a catalog note", std::regex(R"(\(the local router\)|\(long-term memory\))")},
      {"a raw model id", std::regex(R"(gemma-4-e2b)")},
      {"another assistant as an id", std::regex(R"((^|[^./A-Za-z])openclaw\b)")},
      {"a script value", std::regex(R"(\bundefined\b|\bNaN\b|\[object Object\])")},
  };
  return f;
}

// Runs of Latin words in a page of a language written in another script:
// a sentence nobody translated. Names of products and services stay.
std::vector<std::string> english_runs(const std::string& text) {
  static const std::set<std::string> names = {"Korvane", "WhatsApp", "Telegram", "Gemma", "Nomic", "Embed", "MCP", "SHA",
                                              "API", "PDF", "AI", "OK", "Shop", "books", "Tan", "Mei", "Ling", "Gmail", "Yahoo", "Zoho", "iCloud"};
  static const std::regex run(R"(([A-Za-z][A-Za-z'’]+[ ,.:;]+){3,}[A-Za-z][A-Za-z'’]+)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), run); it != std::sregex_iterator(); ++it) {
    const std::string found = it->str();
    int words = 0;
    static const std::regex word(R"([A-Za-z][A-Za-z'’]+)");
    for (auto w = std::sregex_iterator(found.begin(), found.end(), word); w != std::sregex_iterator(); ++w)
      if (!names.count(w->str())) ++words;
    if (words >= 4) out.push_back(found);
  }
  return out;
}

}  // namespace

TEST_F(FirstRun, EveryPageInEnglishMalayAndTamilShowsNoDeveloperText) {
  test::InProcessShell& s = *this->s;
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const std::filesystem::path other = std::filesystem::path(home) / ".openclaw";
  auto mods = mods_dir_ensure();
  ASSERT_TRUE(mods) << mods.error().message;
  struct Remove {
    std::vector<std::filesystem::path> paths;
    ~Remove() {
      for (const auto& p : paths) std::filesystem::remove_all(p);
    }
  } remove{{other, *mods / "thank-bookings.json"}};

  // The rows that used to show as written.
  auto set = [&](const std::string& key, const Json& value) {
    ASSERT_EQ(s.call("db_set_setting", Json{{"key", key}, {"valueJson", json_dump(value)}})["ok"], true) << key;
  };
  const int64_t now_ms = static_cast<int64_t>(time(nullptr)) * 1000;
  set("flow_consent", Json{{"import_openclaw", Json{{"agreed_ms", now_ms}}}, {"import_older_install", Json{{"agreed_ms", now_ms}}}});
  set("mcp_servers", Json::array({Json{{"id", "srv-1712345678901"}, {"name", "Shop books"}, {"url", "https://books.example/mcp"}}}));
  set("mcp_trust", Json{{"srv-1712345678901", Json::array({"list_invoices"})}});
  for (const char* purpose : {"chat", "bullet draft reply", "bullet extract commitment"}) {
    Json entry{{"ts", now_ms},         {"lane", "local"},         {"purpose", purpose},       {"provider", nullptr},
               {"model_id", nullptr},  {"prompt_chars", 120},     {"completion_chars", 40},   {"prompt_tokens", nullptr},
               {"completion_tokens", nullptr}, {"took_ms", 900}};
    ASSERT_EQ(s.call("db_log_usage", Json{{"entry", entry}})["ok"], true) << purpose;
  }
  ASSERT_EQ(s.call("db_report_error", Json{{"source", "models"},
                                           {"kind", "integrity"},
                                           {"message", "integrity: that file is not the verified build this app runs (other-variant). "
                                                       "Nothing was copied"},
                                           {"droppedSinceLast", 0},
                                           {"ts", now_ms}})["ok"],
            true);
  write_text(*mods / "thank-bookings.json", R"({"id": "thank-bookings", "name": "Thank bookings",
    "when": {"archetype": "booking"},
    "do": [{"kind": "send-text", "app": "whatsapp", "contact": "{{card.contact}}", "text": "Thank you! {{card.title}}"}]})");
  write_text(other / "MEMORY.md", "Mei Ling prefers pickup after 5 pm.\n");
  write_text(other / "memory" / "suppliers.md", "Flour comes from Lim Trading every Monday.\n");
  // Read again from the start, as the next start of the program would read them.
  s.eval("window.__beforeReload = true; location.reload(); return true");
  ASSERT_TRUE(s.wait_for("!window.__beforeReload && window.__korvaneTest && document.querySelector('.rail-item')")) << "the interface did not come back";

  const std::string views_json = s.eval("return JSON.stringify([...document.querySelectorAll('.rail-item')].map(i => i.getAttribute('data-view')))");
  auto views = json_parse(json_parse(views_json).value_or(Json("[]")).get<std::string>());
  ASSERT_TRUE(views && views->size() >= 20) << views_json;

  for (const std::string lang : {"en", "ms", "ta"}) {
    go("settings");
    s.set(".view select.select", lang);
    ASSERT_TRUE(s.wait_for("document.documentElement.lang === '" + lang + "'")) << lang;
    for (const auto& v : *views) {
      const std::string view = v.get<std::string>();
      go(view);
      // Pages that read data show it once read; one that cannot read it says why (both are state).
      s.wait_for("!document.querySelector('.view .loading')", std::chrono::seconds(15));
      if (view == "memory") {
        // The other assistants' notes sit under their own tab.
        s.eval("[...document.querySelectorAll('.view [role=\"tab\"], .view .segmented button')].at(-1)?.click(); return true");
        s.wait_for("document.querySelector('[data-action=\"foreign-openclaw\"]')", std::chrono::seconds(15));
      }
      if (view == "reports") s.wait_for("document.querySelector('.view table')", std::chrono::seconds(15));
      if (view == "mods") s.wait_for("document.querySelector('[data-mod=\"thank-bookings\"]')", std::chrono::seconds(15));
      const auto shown = json_parse(s.eval(kShownText));
      ASSERT_TRUE(shown && shown->is_string()) << view;
      const std::string text = shown->get<std::string>();
      for (const auto& f : faults()) {
        std::smatch m;
        EXPECT_FALSE(std::regex_search(text, m, f.pattern)) << lang << " " << view << ": " << f.name << " \"" << m.str() << "\" in\n" << text;
      }
      if (lang == "ta") {
        const auto runs = english_runs(text);
        EXPECT_TRUE(runs.empty()) << view << ": English left in Tamil: " << runs.front();
      }
      s.screenshot("walk-" + lang + "-" + view + ".png");
    }
  }

  // A booking shorter than the length field's step: the editor's own check answers, in the
  // operator's language, not the browser engine's English bubble that keeps the form from submitting.
  go("settings");
  s.set(".view select.select", "ms");
  ASSERT_TRUE(s.wait_for("document.documentElement.lang === 'ms'"));
  go("calendar");
  s.click("[data-new=\"booking\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('.editor input[name=\"dur\"]')"));
  s.set(".editor input[name=\"service\"]", "");
  s.set(".editor input[name=\"dur\"]", "2");
  s.click(".editor button[type=\"submit\"]");
  // "Name the service." in Malay.
  EXPECT_TRUE(s.wait_for("document.querySelector('.editor').innerText.includes('Namakan perkhidmatan.')")) << test::page_text(s);

  go("settings");
  s.set(".view select.select", "en");
}
