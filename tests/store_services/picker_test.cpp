// The destination chooser under a real X display: the title it shows, a
// cancelled and a made choice, each answered from the chooser's response
// while the command's thread waits; and no display at all.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/main_queue.h"
#include "platform/file_dialogs.h"
#include "store/offsite.h"
#include "support/invoke.h"
#include <gtest/gtest.h>

namespace korvane::test {
namespace {

class QueueApp : public AppHandle {
 public:
  explicit QueueApp(MainQueue& q) : q_(q) {}
  void emit(const std::string&, const Json&) override {}
  void channel_send(uint64_t, const Json&) override {}
  void post_main(std::function<void()> fn) override { q_.post(std::move(fn)); }
  void exit(int) override {}

 private:
  MainQueue& q_;
};

struct Picked {
  std::optional<std::string> title_seen;
  Result<std::optional<std::string>> reply = std::optional<std::string>{};
};

// Runs the command on a worker while this thread runs the main loop, and
// answers the chooser as soon as it shows.
Picked pick(const std::optional<std::string>& title, const std::optional<std::string>& answer) {
  MainQueue q;
  QueueApp app(q);
  Picked p;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    p.reply = pick_backup_destination(app, title);
    done = true;
  });
  bool answered = false;
  for (int i = 0; i < 20000 && !done; ++i) {
    q.drain();
    chooser_loop_turn_for_tests();
    if (!answered) {
      if (auto t = chooser_open_title_for_tests()) {
        p.title_seen = t;
        answered = chooser_answer_for_tests(answer);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  worker.join();
  return p;
}

TEST(DestinationChooser, TitlesAndAnswers) {
  if (!getenv("DISPLAY") || !chooser_toolkit_init_for_tests()) GTEST_SKIP() << "no X display";
  TempDataHome t;
  const std::string long_title(90, 'T');
  struct Case {
    const char* name;
    std::optional<std::string> title;
    std::optional<std::string> answer;
    std::string shown;
  };
  const Case cases[] = {
      {"no title", std::nullopt, std::nullopt, "Choose where to keep a second copy"},
      {"empty title", "", std::nullopt, "Choose where to keep a second copy"},
      {"blank title", " \t ", std::nullopt, "Choose where to keep a second copy"},
      {"title cut to 80", long_title, std::nullopt, std::string(80, 'T')},
      {"a folder chosen", "  Where?  ", t.path().string(), "Where?"},
  };
  for (const auto& c : cases) {
    auto p = pick(c.title, c.answer);
    EXPECT_EQ(p.title_seen, c.shown) << c.name;
    ASSERT_TRUE(p.reply) << c.name << ": " << app_error_text(p.reply.error());
    EXPECT_EQ(*p.reply, c.answer) << c.name;
  }
}

}  // namespace
}  // namespace korvane::test
