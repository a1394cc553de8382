// The strict readers of the page's answers: what reads, what fails, and the
// written forms the interface gets.
#include <gtest/gtest.h>

#include "webchat/page_records.h"

namespace korvane {
namespace {

struct ChatsCase {
  const char* name;
  const char* text;
  bool ok;
};

TEST(PageRecords, ChatListTexts) {
  const ChatsCase cases[] = {
      {"no-store alone", R"({"state":"no-store"})", true},
      {"telegram chat without optional keys", R"({"state":"ok","chats":[{"jid":"1","name":"A","t":5,"unread":0}]})",
       true},
      {"unknown keys skipped", R"({"state":"ok","extra":[1,{"x":null}],"chats":[]})", true},
      {"trailing whitespace", "{\"state\":\"ok\"} \t\r\n", true},
      {"negative unread", R"({"state":"ok","chats":[{"jid":"1","name":"A","t":5,"unread":-1}]})", false},
      {"fractional unread", R"({"state":"ok","chats":[{"jid":"1","name":"A","t":5,"unread":2.5}]})", false},
      {"fractional t", R"({"state":"ok","chats":[{"jid":"1","name":"A","t":1.5,"unread":0}]})", false},
      {"missing unread", R"({"state":"ok","chats":[{"jid":"1","name":"A","t":5}]})", false},
      {"unread above u32", R"({"state":"ok","chats":[{"jid":"1","name":"A","t":5,"unread":4294967296}]})", false},
      {"null preview", R"({"state":"ok","chats":[{"jid":"1","name":"A","t":5,"unread":0,"preview":null}]})", false},
      {"lone surrogate", R"({"state":"ok","chats":[{"jid":"1","name":"A\ud83d","t":5,"unread":0}]})", false},
      {"paired surrogates", R"({"state":"ok","chats":[{"jid":"1","name":"A\ud83d\ude00","t":5,"unread":0}]})", true},
      {"repeated state", R"({"state":"ok","state":"err"})", false},
      {"junk after object", R"({"state":"ok"}x)", false},
      {"not an object", R"(["ok"])", false},
      {"null chats", R"({"state":"ok","chats":null})", false},
      {"missing state", R"({"chats":[]})", false},
      {"pending text", "pending", false},
  };
  for (const auto& c : cases) {
    std::string err;
    auto r = read_data_chats_result(c.text, err);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << err;
  }
}

TEST(PageRecords, ChatDefaultsAndWrittenForm) {
  std::string err;
  auto r = read_data_chats_result(R"({"state":"ok","chats":[{"jid":"1","name":"A","t":-3,"unread":7}]})", err);
  ASSERT_TRUE(r) << err;
  ASSERT_EQ(r->chats.size(), 1u);
  EXPECT_EQ(json_dump(data_chat_json(r->chats[0])),
            R"({"jid":"1","name":"A","t":-3,"unread":7,"preview":"","avatar":"","is_self":false})");
}

struct VerdictCase {
  const char* name;
  const char* detail_key;
  const char* text;
  bool ok;
  const char* v;
  const char* detail;
};

TEST(PageRecords, Verdicts) {
  const VerdictCase cases[] = {
      {"composer ok without text", "text", R"({"v":"ok"})", true, "ok", ""},
      {"composer text only", "text", R"({"text":"hi"})", false, "", ""},
      {"v twice", nullptr, R"({"v":"ok-open","v":"nochat"})", false, "", ""},
      {"draft body", "body", R"({"v":"draft","body":"Hi there"})", true, "draft", "Hi there"},
      {"active opened", "opened", R"({"v":"active","opened":"Ann"})", true, "active", "Ann"},
      {"junk after", "body", R"({"v":"out","body":"x"} y)", false, "", ""},
      {"v not text", nullptr, R"({"v":1})", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string err;
    auto r = read_page_verdict(c.text, c.detail_key, err);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << err;
    if (r) {
      EXPECT_EQ(r->v, c.v) << c.name;
      EXPECT_EQ(r->detail, c.detail) << c.name;
    }
  }
}

TEST(PageRecords, StoreReadAndMessageForm) {
  std::string err;
  auto e = read_store_read(R"({"state":"err","err":"boom","msgs":[]})", err);
  ASSERT_TRUE(e) << err;
  EXPECT_EQ(e->state, "err");
  EXPECT_EQ(e->contact, "");
  EXPECT_TRUE(e->msgs.empty());
  auto ok = read_store_read(R"({"state":"ok","contact":"Ann","msgs":[{},{"id":"x","ts":5,"dir":"me","text":"Hi"}]})",
                            err);
  ASSERT_TRUE(ok) << err;
  ASSERT_EQ(ok->msgs.size(), 2u);
  EXPECT_EQ(json_dump(store_msg_json(ok->msgs[0])),
            R"({"dir":"","sender":"","time":"","text":"","thumb":"","id":"","ts":0})");
  EXPECT_FALSE(read_store_read(R"({"state":"ok","msgs":[{"ts":1.5}]})", err));
}

}  // namespace
}  // namespace korvane
