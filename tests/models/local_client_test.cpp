// The chat client against the real llama-server with the tiny chat model,
// started in this process the way the program starts it (port 49325).
#include "models/local_client.h"

#include <gtest/gtest.h>

#include "models/chat_server_fixture.h"
#include "models/kitchen.h"
#include "models/local_server.h"

using namespace korvane;
using korvane::test::RealChatServer;

namespace {

const std::vector<ChatMessage> kAsk = {{"system", "Answer yes or no."}, {"user", "Is the sky blue?"}};
const std::string kYesNo = R"(root ::= "yes" | "no")";

}  // namespace

TEST_F(RealChatServer, OneShotAndStreamedGrammarAnswersAreOneOfTheWords) {
  for (float temperature : {0.0f, 1.0f}) {
    auto once = local_chat_once(kChatPort, kAsk, kYesNo, temperature, 8);
    ASSERT_TRUE(once) << app_error_text(once.error());
    EXPECT_TRUE(once->text == "yes" || once->text == "no") << once->text;
    EXPECT_GT(once->prompt_tokens, 0);
    EXPECT_GT(once->completion_tokens, 0);

    auto streamed = local_chat_stream(kChatPort, kAsk, kYesNo, temperature, 8, 60, true);
    ASSERT_TRUE(streamed) << app_error_text(streamed.error());
    EXPECT_TRUE(streamed->text == "yes" || streamed->text == "no") << streamed->text;
    EXPECT_EQ(streamed->prompt_tokens, 0);
  }
}

TEST_F(RealChatServer, TokenStreamNumbersItsPieces) {
  std::vector<TokenChunk> chunks;
  TokenSink sink([&](const TokenChunk& t) { chunks.push_back(t); });
  std::atomic<bool> paused{false};
  uint64_t before = chat_kitchen().last_used_ms.load();
  auto r = local_chat_stream_tokens(kChatPort, kAsk, 0.4f, 12, 60, sink, paused, "");
  ASSERT_TRUE(r) << app_error_text(r.error());
  ASSERT_FALSE(chunks.empty());
  std::string joined;
  for (uint32_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].seq, i);
    joined += chunks[i].text;
  }
  EXPECT_EQ(joined, r->text);
  EXPECT_FALSE(r->stopped);
  EXPECT_GE(chat_kitchen().last_used_ms.load(), before) << "each request stamps the chat kitchen's last use";
}

TEST_F(RealChatServer, APromptOverTheContextIsPromptTooLarge) {
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "yes no ";
  auto r = local_chat_once(kChatPort, {{"user", big}}, std::nullopt, 0.4f, 8);
  ASSERT_FALSE(r);
  EXPECT_TRUE(app_error_text(r.error()).starts_with("local-model: PROMPT_TOO_LARGE: local server 400: "))
      << app_error_text(r.error());
  auto s = local_chat_stream(kChatPort, {{"user", big}}, std::nullopt, 0.4f, 8, 60, false);
  ASSERT_FALSE(s);
  EXPECT_TRUE(app_error_text(s.error()).starts_with("local-model: PROMPT_TOO_LARGE: local server 400: "));
}
