// The local chat commands, the classification tasks and the grammar canary
// against the real llama-server with the tiny chat model.
#include <gtest/gtest.h>

#include <thread>

#include "models/chat_server_fixture.h"
#include "models/local_chat.h"
#include "models/smart_regex.h"

using namespace korvane;
using korvane::test::RealChatServer;
using namespace std::chrono_literals;

namespace {

// Runs the chat commands in this process against the one llama-server that the fixture starts for
// the suite. The checks are on the form of an answer, not its sense, so a tiny model is enough for
// them. Stopping a stream needs a call in flight, so a helper runs the call on a worker thread
// while the test thread waits for the first pieces and then pulls the stop. Each test makes its
// own pause flag, so a panic stop in one does not reach the next.
const std::vector<ChatMessage> kHi = {{"user", "hello"}};

// Streams a completion on a worker; `stop` runs once three pieces have arrived.
LocalCompletion stream_then(std::atomic<bool>& paused, const std::string& cancel_id, std::vector<TokenChunk>& got,
                            const std::function<void()>& stop) {
  // Guards got and result: the worker writes both while this thread reads them in its wait.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<LocalCompletion>> result;
  std::thread worker([&] {
    auto r = local_chat_completion_stream(paused, kHi, cancel_id, [&](const TokenChunk& t) {
      std::lock_guard lk(mu);
      got.push_back(t);
      cv.notify_all();
    });
    std::lock_guard lk(mu);
    result = std::move(r);
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    // The second condition covers a call that ends before its third piece, by an error or a short
    // answer; without it this wait would never return.
    cv.wait(lk, [&] { return got.size() >= 3 || result.has_value(); });
  }
  // The lock is released by now, so the worker can go on delivering pieces until the stop takes
  // hold. More than three may arrive, which is why the caller asks for at least three.
  stop();
  worker.join();
  EXPECT_TRUE(*result) << app_error_text(result->error());
  return **result;
}

}  // namespace

TEST_F(RealChatServer, CompletionWithAOneWordGrammar) {
  std::atomic<bool> paused{false};
  auto r = local_chat_completion(paused, {{"system", "Say something."}, {"user", "hi"}},
                                 R"(root ::= "alpha" | "beta" | "gamma")", std::nullopt);
  ASSERT_TRUE(r) << app_error_text(r.error());
  EXPECT_TRUE(r->text == "alpha" || r->text == "beta" || r->text == "gamma") << r->text;
  std::string big;
  // 6000 words are more than the server's context holds, so it refuses the prompt with a 400,
  // which the client reports as PROMPT_TOO_LARGE.
  for (int i = 0; i < 3000; ++i) big += "yes no ";
  auto over = local_chat_completion(paused, {{"user", big}}, std::nullopt, std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_TRUE(app_error_text(over.error()).starts_with("local-model: PROMPT_TOO_LARGE: local server 400: "))
      << app_error_text(over.error());
}

TEST_F(RealChatServer, CancelAndPanicStopEndAStream) {
  struct Case {
    const char* name;
    // The panic case has an empty id, so only the pause flag can end its stream.
    std::string cancel_id;
    bool by_panic;
  } cases[] = {{"cancel by id", "c-42", false}, {"panic stop", "", true}};
  for (const auto& c : cases) {
    std::atomic<bool> paused{false};
    std::vector<TokenChunk> got;
    auto r = stream_then(paused, c.cancel_id, got, [&] {
      if (c.by_panic) paused = true;
      else cancel_local_completion(c.cancel_id);
    });
    EXPECT_TRUE(r.stopped) << c.name;
    EXPECT_TRUE(r.truncated) << c.name;
    ASSERT_GE(got.size(), 3u) << c.name;
    std::string joined;
    for (uint32_t i = 0; i < got.size(); ++i) {
      // Pieces are numbered from 0 without a gap, and joined they must equal the returned text, so
      // no piece is lost around the stop.
      EXPECT_EQ(got[i].seq, i) << c.name;
      joined += got[i].text;
    }
    EXPECT_EQ(joined, r.text) << c.name;
  }
  // The ended stream took its id out of the cancel set: reusing it does not cancel.
  std::atomic<bool> paused{false};
  EXPECT_EQ(stream_stop_check(paused, "c-42"), StopCheck::GoOn);
}

TEST_F(RealChatServer, ClassificationTasksAndTheCanary) {
  std::atomic<bool> paused{false};
  LocalServerState state;
  // The call returns its finding and also leaves it behind as the verdict that is read back below.
  auto canary = grammar_canary();
  ASSERT_TRUE(canary) << app_error_text(canary.error());
  EXPECT_EQ(*canary, std::optional<bool>(true)) << "the grammar holds on this server";
  EXPECT_EQ(grammar_canary_verdict(), CanaryVerdict::Passed);

  auto classify = run_smart_regex(paused, state, SmartRegexTask::Classify, "Invoice 42 is overdue, please pay", false);
  ASSERT_TRUE(classify) << app_error_text(classify.error());
  EXPECT_TRUE(classify->raw == "routine" || classify->raw == "needs_reasoning" || classify->raw == "drop")
      << classify->raw;

  auto triage = run_smart_regex(paused, state, SmartRegexTask::TriageMessage, "Can I book a haircut tomorrow?", false);
  ASSERT_TRUE(triage) << app_error_text(triage.error());
  auto t = json_parse(triage->raw);
  ASSERT_TRUE(t && t->is_object()) << triage->raw;
  EXPECT_TRUE((*t)["disposition"] == "reply" || (*t)["disposition"] == "escalate" || (*t)["disposition"] == "ignore");
  EXPECT_TRUE((*t)["urgency"] == "now" || (*t)["urgency"] == "soon" || (*t)["urgency"] == "low");

  auto appt = run_smart_regex(paused, state, SmartRegexTask::ExtractCommitment, "See you tomorrow at 3pm", false);
  ASSERT_TRUE(appt) << app_error_text(appt.error());
  auto a = json_parse(appt->raw);
  // Only the type of has_appt is checked; which value the tiny model picks does not matter.
  ASSERT_TRUE(a && a->is_object() && (*a)["has_appt"].is_boolean()) << appt->raw;
}
