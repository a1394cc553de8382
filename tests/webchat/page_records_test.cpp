// The strict readers of the page's answers: what reads, what fails, and the
// written forms the interface gets.
#include <gtest/gtest.h>

#include "webchat/page_records.h"

namespace korvane {
namespace {

// One text and what its reading must give. The two counts are compared only when ok is true, so
// the failing rows carry zeros.
struct ChatsCase {
  const char* name;
  const char* text;
  bool ok;
  size_t chats;    // read
  size_t skipped;  // left out as unreadable
};

// One chat that cannot be read is left out; the list and its other chats
// still read. Only a list whose own frame is wrong fails as a whole.
TEST(PageRecords, ChatListTexts) {
  // The readable chat stands after the bad one, so a count of one chat proves that reading went on
  // past the failure.
  const char* good = R"({"jid":"2","name":"B","t":5,"unread":0})";
  auto with = [&](const std::string& bad) {
    return std::string(R"({"state":"ok","chats":[)") + bad + "," + good + "]}";
  };
  // These strings need names because the table keeps only their c_str() pointers, which must stay
  // valid until the loop has finished.
  const std::string negative = with(R"({"jid":"1","name":"A","t":5,"unread":-1})");
  const std::string fractional = with(R"({"jid":"1","name":"A","t":5,"unread":2.5})");
  const std::string fractional_t = with(R"({"jid":"1","name":"A","t":1.5,"unread":0})");
  const std::string no_unread = with(R"({"jid":"1","name":"A","t":5})");
  // 4294967296 is 2^32, one more than an unsigned 32-bit count can hold. The chat is left out
  // rather than its count wrapping to 0.
  const std::string big_unread = with(R"({"jid":"1","name":"A","t":5,"unread":4294967296})");
  const std::string null_preview = with(R"({"jid":"1","name":"A","t":5,"unread":0,"preview":null})");
  const std::string not_object = with(R"("chat")");
  // An unpaired surrogate in an id costs the chat its place, while one in a name is merely
  // removed. A cleaned id would no longer be the page's own id for that chat.
  const std::string lone_jid = with(R"({"jid":"1\udc00","name":"A","t":5,"unread":0})");
  // The rows separate two kinds of fault. A wrong value inside one chat raises the skipped count,
  // while a repeated or missing state, null chats or text after the closing brace refuses the
  // whole answer. Unknown keys and trailing whitespace are harmless, and chats may be absent.
  const ChatsCase cases[] = {
      {"no-store alone", R"({"state":"no-store"})", true, 0, 0},
      {"telegram chat without optional keys", R"({"state":"ok","chats":[{"jid":"1","name":"A","t":5,"unread":0}]})",
       true, 1, 0},
      {"unknown keys skipped", R"({"state":"ok","extra":[1,{"x":null}],"chats":[]})", true, 0, 0},
      {"trailing whitespace", "{\"state\":\"ok\"} \t\r\n", true, 0, 0},
      {"negative unread", negative.c_str(), true, 1, 1},
      {"fractional unread", fractional.c_str(), true, 1, 1},
      {"fractional t", fractional_t.c_str(), true, 1, 1},
      {"missing unread", no_unread.c_str(), true, 1, 1},
      {"unread above u32", big_unread.c_str(), true, 1, 1},
      {"null preview", null_preview.c_str(), true, 1, 1},
      {"chat that is not an object", not_object.c_str(), true, 1, 1},
      {"lone surrogate in an id", lone_jid.c_str(), true, 1, 1},
      {"lone surrogate in a name", R"({"state":"ok","chats":[{"jid":"1","name":"A\ud83d","t":5,"unread":0}]})", true,
       1, 0},
      {"paired surrogates", R"({"state":"ok","chats":[{"jid":"1","name":"A\ud83d\ude00","t":5,"unread":0}]})", true,
       1, 0},
      {"repeated state", R"({"state":"ok","state":"err"})", false, 0, 0},
      {"junk after object", R"({"state":"ok"}x)", false, 0, 0},
      {"not an object", R"(["ok"])", false, 0, 0},
      {"null chats", R"({"state":"ok","chats":null})", false, 0, 0},
      {"missing state", R"({"chats":[]})", false, 0, 0},
      {"pending text", "pending", false, 0, 0},
  };
  for (const auto& c : cases) {
    std::string err;
    auto r = read_data_chats_result(c.text, err);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << err;
    if (!r) continue;
    EXPECT_EQ(r->chats.size(), c.chats) << c.name;
    EXPECT_EQ(r->skipped, c.skipped) << c.name;
    // The first skip reason must be filled exactly when something was skipped, so a caller can log
    // it without guessing.
    EXPECT_EQ(r->first_skip.empty(), c.skipped == 0) << c.name;
  }
}

// Names and previews are cleaned of unpaired surrogate halves as the page
// cleans its previews; a real emoji stays.
TEST(PageRecords, ChatTextsCleanedOfLoneSurrogates) {
  // The input has a high half with nothing after it, a low half with nothing before it, and one
  // proper pair.
  std::string err;
  auto r = read_data_chats_result(
      R"({"state":"ok","chats":[{"jid":"1","name":"A\ud83d","t":5,"unread":0,"preview":"\ude00x"},)"
      R"({"jid":"2","name":"B\ud83d\ude00","t":5,"unread":0}]})",
      err);
  ASSERT_TRUE(r) << err;
  // Stops the test here on a wrong size, since the indexing below would otherwise read past the
  // end.
  ASSERT_EQ(r->chats.size(), 2u);
  EXPECT_EQ(r->chats[0].name, "A");
  EXPECT_EQ(r->chats[0].preview, "x");
  // The pair joins to one character: 0x10000 + (0xD83D - 0xD800) * 0x400 + (0xDE00 - 0xDC00) =
  // 0x1F600.
  EXPECT_EQ(r->chats[1].name, "B\U0001F600");
}

// Absent optional keys become empty texts and false, and the written form still lists them. A
// negative t is accepted, unlike a negative unread. The comparison is on the dumped text, so key
// order counts as well.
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
  // Names the member whose text is copied into detail; nullptr asks for none.
  const char* detail_key;
  const char* text;
  bool ok;
  const char* v;
  const char* detail;
};

// A verdict needs a text v exactly once. The detail may be missing and then reads as empty, as in
// the first row, but a detail without v is refused.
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

// A missing id reads as empty, yet an explicit null is refused: absent and null are different
// answers to this reader. The "noactive" verdict needs neither a name nor an id.
TEST(PageRecords, ActiveChat) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    const char* opened;
    const char* id;
  } cases[] = {
      {"name and id", R"({"v":"active","opened":"Ann","id":"1@c.us"})", true, "Ann", "1@c.us"},
      {"no id", R"({"v":"active","opened":"Ann"})", true, "Ann", ""},
      {"null id", R"({"v":"active","opened":"Ann","id":null})", false, "", ""},
      {"id twice", R"({"v":"active","id":"1","id":"2"})", false, "", ""},
      {"noactive", R"({"v":"noactive"})", true, "", ""},
  };
  for (const auto& c : cases) {
    std::string err;
    auto r = read_active_chat(c.text, err);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << err;
    // A refused text has no result to look into, so the field checks are skipped.
    if (!r) continue;
    EXPECT_EQ(r->detail, c.opened) << c.name;
    EXPECT_EQ(r->id, c.id) << c.name;
  }
}

TEST(PageRecords, StoreReadAndMessageForm) {
  std::string err;
  // A page that reports its own failure is still a well-formed answer, so the read succeeds and
  // the caller has to look at state. The missing contact reads as empty.
  auto e = read_store_read(R"({"state":"err","err":"boom","msgs":[]})", err);
  ASSERT_TRUE(e) << err;
  EXPECT_EQ(e->state, "err");
  EXPECT_EQ(e->contact, "");
  EXPECT_TRUE(e->msgs.empty());
  auto ok = read_store_read(R"({"state":"ok","contact":"Ann","msgs":[{},{"id":"x","ts":5,"dir":"me","text":"Hi"}]})",
                            err);
  ASSERT_TRUE(ok) << err;
  ASSERT_EQ(ok->msgs.size(), 2u);
  // An empty message object is accepted, with each text empty and ts zero.
  EXPECT_EQ(json_dump(store_msg_json(ok->msgs[0])),
            R"({"dir":"","sender":"","time":"","text":"","thumb":"","id":"","ts":0})");
  // A fractional ts fails the whole read. Messages are not skipped one by one as chats are in the
  // chat list.
  EXPECT_FALSE(read_store_read(R"({"state":"ok","msgs":[{"ts":1.5}]})", err));
}

}  // namespace
}  // namespace korvane
