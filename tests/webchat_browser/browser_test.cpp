// The browser session, the chat list and the link state against the real
// browser and the loopback stand-in pages.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "webchat/browser_session.h"
#include "webchat/chat_list.h"
#include "webchat/hold_set.h"
#include "webchat/page_script.h"
#include "webchat_browser/web_env.h"

namespace korvane {
namespace {
namespace fs = std::filesystem;
using test::WebEnv;

// Used in failure messages, so a wrong chat count shows the chats that were read.
Json chats_json(const std::vector<DataChat>& v) {
  Json a = Json::array();
  for (const auto& c : v) a.push_back(data_chat_json(c));
  return a;
}

// Gives the process id of the app's current browser, or -1 when the slot has no session.
pid_t browser_pid(const std::string& app) {
  auto slot = web_session_slot(*WebEnv::get().st, app);
  // The session may be replaced by another thread, so it is read under the slot's own lock.
  std::lock_guard<std::mutex> lk(slot->mu);
  return slot->session ? slot->session->browser->pid() : -1;
}

TEST(CdpPipe, EvaluateOverThePipe) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable string and t
  // afterwards holds the real path.
  std::string t = (fs::temp_directory_path() / "korvane-cdp-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(t.data()));
  {
  CdpLaunch cfg;
  cfg.executable = web_find_executable("chromium").value().string();
  cfg.user_data_dir = t;
  // Takes the launch switches of the shared environment, so this browser starts under the same
  // conditions as the others.
  cfg.args = WebEnv::get().st->launch.extra_args;
  auto b = CdpBrowser::launch(cfg);
  ASSERT_TRUE(b) << b.error();
  auto page = CdpPage::open(*b, "about:blank");
  ASSERT_TRUE(page) << page.error();
  std::shared_ptr<CdpBrowser> browser = *b;
  // The value undefined comes back as JSON null, a promise is awaited and gives its resolved
  // value, and a thrown error becomes the failure text. The last row checks that a surrogate pair
  // crosses the pipe as one four-byte UTF-8 character.
  struct Case {
    const char* expr;
    bool ok;
    Json value;
    const char* error_part;
  } cases[] = {
      {"1+1", true, 2, ""},
      {"undefined", true, nullptr, ""},
      {"Promise.resolve('x')", true, "x", ""},
      {"(()=>{throw new Error('boom')})()", false, nullptr, "boom"},
      {"JSON.stringify({a:'\\ud83d\\ude00'})", true, "{\"a\":\"\xF0\x9F\x98\x80\"}", ""},
  };
  for (const auto& c : cases) {
    auto v = page->evaluate(c.expr);
    ASSERT_EQ(v.has_value(), c.ok) << c.expr << (v ? "" : v.error());
    if (v) {
      EXPECT_EQ(*v, c.value) << c.expr;
    } else {
      EXPECT_NE(v.error().find(c.error_part), std::string::npos) << v.error();
    }
  }
  // This promise never settles, so only the 300 ms limit can end the call.
  auto late = page->evaluate("new Promise(()=>{})", std::chrono::milliseconds(300));
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("timed out"), std::string::npos);
  EXPECT_EQ(page->evaluate("40+2").value(), 42);  // the same connection still answers
  EXPECT_TRUE(browser->alive());
  }  // the browser ends with its last reference
  // The profile directory goes after the inner block has closed, when the browser no longer writes
  // to it. The error code form keeps a failed clean-up from throwing.
  std::error_code ec;
  fs::remove_all(t, ec);
}

TEST(ChatList, FixtureChatsReadBack) {
  auto& env = WebEnv::get();
  env.set_fx("whatsapp", Json::object());
  // A sign-in check reads the list too, but leaves the pictures for the list.
  ASSERT_EQ(web_link_state(*env.st, env.db, "whatsapp").value()["state"], "linked");
  // The list is read after the sign-in check on purpose: had that check used up the pictures, the
  // avatar expected for the first chat would be empty.
  auto chats = web_data_chats(*env.st, env.db, "whatsapp");
  ASSERT_TRUE(chats) << app_error_text(chats.error());
  ASSERT_EQ(chats->size(), 4u) << json_dump(chats_json(*chats));
  const auto& c = *chats;
  EXPECT_EQ(c[0].jid, "111@c.us");
  EXPECT_EQ(c[0].name, "Ann");
  EXPECT_EQ(c[0].unread, 2u);
  EXPECT_EQ(c[0].t, 1700000500);
  EXPECT_EQ(c[0].preview, "See you at 5");
  // "/9j/" is how the first bytes of a JPEG look in base64. The avatar carries no data: prefix.
  EXPECT_EQ(c[0].avatar.rfind("/9j/", 0), 0u) << "a shrunk JPEG";
  // The limit is on the base64 text; 12000 characters hold at most 9000 bytes of picture.
  EXPECT_LE(c[0].avatar.size(), 12000u);
  EXPECT_EQ(c[1].name, "Anna");                    // direction marks stripped
  EXPECT_EQ(c[1].preview, std::string(79, 'a'));   // the cut emoji's half is gone
  EXPECT_EQ(c[1].avatar, "");                      // picture missing
  EXPECT_EQ(c[2].name, "Bob");                     // from the contact
  EXPECT_EQ(c[2].preview, "[voice 1:05]");
  EXPECT_EQ(c[2].avatar, "");                      // picture too large
  EXPECT_TRUE(c[3].is_self);
  EXPECT_FALSE(c[0].is_self);

  // A picture is handed over once; the next read of the same page leaves it out.
  auto again = web_data_chats(*env.st, env.db, "whatsapp");
  ASSERT_TRUE(again && again->size() == 4u);
  EXPECT_EQ((*again)[0].avatar, "");
}

// The damaged name belongs to the second chat. All four chats must still arrive, and that name
// must read as it does in the undamaged fixture.
TEST(ChatList, OneUnreadableNameDoesNotEmptyTheList) {
  auto& env = WebEnv::get();
  env.set_fx("whatsapp", Json{{"loneName", "222@c.us"}});
  auto chats = web_data_chats(*env.st, env.db, "whatsapp");
  ASSERT_TRUE(chats) << app_error_text(chats.error());
  ASSERT_EQ(chats->size(), 4u) << json_dump(chats_json(*chats));
  EXPECT_EQ((*chats)[1].name, "Anna");
}

// A page can answer any amount of data: a list past the reader's limit, and
// an answer past what the browser connection takes, are refused with their
// size, and the connection goes on answering.
TEST(ChatList, OversizedListsAreRefusedAndSaySo) {
  auto& env = WebEnv::get();
  struct Case {
    const char* name;
    int pad;
    // Only part of the message is compared, because the answer is a little longer than the
    // padding. The "900" matches the leading digits of a size just above 9,000,000.
    const char* text_part;
  } cases[] = {
      {"past the list limit", 9000000, "the page answered 900"},
      {"past the connection limit", 20000000, "the page answered more than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    // The two sizes lie on either side of the connection's 16,777,216 bytes. The smaller one gets
    // through the pipe and is refused by the list reader, the larger one is stopped before that.
    env.set_fx("whatsapp", Json{{"padList", c.pad}});
    auto chats = web_data_chats(*env.st, env.db, "whatsapp");
    ASSERT_FALSE(chats) << c.name;
    std::string text = app_error_text(chats.error());
    EXPECT_EQ(text.rfind("web: the chat list of 'whatsapp' is too large to read: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.text_part), std::string::npos) << text;
    // A refused answer must not leave the connection out of step, so a simple question has to get
    // its own answer next.
    EXPECT_EQ(env.page("whatsapp").evaluate("1+1").value(), 2) << c.name;
  }
}

// The list counts as settled after two more reads of the same length. A shorter read restarts that
// count but keeps the longer list: with 4, 2, 4, 4 the 2 is dropped, the next two reads match the
// kept four chats, and the fourth read ends it.
TEST(ChatList, SettlingRule) {
  auto& env = WebEnv::get();
  // Lowers the limit on reads so that the case which cannot settle stops after six.
  env.st->timings.list_reads = 6;
  Json five = Json::array();
  for (int i = 0; i < 5; i++)
    five.push_back(Json{{"jid", std::to_string(i) + "@c.us"}, {"name", "C" + std::to_string(i)}, {"t", 10 - i},
                        {"unread", 0}, {"msgs", Json::array()}});
  struct Case {
    const char* name;
    // The list length the page shows at each successive read.
    std::vector<int> seq;
    size_t answered;
    int reads;
  } cases[] = {
      {"three equal reads", {3, 3, 3}, 3, 3},
      {"grows then settles", {3, 4, 4, 4}, 4, 4},
      {"a shorter read is dropped and resets", {4, 2, 4, 4}, 4, 4},
      {"an empty list never settles", {0}, 0, 6},
  };
  for (const auto& c : cases) {
    env.set_fx("whatsapp", Json{{"chats", five}, {"listSeq", c.seq}});
    auto chats = web_data_chats(*env.st, env.db, "whatsapp");
    ASSERT_TRUE(chats) << c.name;
    EXPECT_EQ(chats->size(), c.answered) << c.name;
    // The page counts its own reads, which catches a reader that gets the right list but stops too
    // early or too late.
    EXPECT_EQ(env.page("whatsapp").evaluate("window.__fxReads()").value(), c.reads) << c.name;
  }
  // The environment is shared by the tests in this program, so the limit is put back for those
  // that follow.
  env.st->timings.list_reads = 30;
}

// Each entry point words its refusal differently, and an unknown name gets another text than a
// known app without a reader.
TEST(ChatList, GeneralEngineAndUnknownAppsTouchNoBrowser) {
  auto& env = WebEnv::get();
  struct Case {
    const char* app;
    const char* text;
  } cases[] = {
      {"messenger", "web: no data-layer list reader for 'messenger' (general engine, its list lane is deferred)"},
      {"instagram", "web: no data-layer list reader for 'instagram' (general engine, its list lane is deferred)"},
      {"WhatsApp", "web: unknown web app: WhatsApp"},
  };
  for (const auto& c : cases) {
    auto r = web_data_chats(*env.st, env.db, c.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(app_error_text(r.error()), c.text);
  }
  EXPECT_EQ(app_error_text(web_link_state(*env.st, env.db, "messenger").error()),
            "web: no data-layer reader to tell whether 'messenger' is linked (general engine, its lanes are deferred)");
  EXPECT_EQ(app_error_text(web_open(*env.st, env.db, "instagram").error()),
            "web: no data-layer reader to detect login for 'instagram' (general engine, its lanes are deferred)");
  // The refusal has to come before a session slot is made, so the map must hold no entry for
  // either app. Other threads may use the map, hence the lock.
  std::lock_guard<std::mutex> lk(env.st->sessions_mu);
  EXPECT_EQ(env.st->sessions.count("messenger"), 0u);
  EXPECT_EQ(env.st->sessions.count("instagram"), 0u);
}

// An empty list means different things in the two apps: "unknown" for whatsapp, where an account
// may be linked without showing chats, but "not-linked" for telegram. A reader that never finishes
// is also "unknown" and not an error. A missing login code leaves the state alone and gives an
// empty code.
TEST(LinkState, FixtureStates) {
  auto& env = WebEnv::get();
  struct Case {
    const char* name;
    const char* app;
    Json fx;
    const char* state;
    const char* code_prefix;  // nullptr: empty code
  } cases[] = {
      {"linked", "whatsapp", Json::object(), "linked", nullptr},
      {"unlinked with a canvas code", "whatsapp", Json{{"linked", false}}, "not-linked", "data:image/png;base64,"},
      {"unlinked with a picture code", "whatsapp", Json{{"linked", false}, {"qr", "img"}}, "not-linked",
       "data:image/gif;base64,"},
      {"unlinked without a code", "whatsapp", Json{{"linked", false}, {"qr", "none"}}, "not-linked", nullptr},
      {"linked without chats", "whatsapp", Json{{"chats", Json::array()}}, "unknown", nullptr},
      {"reader never finishes", "whatsapp", Json{{"neverFinish", true}}, "unknown", nullptr},
      {"telegram linked", "telegram", Json::object(), "linked", nullptr},
      {"telegram without chats", "telegram", Json{{"telegram", Json{{"noChats", true}}}}, "not-linked", nullptr},
  };
  for (const auto& c : cases) {
    env.set_fx(c.app, c.fx);
    auto r = web_link_state(*env.st, env.db, c.app);
    ASSERT_TRUE(r) << c.name << ": " << app_error_text(r.error());
    EXPECT_EQ((*r)["app"], c.app) << c.name;
    EXPECT_EQ((*r)["state"], c.state) << c.name;
    std::string code = (*r)["code"];
    if (c.code_prefix)
      EXPECT_EQ(code.rfind(c.code_prefix, 0), 0u) << c.name << ": " << code.substr(0, 40);
    else
      EXPECT_EQ(code, "") << c.name;
  }
  // An account that is not linked gives an empty chat list and not an error. Opening it answers
  // false, and after the fixture is signed in the same call answers true.
  env.set_fx("whatsapp", Json{{"linked", false}});
  EXPECT_EQ(web_data_chats(*env.st, env.db, "whatsapp").value().size(), 0u);
  EXPECT_EQ(web_open(*env.st, env.db, "whatsapp").value(), false);
  env.set_fx("whatsapp", Json::object());
  EXPECT_EQ(web_open(*env.st, env.db, "whatsapp").value(), true);
}

TEST(LinkState, OpenWaitsUntilCancelled) {
  auto& env = WebEnv::get();
  env.set_fx("whatsapp", Json{{"linked", false}});
  EXPECT_FALSE(web_open_cancel(*env.st, "whatsapp"));  // nothing waits
  auto passes = env.st->timings.open_passes;
  // With this many passes the wait will not run out by itself during the test, so its end can be
  // put down to the cancel.
  env.st->timings.open_passes = 100000;
  // Starts as a failure so that a thread which never stored its answer cannot pass for a cancelled
  // open.
  Result<bool> opened = fail(AppError::web("not run"));
  std::thread t([&] { opened = web_open(*env.st, env.db, "whatsapp"); });
  bool cancelled = false;
  // The cancel finds nothing until the other thread has begun to wait, so it is tried again every
  // 10 ms, for about five seconds at most.
  for (int i = 0; i < 500 && !cancelled; i++) {
    cancelled = web_open_cancel(*env.st, "whatsapp");
    if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The join comes before opened is read and before the timings are restored, since the other
  // thread uses both.
  t.join();
  env.st->timings.open_passes = passes;
  EXPECT_TRUE(cancelled);
  ASSERT_TRUE(opened) << app_error_text(opened.error());
  // A cancelled open is a normal answer of false, not an error.
  EXPECT_FALSE(*opened);
  // The wait must have taken itself off the list, or a later cancel would report success with
  // nobody waiting.
  EXPECT_FALSE(web_open_cancel(*env.st, "whatsapp"));
}

// Started by root without its sandbox switch, the browser closes its pipe at
// once; the text then says what to do.
TEST(Session, RootWithoutSandboxSaysRunAsANormalUser) {
  // Other accounts start the browser normally with these switches, so the expected failure would
  // not occur.
  if (geteuid() != 0) GTEST_SKIP() << "only the root account shows this";
  std::string t = (fs::temp_directory_path() / "korvane-root-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(t.data()));
  CdpLaunch cfg;
  cfg.executable = web_find_executable("chromium").value().string();
  cfg.user_data_dir = t;
  // The switches are written out here rather than taken from the environment, because the case
  // depends on the sandbox switch being absent.
  cfg.args = {"--headless=new", "--disable-gpu"};
  auto b = CdpBrowser::launch(cfg);
  ASSERT_FALSE(b);
  // The same switches go to the text builder, which turns the raw launch error into advice for the
  // user.
  EXPECT_EQ(web_launch_failure_text(b.error(), true, cfg.args).rfind("web chat needs Korvane run as a normal user", 0),
            0u)
      << b.error();
  std::error_code ec;
  fs::remove_all(t, ec);
}

// A call in progress must end when its browser dies, and the next request must start a new browser
// on the same profile without being told to.
TEST(Session, KilledBrowserFailsFastAndRelaunches) {
  auto& env = WebEnv::get();
  env.set_fx("whatsapp", Json::object());
  ASSERT_TRUE(web_link_state(*env.st, env.db, "whatsapp"));
  pid_t old = browser_pid("whatsapp");
  // Guards the kill below. With -1 for a missing session the negated value would be process 1, and
  // with 0 it would be the test's own process group.
  ASSERT_GT(old, 0);
  CdpPage page = env.page("whatsapp");
  std::expected<Json, std::string> pending;
  // The ten-minute limit is far longer than the test runs, so an early return can only come from
  // the lost browser.
  std::thread t([&] { pending = page.evaluate("new Promise(()=>{})", std::chrono::minutes(10)); });
  // Gives the call time to reach the browser, so that the kill hits a request already under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The minus sign sends the signal to the whole process group, which takes the browser's helper
  // processes along with its main one.
  ASSERT_EQ(kill(-old, SIGKILL), 0);
  t.join();
  ASSERT_FALSE(pending);
  // The error must name something other than a time-out, as proof that the closed connection
  // itself ended the wait.
  EXPECT_EQ(pending.error().find("timed out"), std::string::npos) << pending.error();
  auto r = web_link_state(*env.st, env.db, "whatsapp");
  ASSERT_TRUE(r) << app_error_text(r.error());
  EXPECT_EQ((*r)["state"], "linked");  // the same profile, so the same sign-in
  EXPECT_NE(browser_pid("whatsapp"), old);
}

// Each app has its own browser process and profile, so two checks can run side by side, and ending
// the processes of one profile must leave the other browser working.
TEST(Session, TwoAppsInParallelAndReapingKeepsTheOther) {
  auto& env = WebEnv::get();
  env.set_fx("whatsapp", Json::object());
  env.set_fx("telegram", Json::object());
  Result<Json> wa = fail(AppError::web("not run")), tg = fail(AppError::web("not run"));
  std::thread a([&] { wa = web_link_state(*env.st, env.db, "whatsapp"); });
  std::thread b([&] { tg = web_link_state(*env.st, env.db, "telegram"); });
  a.join();
  b.join();
  // Both results are checked after both joins, since each is written by its own thread.
  ASSERT_TRUE(wa && tg);
  EXPECT_EQ((*wa)["state"], "linked");
  EXPECT_EQ((*tg)["state"], "linked");
  EXPECT_NE(browser_pid("whatsapp"), browser_pid("telegram"));

  auto profile = web_profile_dir("whatsapp").value();
  auto exe = web_find_executable("chromium");
  // Shows that the process search finds the running browser; without this the reaping below might
  // have matched nothing.
  EXPECT_FALSE(web_profile_pids(profile, exe).empty());
  web_reap_stale(profile, exe);
  CdpPage wpage = env.page("whatsapp");
  // The end of the process is noticed with some delay, so this polls every 50 ms for up to about
  // ten seconds.
  for (int i = 0; i < 200 && wpage.browser->alive(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(wpage.browser->alive());
  EXPECT_EQ(env.page("telegram").evaluate("1+1").value(), 2);
}

// Whether the page was reloaded is read from a variable planted in it: a script variable lasts as
// long as the document and is gone after a navigation.
TEST(Recycle, NavigatesUnlessHeld) {
  auto& env = WebEnv::get();
  env.set_fx("whatsapp", Json::object());
  ASSERT_TRUE(web_link_state(*env.st, env.db, "whatsapp"));
  ASSERT_TRUE(env.page("whatsapp").evaluate("window.__mark = 1; true"));
  ASSERT_TRUE(compose_hold_set(*env.st, env.db, "whatsapp", "Ann"));
  EXPECT_EQ(web_recycle(*env.st, env.db, "whatsapp").value(), false);
  EXPECT_EQ(env.page("whatsapp").evaluate("window.__mark || 0").value(), 1);  // the typed draft's page stays
  ASSERT_TRUE(compose_hold_release(*env.st, env.db, "whatsapp", "Ann"));
  EXPECT_EQ(web_recycle(*env.st, env.db, "whatsapp").value(), true);
  // Stays null if the mark never disappears, so the final comparison with 0 fails instead of
  // passing on a default.
  Json mark;
  for (int i = 0; i < 100; i++) {
    auto v = env.page("whatsapp").evaluate("window.__mark || 0");
    // An evaluation can fail while the page is being replaced. Such a failure is passed over and
    // tried again, for about five seconds in all.
    if (v && *v == 0) {
      mark = *v;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(mark, 0);
}

}  // namespace
}  // namespace korvane
