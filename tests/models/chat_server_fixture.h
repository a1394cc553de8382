// The real llama-server with the tiny chat model, started once per test
// process the way the program starts it (port 49325, a private data folder).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "models/kitchen.h"
#include "models/local_server.h"
#include "models/loopback_util.h"
#include "models/proc_util.h"
#include "support/invoke.h"

namespace korvane::test {

inline std::filesystem::path tiny_chat_model() {
  return std::filesystem::path(KORVANE_BUILD_DIR) / "test-models" / "tiny-chat.gguf";
}

// A tiny chat model (file, beside the plain one) in the models folder of the data home, named as a variant of the default.
inline void install_tiny_chat_model(const std::filesystem::path& home, std::error_code& ec, const char* file = "tiny-chat.gguf") {
  std::filesystem::path models = home / "Korvane AI" / "models";
  std::filesystem::create_directories(models, ec);
  if (!ec) std::filesystem::copy_file(tiny_chat_model().parent_path() / file, models / "gemma-4-E2B-tiny.gguf", ec);
}

inline constexpr const char* kChatPortBusy = "port 49325 is in use by another process; these tests need it free";
// A server of an earlier test may still be ending.
inline bool chat_port_freed() {
  return within(std::chrono::seconds(3), [] { return port_free(kChatPort); });
}

class RealChatServer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDataHome();
    setenv("XDG_DATA_HOME", home_->path().c_str(), 1);
    std::error_code ec;
    install_tiny_chat_model(home_->path(), ec);
    if (!chat_port_freed()) {
      setup_error_ = kChatPortBusy;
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
