// The real llama-server with the tiny chat model, started once per test
// process the way the program starts it (port 49325, a private data folder).
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "models/kitchen.h"
#include "models/local_server.h"
#include "models/loopback_util.h"
#include "models/proc_util.h"
#include "support/invoke.h"

namespace korvane::test {

class RealChatServer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDataHome();
    setenv("XDG_DATA_HOME", home_->path().c_str(), 1);
    std::filesystem::path model = std::filesystem::path(KORVANE_BUILD_DIR) / "test-models" / "tiny-chat.gguf";
    std::filesystem::create_directories(home_->path() / "Korvane AI" / "models");
    std::error_code ec;
    std::filesystem::copy_file(model, home_->path() / "Korvane AI" / "models" / "gemma-4-E2B-tiny.gguf", ec);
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

}  // namespace korvane::test
