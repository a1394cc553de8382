// The real window under Xvfb: the embedded page, calls from the page to the
// core, refusal of foreign pages, and the second launch.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/runtime.h"
#include "app/startup.h"
#include "app/ui_assets.h"
#include "memory/tool_vectors.h"
#include "platform/single_instance.h"
#include "platform/window_shell.h"
#include "platform/x11_windows.h"
#include "support/invoke.h"
#include "support/shell_driver.h"
#include "support/window_icon.h"

using namespace korvane;
using test::InProcessShell;
using test::pump_until;
using namespace std::chrono_literals;

namespace {

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

std::string call_js(const std::string& cmd, const std::string& args) {
  return "return await window.webkit.messageHandlers.korvane.postMessage(JSON.stringify({cmd:'" + cmd +
         "',args:" + args + "}))";
}

// The program started with its own data and runtime folders. It ends with the
// test whatever happens, so it never holds the test runner's output open.
struct Launched {
  pid_t pid;
  Launched(const test::TempDataHome& home, const std::string& runtime) {
    pid = fork();
    if (pid == 0) {
      setenv("XDG_DATA_HOME", home.path().c_str(), 1);
      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      execl(KORVANE_BIN, KORVANE_BIN, nullptr);
      _exit(127);
    }
  }
  ~Launched() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

}  // namespace

TEST(Shell, PageCallsTheCoreAndForeignPagesCannot) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  InProcessShell s(/*with_store=*/true);
  ASSERT_TRUE(s.shell);
  ASSERT_TRUE(s.page_ready());
  EXPECT_EQ(s.shell->current_uri().rfind("korvane://app/", 0), 0u);

  // A value and a string rejection, each in the envelope the bridge reads.
  EXPECT_EQ(s.eval(call_js("db_health", "{}")), R"("{\"ok\":true,\"value\":{\"ready\":true,\"error\":null}}")");
  EXPECT_EQ(s.eval(call_js("plugin:window|is_maximized", "{}")), R"("{\"ok\":true,\"value\":false}")");
  EXPECT_EQ(s.eval(call_js("no_such_command", "{}")),
            R"("{\"ok\":false,\"error\":\"Command no_such_command not found\"}")");
  EXPECT_EQ(s.eval(call_js("plugin:window|set_title", "{}")),
            R"("{\"ok\":false,\"error\":\"Command set_title not allowed by ACL\"}")");

  // A page of another origin is never shown, so it can never reach the core.
  int srv = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  listen(srv, 4);
  std::string foreign = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  s.shell->load_uri(foreign);
  pump_until([] { return false; }, 500ms);
  EXPECT_EQ(s.shell->current_uri().rfind("korvane://app/", 0), 0u);
  // And fetch from the page to that address is refused by the page's policy.
  std::string fetched = s.eval("try { await fetch('" + foreign + "'); return 'reached'; } catch (e) { return 'refused'; }");
  EXPECT_EQ(fetched, "\"refused\"");
  close(srv);

  // Inline script does not run under the policy.
  EXPECT_EQ(s.eval("const el = document.createElement('script'); el.textContent = 'window.__inlineRan = 1';"
                   "document.body.appendChild(el); return window.__inlineRan === 1"),
            "false");
}

TEST(Shell, WindowSizeScreenshotAndSecondLaunch) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  test::TempDataHome home;
  std::string runtime = (home.path() / "run").string();
  std::filesystem::create_directories(runtime);
  std::vector<std::string> env = {"XDG_DATA_HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + runtime};
  Launched launched(home, runtime);
  pid_t first = launched.pid;

  // This program's mapped window only: other tests share the display (a window
  // of theirs vanishing mid-scan makes one search fail, so it is asked again),
  // and GTK also names a small unmapped leader window.
  auto find_window = [&](std::chrono::seconds limit) -> std::string {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto r = test::run_process(
          {"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(first), "--name", "^Korvane$"}, env);
      if (r.exit_code == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
      std::this_thread::sleep_for(200ms);
    }
    return "";
  };
  std::string id = find_window(60s);
  ASSERT_FALSE(id.empty()) << "the window did not show";
  // Asked again when the answer has no geometry: on a busy shared display the
  // query can fail while windows come and go.
  test::InvokeResult geo;
  for (int attempt = 0; attempt < 10; ++attempt) {
    geo = test::run_process({"/usr/bin/xdotool", "getwindowgeometry", id}, env);
    if (geo.out.find("Geometry:") != std::string::npos) break;
    std::this_thread::sleep_for(300ms);
    if (auto again = find_window(5s); !again.empty()) id = again;
  }
  EXPECT_NE(geo.out.find("Geometry: 1480x940"), std::string::npos) << geo.out << geo.err;
  // The window carries the program's icon for the taskbar and the window
  // switcher. Asked until it answers: the page sets the icon anew for the
  // review badge, and the toolkit takes the old one away before it puts the
  // new one in place.
  bool has_icon = false;
  for (auto end = std::chrono::steady_clock::now() + 20s; !has_icon && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    has_icon = test::window_icon_pixel(std::stoul(id), 127, 127).has_value();
  }
  EXPECT_TRUE(has_icon) << "the window has no icon";

  // The window as the X server shows it, not as the page thinks it drew it: a
  // renderer that paints nothing leaves one flat colour (or two, with the
  // toolkit's own border). The page's text and rail give it many colours.
  // Read through the program's own capture, which grabs nothing: a capture
  // tool that grabs the server can hang against the other tests' windows.
  // The first capture keeps the window's picture off screen, whole even under
  // other tests' windows; mapped again, the window draws all of it anew there.
  (void)x11_capture_window(static_cast<uint32_t>(std::stoul(id)));
  test::run_process({"/usr/bin/xdotool", "windowunmap", "--sync", id}, env);
  test::run_process({"/usr/bin/xdotool", "windowmap", "--sync", id}, env);
  size_t colours = 0;
  for (auto end = std::chrono::steady_clock::now() + 60s; colours <= 64 && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(250ms)) {
    auto picture = x11_capture_window(static_cast<uint32_t>(std::stoul(id)));
    if (!picture) continue;
    std::unordered_set<uint32_t> seen;
    for (size_t i = 0; i + 3 < picture->pixels.size(); i += 4) {
      const uint8_t* p = &picture->pixels[i];
      seen.insert(uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
    }
    colours = seen.size();
  }
  EXPECT_GT(colours, 64u) << "the window shows no page (distinct colours: " << colours << ")";
  auto shot = std::string(KORVANE_BUILD_DIR) + "/shell-window.png";
  test::run_process({"/usr/bin/import", "-window", "root", shot}, env);

  // Minimise, launch again: the second process ends at once and the first
  // window is visible again.
  test::run_process({"/usr/bin/xdotool", "windowminimize", "--sync", id}, env);
  auto second = test::run_process({"/usr/bin/timeout", "20", KORVANE_BIN}, env);
  EXPECT_EQ(second.exit_code, 0) << "the second launch hands over and ends";
  EXPECT_FALSE(find_window(20s).empty()) << "the first window came back";
}

// A launch while the running one has no window yet: the running one writes its
// line and answers that it is starting; the new launch says so in a box (and
// on standard error) and ends with 0. A running one with its window answers
// that it brought it forward, and the new launch ends without a box.
TEST(Shell, ALaunchWhileTheFirstIsStillStartingIsToldSo) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  test::TempDataHome home;
  std::string runtime = (home.path() / "run").string();
  std::filesystem::create_directories(runtime);
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old_runtime ? old_runtime : "";
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  std::atomic<bool> has_window{false};
  std::atomic<int> asked{0};
  SingleInstance::Outcome outcome;
  std::string err;
  auto first = SingleInstance::acquire(
      &outcome, [&] {
        ++asked;
        return has_window.load();
      },
      &err);
  if (old_runtime) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
  ASSERT_EQ(outcome, SingleInstance::Outcome::Primary) << err;
  std::vector<std::string> env = {"XDG_DATA_HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + runtime};

  // Without a display the notice is its line on standard error.
  auto headless = env;
  headless.push_back("DISPLAY=");
  auto quiet = test::run_process({"/usr/bin/timeout", "20", KORVANE_BIN}, headless);
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_NE(quiet.err.find("Korvane is already starting on this computer. Its window will open in a moment. You do not "
                           "need to start it again."),
            std::string::npos)
      << quiet.err;
  EXPECT_EQ(asked.load(), 1);

  // On the display it is a box of its own.
  Launched launched(home, runtime);
  pid_t second = launched.pid;
  std::string box;
  for (auto end = std::chrono::steady_clock::now() + 30s; box.empty() && std::chrono::steady_clock::now() < end;) {
    auto r = test::run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(second), "--name",
                                "^Korvane is already starting$"},
                               env);
    if (r.exit_code == 0 && !r.out.empty()) box = r.out.substr(0, r.out.find('\n'));
    else std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(box.empty()) << "no already-starting box";
  std::this_thread::sleep_for(500ms);
  auto shot = std::string(KORVANE_BUILD_DIR) + "/shell-already-starting.png";
  EXPECT_EQ(test::run_process({"/usr/bin/import", "-window", "root", shot}, env).exit_code, 0);

  // Once the window is there, a launch brings it forward and shows nothing.
  has_window = true;
  auto later = test::run_process({"/usr/bin/timeout", "20", KORVANE_BIN}, headless);
  EXPECT_EQ(later.exit_code, 0);
  EXPECT_EQ(later.err.find("already starting"), std::string::npos) << later.err;
}

// The copy a restore's restart starts finds the copy it replaces still holding
// the instance lock (on a loaded machine that copy can take a while to end):
// it waits for the lock instead of being told another copy is starting, which
// would leave nothing running once the old copy ended.
TEST(Shell, ARestartedCopyWaitsForTheCopyItReplaces) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  test::TempDataHome home;
  const std::string runtime = (home.path() / "run").string();
  std::filesystem::create_directories(runtime);
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old_runtime ? old_runtime : "";
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  std::atomic<int> asked{0};
  SingleInstance::Outcome outcome;
  std::string err;
  auto old_copy = SingleInstance::acquire(&outcome, [&] { return ++asked, false; }, &err);
  if (old_runtime) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
  ASSERT_EQ(outcome, SingleInstance::Outcome::Primary) << err;

  // The process the restart names has ended already; its lock is the stand-in's.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string log = (home.path() / "restarted.log").string();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 2);
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("KORVANE_RESTART_FROM_PID", std::to_string(gone).c_str(), 1);
    execl(KORVANE_BIN, KORVANE_BIN, nullptr);
    _exit(127);
  }
  auto said = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(pump_until([&] { return said().find("waiting for it to end") != std::string::npos; }, 60s)) << said();
  EXPECT_EQ(asked.load(), 0);
  old_copy.reset();
  // Once the old copy lets go, the restarted one starts in full.
  EXPECT_TRUE(pump_until([&] { return said().find("db: initialized") != std::string::npos; }, 120s)) << said();
  EXPECT_EQ(said().find("already starting"), std::string::npos) << said();
  EXPECT_EQ(asked.load(), 0);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(Shell, WindowStateIsRestoredClampedAndSavedOnClose) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  struct Row {
    const char* name;
    const char* saved;
    const char* want_size;
  };
  const Row rows[] = {
      {"saved size comes back", R"({"width":1100,"height":700,"x":5,"y":5,"maximized":false})",
       R"({"width":1100,"height":700})"},
      {"never below the minimum", R"({"width":100,"height":100,"x":0,"y":0,"maximized":false})",
       R"({"width":960,"height":600})"},
      {"unreadable file keeps the default", "not json", R"({"width":1480,"height":940})"},
  };
  for (const auto& r : rows) {
    InProcessShell s;
    ASSERT_TRUE(s.shell);
    auto file = s.home.path() / ".window-state.json";
    { std::ofstream(file) << r.saved; }
    s.shell->persist_state(file.string());
    std::optional<std::string> size;
    pump_until([&] {
      s.shell->builtin("window", "inner_size", Json::object(), [&](Reply rep) { size = rep.json; });
      return size == std::optional<std::string>(r.want_size);
    }, 30s);
    EXPECT_EQ(size.value_or(""), r.want_size) << r.name;
    // Closing from the interface writes the state.
    std::filesystem::remove(file);
    s.shell->builtin("window", "close", Json::object(), [](Reply) {});
    EXPECT_TRUE(std::filesystem::exists(file)) << r.name;
  }
}

TEST(Shell, InterfaceShowsTheRailAndSwitchesToThai) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  InProcessShell s;
  ASSERT_TRUE(s.shell);
  ASSERT_TRUE(s.page_ready());
  auto rail = [&] {
    std::string text;
    pump_until([&] {
      text = s.eval("const n = document.querySelector('nav.rail'); return n ? n.innerText : ''");
      return text.size() > 2;
    }, 30s);
    return text;
  };
  std::string english = rail();
  EXPECT_NE(english.find("Approvals"), std::string::npos) << english;
  EXPECT_NE(english.find("Today"), std::string::npos) << english;
  auto shot = std::string(KORVANE_BUILD_DIR) + "/shell-rail-en.png";
  test::run_process({"/usr/bin/import", "-window", "root", shot}, {});

  // The choice lives in the page's local storage, which survives a reload.
  s.eval("localStorage.setItem('ui-lang', 'th'); location.reload(); return true");
  pump_until([] { return false; }, 300ms);
  ASSERT_TRUE(s.page_ready());
  std::string thai;
  pump_until([&] {
    thai = rail();
    return thai.find("\xE0\xB8") != std::string::npos;  // Thai block
  }, 60s);
  EXPECT_NE(thai.find("การอนุมัติ"), std::string::npos) << thai;
  EXPECT_NE(thai.find("วันนี้"), std::string::npos) << thai;
  EXPECT_EQ(thai.find("Approvals"), std::string::npos) << thai;
  test::run_process({"/usr/bin/import", "-window", "root", std::string(KORVANE_BUILD_DIR) + "/shell-rail-th.png"}, {});
}

// Messages a command sends on its channel reach the page before its reply, also
// when they are sent from a worker while the loop is pumped between iterations
// (the page closes the channel when the reply comes, so a late message is lost).
TEST(Shell, ChannelMessagesArriveBeforeTheReply) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  std::string err;
  ASSERT_TRUE(WindowShell::init_toolkit(&err)) << err;
  test::TempDataHome home;
  WindowConfig cfg;
  cfg.webview_data_dir = (home.path() / "webview").string();
  cfg.pages = ui_asset_serve;
  WindowShell* shell_ptr = nullptr;
  std::vector<std::thread> workers;
  static constexpr int kMessages = 200;
  auto shell = WindowShell::create(
      cfg,
      [&](const std::string& text, Responder respond) {
        // The interface's own start-up calls get a plain answer.
        if (text.find("\"emit\"") == std::string::npos) return respond(Reply::value(Json()));
        workers.emplace_back([&shell_ptr, respond] {
          for (int i = 0; i < kMessages; ++i) shell_ptr->channel_send(7, Json{{"n", i}});
          respond(Reply::value(Json(kMessages)));
        });
      },
      &err);
  ASSERT_TRUE(shell) << err;
  shell_ptr = shell.get();
  auto eval = [&](const std::string& script) {
    std::optional<std::string> out;
    shell->evaluate(script, [&](std::string r) { out = r; });
    pump_until([&] { return out.has_value(); }, 30s);
    return out.value_or("!timeout");
  };
  ASSERT_TRUE(pump_until(
      [&] {
        return shell->current_uri().rfind("korvane://app/", 0) == 0 &&
               eval("return document.readyState === 'complete' && !!window.__korvane") == "true";
      },
      60s));
  for (int round = 0; round < 5; ++round) {
    std::string got = eval(
        "const seen = [];"
        "const before = window.__korvane.channel;"
        "window.__korvane.channel = (id, m) => { if (id === 7) seen.push(m.n); };"
        "try { await window.webkit.messageHandlers.korvane.postMessage(JSON.stringify({cmd:'emit',args:{}})); }"
        "finally { window.__korvane.channel = before; }"
        "return seen.length === " + std::to_string(kMessages) + " && seen.every((n, i) => n === i)");
    EXPECT_EQ(got, "true") << "round " << round;
  }
  for (auto& w : workers) w.join();
}

// A synchronous command that takes long does not stop the window's loop: the
// page still runs script while it works, and its reply arrives afterwards.
TEST(Shell, LongSyncCommandLeavesTheWindowResponsive) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> started{false};
  InProcessShell s(false, {sync_cmd("test_sync_long", [open, &started] {
                      started = true;
                      return std::string(open.wait_for(120s) == std::future_status::ready ? "released" : "timed out");
                    })});
  ASSERT_TRUE(s.shell);
  ASSERT_TRUE(s.page_ready());
  s.eval("window.__long = window.webkit.messageHandlers.korvane.postMessage("
         "JSON.stringify({cmd:'test_sync_long',args:{}})); return true");
  ASSERT_TRUE(pump_until([&] { return started.load(); }, 60s));
  // The loop turns and the page answers while the command still waits.
  EXPECT_EQ(s.eval("return 6 * 7"), "42");
  gate.set_value();
  EXPECT_EQ(s.eval("return await window.__long"), R"("{\"ok\":true,\"value\":\"released\"}")");
}

// A binary body reaches the page's bridge as a Uint8Array holding exactly the
// bytes (not a JSON array of numbers), through the real tool-vector lookup.
TEST(Shell, BinaryReplyArrivesAsBytes) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  test::TempDataHome cache_home;
  tool_vectors_reset_for_tests(cache_home.path());
  Bytes blob;
  for (int i = 0; i < 1024; ++i) blob.push_back(static_cast<uint8_t>(i * 7));  // every byte value, 4 KB
  tool_vectors_add("greet", blob);
  InProcessShell s(false, {sync_cmd("test_empty_body", [] { return RawBytes{}; })});
  ASSERT_TRUE(s.shell);
  ASSERT_TRUE(s.page_ready());
  ASSERT_TRUE(s.wait_for("window.__korvaneTest && window.__korvaneTest.invoke"));
  auto body = [&](const std::string& cmd, const std::string& args) {
    return s.eval("const v = await window.__korvaneTest.invoke('" + cmd + "', " + args + ");"
                  "return {bytes: v instanceof Uint8Array, data: Array.from(v)}");
  };
  Json want = Json::array();
  for (uint8_t b : Bytes{0, 4, 0, 0}) want.push_back(b);
  for (uint8_t b : blob) want.push_back(b);
  for (int i = 0; i < 4; ++i) want.push_back(0);
  auto got = json_parse(body("tool_vectors_lookup", "{texts:['greet','unknown']}"));
  ASSERT_TRUE(got) << "no reply";
  EXPECT_EQ((*got)["bytes"], true);
  EXPECT_EQ((*got)["data"], want);
  auto empty = json_parse(body("test_empty_body", "{}")).value_or(Json::object());
  EXPECT_EQ(empty["bytes"], true);
  EXPECT_EQ(empty["data"], Json::array());
  // On the wire: the envelope carries the body as base64; a refusal is the usual text envelope.
  EXPECT_EQ(s.eval(call_js("test_empty_body", "{}")), R"("{\"ok\":true,\"bytes\":\"\"}")");
  EXPECT_EQ(s.eval(call_js("tool_vectors_lookup", "{}")),
            R"("{\"ok\":false,\"error\":\"invalid args `texts` for command `tool_vectors_lookup`: command )"
            R"(tool_vectors_lookup missing required key texts\"}")");
  tool_vectors_reset_for_tests(std::nullopt);
}

// Calls no interface would send, through the real web view: nesting 100,000
// deep and texts of megabytes. Each gets a clear reply, a refusal never
// carries the huge input back, and the window goes on answering. Pictures
// cross the bridge as base64 text, not as arrays of numbers.
TEST(Shell, DeepAndHugeCallsFromThePageGetClearRepliesAndTheWindowGoesOn) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  InProcessShell s(false, {sync_cmd(
                               "test_text_size", [](std::string t) { return t.size(); },
                               // Stands for a command that takes a body of megabytes.
                               Arg<std::string>{"text", TextKind::Long}),
                           sync_cmd(
                               "test_count", [](int64_t n) { return n; }, Arg<int64_t>{"n"}),
                           sync_cmd(
                               "test_png_size", [](Bytes b) { return b.size(); }, Arg<Bytes>{"png"})});
  ASSERT_TRUE(s.shell);
  ASSERT_TRUE(s.page_ready());
  ASSERT_TRUE(s.wait_for("window.__korvaneTest && window.__korvaneTest.invoke"));
  struct Row {
    const char* name;
    std::string make_call;  // script that sets `call`, the posted text
    bool ok;
    std::string want;  // the value's JSON, or the start of the refusal
  };
  const Row rows[] = {
      {"arguments nested 100,000 deep",
       "const call = '{\"cmd\":\"test_text_size\",\"args\":{\"text\":' + '['.repeat(100000) + ']'.repeat(100000) + "
       "'}}';",
       false, "invalid call: nesting deeper than 512 levels"},
      {"a text of 10 MB", "const call = JSON.stringify({cmd:'test_text_size',args:{text:'a'.repeat(10485760)}});", true,
       "10485760"},
      {"a text of 10 MB where a number belongs",
       "const call = JSON.stringify({cmd:'test_count',args:{n:'7'.repeat(10485760)}});", false,
       "invalid args `n` for command `test_count`: invalid type: string \"" + std::string(200, '7') +
           "\u2026 (10485760 bytes in all)\", expected i64"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto text =
        json_parse(s.eval(r.make_call + "return await window.webkit.messageHandlers.korvane.postMessage(call);"));
    ASSERT_TRUE(text && text->is_string());
    auto env = json_parse(text->get<std::string>());
    ASSERT_TRUE(env);
    EXPECT_EQ((*env)["ok"], r.ok);
    if (r.ok) {
      EXPECT_EQ(json_dump((*env)["value"]), r.want);
    } else {
      std::string error = (*env)["error"].get<std::string>();
      EXPECT_EQ(error.rfind(r.want, 0), 0u) << error.substr(0, 300);
      EXPECT_LT(error.size(), 1000u);
    }
    EXPECT_EQ(s.eval("return 6 * 7"), "42");
  }
  // Bytes through the interface's own bridge: 3 MB of picture as base64.
  EXPECT_EQ(s.eval("return await window.__korvaneTest.invoke('test_png_size', {png: new Uint8Array(3145728).fill(7)})"),
            "3145728");
  EXPECT_EQ(s.call("test_text_size", Json{{"text", "still here"}})["value"], 10);
}
