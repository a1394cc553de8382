// The stored page script and the app table.
#include <gtest/gtest.h>

#include "common/utf8.h"
#include "webchat/app_table.h"
#include "webchat/page_script.h"
#include "webchat/page_script_blob.h"

namespace korvane {
namespace {

// The snippets must tile the stored text: each begins where the one before ended, and the last
// ends at the text's end. An edit that shifts one offset therefore shows up as a gap or an
// overlap.
TEST(PageScript, SnippetsCoverTheTextInOrder) {
  const std::string& text = web_script_text();
  ASSERT_TRUE(utf8_valid(text));
  ASSERT_EQ(kPageSnippetCount, 20u);
  size_t at = 0;
  for (size_t i = 0; i < kPageSnippetCount; i++) {
    EXPECT_EQ(kPageSnippets[i].begin, at) << i;
    // A boundary inside a multi-byte character would leave a snippet that is not valid UTF-8, even
    // though the text as a whole is.
    EXPECT_TRUE(utf8_valid(web_script_snippet(static_cast<int>(i)))) << i;
    EXPECT_FALSE(web_script_snippet(static_cast<int>(i)).empty()) << i;
    at = kPageSnippets[i].end;
  }
  EXPECT_EQ(at, text.size());
  // Ties one named index to its content, which the offset checks cannot do: they would still pass
  // if the names pointed at the wrong snippets.
  EXPECT_EQ(web_script_snippet(kChatsResult), "(window.__ka_chats || '')");
}

TEST(PageScript, PlaceholdersFilledOnce) {
  // A wanted text that itself looks like a placeholder stays a JSON literal.
  std::string e = web_script_expression(kComposerHasText, "__SELS__ \"quoted\"\n");
  EXPECT_EQ(e.find("var sels=__SELS__"), std::string::npos);
  EXPECT_NE(e.find(web_composer_selectors_json()), std::string::npos);
  // The wanted text arrives quoted and escaped, and its "__SELS__" is still there. Filling
  // placeholders again over text already inserted would have replaced it.
  EXPECT_NE(e.find(R"("__SELS__ \"quoted\"\n")"), std::string::npos);
  EXPECT_EQ(web_composer_selectors_json().find(", "), std::string::npos);
  // These snippets share the chat finder, whose placeholder name must not be left in the finished
  // expression.
  for (int n : {kLoadEarlier, kOpenChat, kStoreRead}) {
    std::string s = web_script_expression(n);
    EXPECT_EQ(s.find("STORE_CHAT_FINDER"), std::string::npos) << n;
  }
  // Every snippet that names a chat names it by the one rule.
  for (int n : {kLoadEarlier, kOpenChat, kStoreRead, kActiveChat, kOpenChatByKey, kWhatsappChats}) {
    std::string s = web_script_expression(n);
    EXPECT_EQ(s.find("CHAT_NAME_RULE"), std::string::npos) << n;
    EXPECT_NE(s.find(web_script_snippet(kChatNameRule)), std::string::npos) << n;
  }
}

// Lookup is by exact name, so neither other capitals nor a leading space finds a row. A known app
// may lack a list reader or a login code reader, and callers have to check for each.
TEST(AppTable, Rows) {
  struct Case {
    const char* app;
    bool known;
    bool reader;
    bool qr;
    const char* path_end;
  } cases[] = {
      {"whatsapp", true, true, true, ".com/"},
      {"telegram", true, true, false, "/a/"},
      {"messenger", true, false, false, ".com"},
      {"instagram", true, false, false, "/direct/inbox/"},
      {"WhatsApp", false, false, false, ""},
      {" whatsapp", false, false, false, ""},
  };
  for (const auto& c : cases) {
    auto p = web_app_profile(c.app);
    ASSERT_EQ(p.has_value(), c.known) << c.app;
    if (!p) {
      EXPECT_EQ(app_error_text(p.error()), std::string("web: unknown web app: ") + c.app);
      continue;
    }
    EXPECT_EQ(p->chat_list_reader.has_value(), c.reader) << c.app;
    EXPECT_EQ(p->login_qr_reader.has_value(), c.qr) << c.app;
    EXPECT_TRUE(p->start_page.ends_with(c.path_end)) << p->start_page;
  }
}

// The setting replaces the scheme, host and port and keeps the page's own path; a trailing slash
// on the setting does not double up. Only loopback hosts pass, and the host is judged as a whole,
// so a longer name that merely begins like a loopback address is refused.
TEST(AppTable, StartHostSetting) {
  struct Case {
    const char* origin;
    // No value means the setting is refused.
    std::optional<std::string> page;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/a/"},
      {"http://localhost:9", "http://localhost:9/a/"},
      {"http://[::1]:9/", "http://[::1]:9/a/"},
      {"https://127.3.2.1", "https://127.3.2.1/a/"},
      // A backup may not send the signed-in profile to another host.
      {"https://web.example.org/", std::nullopt},
      {"http://127.0.0.1.example.org:80", std::nullopt},
      {"http://169.254.169.254", std::nullopt},
      {"http://192.168.1.5:8080", std::nullopt},
      {"http://[::1]x:9", std::nullopt},
      {"http://127.0.0.1:80x", std::nullopt},
      {"file:///etc", std::nullopt},
      {"http://evil@host", std::nullopt},
      {"http://host/path", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(web_start_page_on("https://web.telegram.org/a/", c.origin), c.page) << c.origin;
}

}  // namespace
}  // namespace korvane
