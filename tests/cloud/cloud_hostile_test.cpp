// Answers meant to hurt the program, through korvane-invoke as the window
// calls the commands: a document nested 100,000 deep, a 200 MiB answer
// (with and without a declared length) and a refusal whose body drips. Each
// reader answers with a clear error, the process ends on its own (exit 1 is
// a command's refusal; a crash would be 128 and up), and its peak memory
// stays far below what holding the answer would take.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud/provider_stand_in.h"
#include "common/json.h"
#include "support/invoke.h"
#include "support/stub_http.h"

using namespace korvane;
using namespace korvane::test;

namespace {

const std::string kKey = "sk-hostile-9917";
// A 200 MiB answer held once would pass this; held several times, far more.
constexpr long kPeakLimitKb = 160 * 1024;

bool in_test_session() { return std::getenv("KORVANE_TEST_ENV") != nullptr; }

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_test_session()) GTEST_SKIP() << "needs scripts/test-env.sh (a D-Bus session with gnome-keyring)";
    setenv("KORVANE_TEST_ANTHROPIC_BASE", stand_in.base().c_str(), 1);
    setenv("KORVANE_TEST_OPENAI_BASE", stand_in.base().c_str(), 1);
    for (const char* p : {"anthropic", "openai"}) {
      ASSERT_EQ(run("cloud_save_key", std::string("{\"provider\":\"") + p + "\",\"key\":\"" + kKey + "\"}"), "null");
    }
  }
  void TearDown() override {
    for (const char* p : {"anthropic", "openai"}) run("cloud_delete_key", std::string("{\"provider\":\"") + p + "\"}");
  }
  std::string run(const std::string& name, const std::string& args) {
    last = invoke(home.path(), name, args);
    return trimmed(last.out);
  }

  ProviderStandIn stand_in{kKey};
  TempDataHome home;
  InvokeResult last;
};

const std::string kComplete =
    R"({"provider":"openai","model":"m-1","redactedPayload":{"messages":[{"role":"user","content":"hi"}]}})";
const std::string kCompleteAnthropic =
    R"({"provider":"anthropic","model":"m-1","redactedPayload":{"messages":[{"role":"user","content":"hi"}]}})";

}  // namespace

TEST_F(Hostile, CloudReadersRefuseDeepAndHugeAnswers) {
  using M = ProviderStandIn::Mode;
  struct Case {
    const char* name;
    M mode;
    std::string command, args, want;
  };
  const Case cases[] = {
      {"deep completion", M::Deep, "cloud_complete", kComplete,
       "cloud-model: cloud completion failed: openai answered JSON nested deeper than 512 levels. Fail closed (body "
       "not echoed)"},
      {"deep model page", M::Deep, "cloud_models_list", R"({"provider":"anthropic"})",
       "cloud-model: models-list probe failed: anthropic answered JSON nested deeper than 512 levels. Fail closed "
       "(body not echoed)"},
      {"huge completion", M::Huge, "cloud_complete", kCompleteAnthropic,
       "cloud-model: cloud completion read body failed: the answer is larger than 8 MiB (reading stopped there)"},
      {"huge completion, length not declared", M::HugeUndeclared, "cloud_complete", kComplete,
       "cloud-model: cloud completion read body failed: the answer is larger than 8 MiB (reading stopped there)"},
      {"huge model page", M::Huge, "cloud_models_list", R"({"provider":"openai"})",
       "cloud-model: models-list read body failed: the answer is larger than 4 MiB (reading stopped there)"},
      {"huge model page, length not declared", M::HugeUndeclared, "cloud_models_list", R"({"provider":"anthropic"})",
       "cloud-model: models-list read body failed: the answer is larger than 4 MiB (reading stopped there)"},
      // The status decides: a refusal is never read, so its dripping body cannot become a time-out.
      {"dripping 401", M::DrippingRefusal, "cloud_complete", kComplete,
       "cloud-model: cloud completion refused: the openai key was rejected (401, invalid or revoked); the key itself "
       "is never echoed. Re-enter it on the settings surface"},
      {"dripping 401 on a listing", M::DrippingRefusal, "cloud_models_list", R"({"provider":"anthropic"})",
       "cloud-model: models-list probe refused: the anthropic key was rejected (401, invalid or revoked); the key "
       "itself is never echoed. Re-enter it on the settings surface"},
  };
  for (const auto& c : cases) {
    stand_in.set(c.mode);
    EXPECT_EQ(run(c.command, c.args), c.want) << c.name;
    EXPECT_EQ(last.exit_code, 1) << c.name << ": " << last.err;
    EXPECT_LT(last.max_rss_kb, kPeakLimitKb) << c.name;
    EXPECT_EQ(last.err.find(kBodyMarker), std::string::npos) << c.name;
  }
}

TEST_F(Hostile, McpCallCapsItsAnswerAndCarriesADeepOneAsText) {
  const std::string deep = R"({"error":{"code":-32001,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  StubResponse huge = StubResponse::json(200, "");
  huge.chunk = std::string(64 << 10, 'x');
  huge.repeat = 200 * 16;
  StubHttpServer server([&](const StubRequest& r) {
    if (r.path() == "/deep") return StubResponse::json(200, deep);
    return huge;
  });
  auto args = [&](const std::string& path) {
    return R"({"url":")" + server.base() + path + R"(","body":"{}","headers":{},"serverId":null})";
  };
  // The transport hands the deep text on whole; the page's reader refuses it.
  auto out = json_parse(run("mcp_call", args("/deep")));
  ASSERT_TRUE(out && out->is_object()) << last.out.substr(0, 200) << last.err;
  EXPECT_EQ((*out)["status"], 200);
  EXPECT_EQ((*out)["text"].get<std::string>().size(), deep.size());
  EXPECT_EQ(last.exit_code, 0);

  EXPECT_EQ(run("mcp_call", args("/huge")),
            "mcp: mcp_call read body failed: the answer is larger than 16 MiB (reading stopped there)");
  EXPECT_EQ(last.exit_code, 1) << last.err;
  EXPECT_LT(last.max_rss_kb, kPeakLimitKb);
}
