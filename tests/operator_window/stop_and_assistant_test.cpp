// Stop and Resume, and the Assistant's answer across leaving the page: what
// the window says must be true at once, and a thread never reads question,
// question, answer.
#include <algorithm>
#include <string>

#include "kernel/helpers.h"
#include "operator_window.h"
#include "store/db.h"

using namespace korvane;
using test::fed_stream;
using test::OperatorWindow;
using test::text_of;
using namespace std::chrono_literals;

namespace {

// The stored turns of a thread as "role:text", oldest first.
std::vector<std::string> stored_turns(test::InProcessShell& s, const std::string& thread) {
  std::vector<std::string> out;
  auto r = s.call("db_list_assistant_turns", Json{{"threadId", thread}, {"limit", 500}});
  for (const auto& t : r["value"]) out.push_back(t["role"].get<std::string>() + ":" + t["text"].get<std::string>());
  return out;
}

std::string open_thread(test::InProcessShell& s) {
  auto j = json_parse(s.eval("return localStorage.getItem('kh-assistant-thread') ?? ''"));
  return j && j->is_string() ? j->get<std::string>() : std::string();
}

}  // namespace

TEST_F(OperatorWindow, TheHotkeyHaltedLineGoesOnResume) {
  test::InProcessShell& s = *this->s;
  go("today");
  // The STOP hotkey's press, as the core handles it.
  kill_switch_hotkey_stop(*s.rt->app, *s.rt->states.get<KillSwitchState>(), *s.rt->states.get<DbState>());
  ASSERT_TRUE(s.wait_for("document.querySelector('.topbar .status-line')?.innerText.includes('everything is halted')"))
      << text_of(s, ".topbar");
  ASSERT_TRUE(s.wait_for("document.querySelector('.stop-btn.resume')"));
  s.screenshot("operator-window-halted.png");

  s.click(".stop-btn.resume");
  ASSERT_TRUE(s.wait_for("document.querySelector('.topbar .lamp')?.innerText.includes('Running')")) << text_of(s, ".topbar");
  EXPECT_TRUE(s.wait_for("!document.querySelector('.topbar')?.innerText.includes('halted')")) << text_of(s, ".topbar");
  // On every view, not only the one where Resume was pressed.
  go("console");
  EXPECT_EQ(text_of(s, ".topbar").find("halted"), std::string::npos) << text_of(s, ".topbar");
  s.screenshot("operator-window-resumed.png");
}

TEST_F(OperatorWindow, AnAnswerStaysWithItsQuestionAcrossLeavingThePage) {
  test::InProcessShell& s = *this->s;
  const std::string answering = "document.querySelector('[data-answering]')";
  const std::string cancel = "document.querySelector('[data-act=\"cancel-ask\"]')";
  go("assistant");
  ASSERT_TRUE(s.wait_for("document.querySelector('.pane-foot textarea')"));
  s.eval("[...document.querySelectorAll('.pane-list button')].find(b => b.innerText.includes('New conversation')).click(); return true");

  // The first question: its answer starts to come.
  s.set(".pane-foot textarea", "What time do we open on Sunday?");
  ASSERT_TRUE(s.wait_for("!document.querySelector('.pane-foot button[type=\"submit\"]').disabled"));
  s.click(".pane-foot button[type=\"submit\"]");
  ASSERT_TRUE(test::pump_until([] { return fed_stream().streams() == 1; }, 60s)) << text_of(s, ".view");
  fed_stream().feed("We open ");
  ASSERT_TRUE(s.wait_for(answering + "?.innerText.includes('We open')")) << text_of(s, ".view");
  const std::string thread = open_thread(s);
  ASSERT_FALSE(thread.empty());

  // Away while it streams, and back: the answer so far and its Cancel are there.
  go("today");
  fed_stream().feed("at ten.");
  go("assistant");
  EXPECT_TRUE(s.wait_for(answering + "?.innerText.includes('We open at ten.')")) << text_of(s, ".view");
  EXPECT_TRUE(s.wait_for(cancel)) << "Cancel is gone after returning";
  s.screenshot("operator-window-answer-on-return.png");

  // A second question before the answer is stored goes nowhere; its text stays in the box.
  s.set(".pane-foot textarea", "And on Monday?");
  s.eval("document.querySelector('.pane-foot').requestSubmit(); return true");
  EXPECT_EQ(stored_turns(s, thread), std::vector<std::string>{"user:What time do we open on Sunday?"});
  EXPECT_EQ(fed_stream().streams(), 1u);

  // The answer ends and is stored; then the second question goes, after it.
  fed_stream().finish();
  ASSERT_TRUE(s.wait_for("!" + answering + " && !" + cancel)) << text_of(s, ".view");
  ASSERT_TRUE(s.wait_for("document.querySelector('.pane-foot textarea').value === 'And on Monday?'"));
  s.click(".pane-foot button[type=\"submit\"]");
  ASSERT_TRUE(test::pump_until([] { return fed_stream().streams() == 2; }, 60s)) << text_of(s, ".view");
  fed_stream().feed("Nine to six.");
  fed_stream().finish();
  ASSERT_TRUE(s.wait_for("!" + cancel));
  EXPECT_EQ(stored_turns(s, thread), (std::vector<std::string>{"user:What time do we open on Sunday?", "assistant:We open at ten.",
                                                               "user:And on Monday?", "assistant:Nine to six."}));
  // The second prompt read the thread in that order.
  {
    std::lock_guard lk(fed_stream().mu);
    std::vector<std::string> roles;
    for (const auto& m : fed_stream().asked[1]) roles.push_back(m.role);
    EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "user"}));
  }
  EXPECT_TRUE(s.wait_for("[...document.querySelectorAll('.bubble')].map(b => b.innerText).join('|') === "
                         "'What time do we open on Sunday?|We open at ten.|And on Monday?|Nine to six.'"))
      << text_of(s, ".pane-scroll");

  // Asked while halted: nothing is stored, the reason shows and stays on return, and goes on Resume.
  s.click(".stop-btn");
  ASSERT_TRUE(s.wait_for("document.querySelector('.stop-btn.resume')"));
  s.set(".pane-foot textarea", "Is anyone in today?");
  s.click(".pane-foot button[type=\"submit\"]");
  ASSERT_TRUE(s.wait_for("document.querySelector('[data-ask-notice=\"halted\"]')")) << text_of(s, ".view");
  go("today");
  go("assistant");
  EXPECT_TRUE(s.wait_for("document.querySelector('[data-ask-notice=\"halted\"]')")) << text_of(s, ".view");
  EXPECT_EQ(stored_turns(s, thread).size(), 4u);
  EXPECT_TRUE(s.wait_for("document.querySelector('.pane-foot textarea').value === 'Is anyone in today?'"));
  s.click(".stop-btn.resume");
  EXPECT_TRUE(s.wait_for("!document.querySelector('[data-ask-notice]')")) << text_of(s, ".view");
  EXPECT_EQ(fed_stream().streams(), 2u);
}

// An answer the local model ended early is stored as cut: the thread says so
// under it whenever it is shown (also read back from the store after leaving
// the page), and the next question's prompt does not carry it as an answer.
TEST_F(OperatorWindow, ACutAnswerIsShownCutAndNotSentAgain) {
  test::InProcessShell& s = *this->s;
  const std::string cut_mark = "document.querySelector('[data-turn-cut]')";
  go("assistant");
  ASSERT_TRUE(s.wait_for("document.querySelector('.pane-foot textarea')"));
  s.eval("[...document.querySelectorAll('.pane-list button')].find(b => b.innerText.includes('New conversation')).click(); return true");
  const size_t before = fed_stream().streams();
  s.set(".pane-foot textarea", "How much is the blue vase?");
  ASSERT_TRUE(s.wait_for("!document.querySelector('.pane-foot button[type=\"submit\"]').disabled"));
  s.click(".pane-foot button[type=\"submit\"]");
  ASSERT_TRUE(test::pump_until([&] { return fed_stream().streams() == before + 1; }, 60s)) << text_of(s, ".view");
  fed_stream().feed("The blue vase costs");
  fed_stream().cut();
  ASSERT_TRUE(s.wait_for(cut_mark)) << text_of(s, ".view");
  const std::string thread = open_thread(s);
  EXPECT_EQ(stored_turns(s, thread), (std::vector<std::string>{"user:How much is the blue vase?", "assistant:The blue vase costs"}));

  go("today");
  go("assistant");
  EXPECT_TRUE(s.wait_for(cut_mark + "?.previousElementSibling?.previousElementSibling?.innerText === 'The blue vase costs'"))
      << text_of(s, ".pane-scroll");
  s.screenshot("operator-window-cut-answer.png");

  s.set(".pane-foot textarea", "And the red one?");
  ASSERT_TRUE(s.wait_for("!document.querySelector('.pane-foot button[type=\"submit\"]').disabled"));
  s.click(".pane-foot button[type=\"submit\"]");
  ASSERT_TRUE(test::pump_until([&] { return fed_stream().streams() == before + 2; }, 60s)) << text_of(s, ".view");
  fed_stream().feed("Twelve euros.");
  fed_stream().finish();
  {
    std::lock_guard lk(fed_stream().mu);
    std::vector<std::string> sent;
    for (const auto& m : fed_stream().asked.back()) sent.push_back(m.role + ":" + (m.role == "system" ? "" : m.content));
    EXPECT_EQ(sent, (std::vector<std::string>{"system:", "user:And the red one?"}));
  }
  ASSERT_TRUE(s.wait_for("!document.querySelector('[data-answering]')"));
  EXPECT_TRUE(s.wait_for("document.querySelectorAll('[data-turn-cut]').length === 1")) << text_of(s, ".pane-scroll");
}
