// The chat client against the real llama-server with the tiny chat model,
// started in this process the way the program starts it (port 49325).
#include "models/local_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "models/kitchen.h"
#include "models/local_server.h"
#include "models/proc_util.h"
#include "support/invoke.h"

using namespace korvane;
using namespace korvane::test;
namespace fs = std::filesystem;

namespace {

bool port_free(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

class RealChatServer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDataHome();
    setenv("XDG_DATA_HOME", home_->path().c_str(), 1);
    fs::path model = fs::path(KORVANE_BUILD_DIR) / "test-models" / "tiny-chat.gguf";
    fs::create_directories(home_->path() / "Korvane AI" / "models");
    std::error_code ec;
    fs::copy_file(model, home_->path() / "Korvane AI" / "models" / "gemma-4-E2B-tiny.gguf", ec);
    if (!within(std::chrono::seconds(3), [] { return port_free(kChatPort); })) {
      setup_error_ = "port 49325 is in use by another process; these tests need it free";
      return;
    }
    LocalServerState state;
    auto out = local_server_auto_start(state);
    if (out.kind != AutoStartOutcome::Running) {
      setup_error_ = "the chat server did not start: " + out.text;
      return;
    }
    if (!within(std::chrono::seconds(60), [] { return health_probe(kChatPort) == HealthVerdict::Healthy; })) {
      setup_error_ = "the chat server never became healthy";
    }
  }
  static void TearDownTestSuite() {
    kitchen_stop(chat_kitchen());
    delete home_;
  }
  void SetUp() override { ASSERT_TRUE(setup_error_.empty()) << setup_error_; }

  static inline TempDataHome* home_ = nullptr;
  static inline std::string setup_error_;
};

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
