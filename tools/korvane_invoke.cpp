// korvane-invoke [--mail-root PEM] NAME JSON | korvane-invoke [--mail-root PEM] --batch
// A test tool: runs the headless start-up against the data folder that
// XDG_DATA_HOME names and sends commands through the real router, printing
// each reply. Events and channel messages go to standard error as
// "[event] NAME JSON" and "[channel ID] JSON".
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "app/main_queue.h"
#include "app/runtime.h"
#include "app/startup.h"
#include "cloud/cloud_requests.h"
#include "cloud/http_client.h"
#include "cloud/mcp_signin.h"
#include "common/utf8.h"
#include "mail/transport.h"
#include "webchat/web_browser_state.h"

using namespace korvane;

namespace {

class InvokeApp : public AppHandle {
 public:
  explicit InvokeApp(MainQueue& q) : q_(q) {}
  void emit(const std::string& event, const Json& payload) override {
    std::string line = "[event] " + event + " " + json_dump(payload) + "\n";
    q_.post([line] { std::fputs(line.c_str(), stderr); });
  }
  void channel_send(uint64_t id, const Json& message) override {
    std::string line = "[channel " + std::to_string(id) + "] " + json_dump(message) + "\n";
    q_.post([line] { std::fputs(line.c_str(), stderr); });
  }
  void post_main(std::function<void()> fn) override { q_.post(std::move(fn)); }
  void exit(int code) override {
    std::fflush(stdout);
    std::_Exit(code);
  }

 private:
  MainQueue& q_;
};

// Runs one call to its reply on the main thread.
Reply call(Runtime& rt, MainQueue& q, const std::string& name, const std::string& args_text) {
  std::optional<Reply> reply;
  std::string err;
  // The one parse every argument passes (with its nesting limit), before any copy.
  auto args = json_parse(args_text.empty() ? "{}" : args_text, &err);
  if (!args) return Reply::reject("invalid JSON arguments: " + clip_echo(err));
  dispatch_call(rt, name, std::move(*args), [&q, &reply](Reply r) { q.post([&reply, r] { reply = r; }); });
  q.run_until([&] { return reply.has_value(); });
  q.drain();  // events sent before the reply
  return *reply;
}

// A binary body, readable: its length and its bytes in hex.
std::string bytes_text(const Bytes& b) {
  static const char* const kHex = "0123456789abcdef";
  std::string out = "<" + std::to_string(b.size()) + " bytes>";
  if (!b.empty()) out += ' ';
  for (uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// What a successful reply prints as.
std::string reply_text(const Reply& r) { return r.bytes ? bytes_text(*r.bytes) : r.json; }

// The JSON-escaped content of a string (without the quotes).
std::string escaped(const std::string& s) {
  std::string j = json_dump(Json(s));
  return j.substr(1, j.size() - 2);
}

}  // namespace

int main(int argc, char** argv) {
  // Trusts one more root for mail connections (a test server's own certificate).
  std::string mail_root;
  if (argc >= 3 && std::string(argv[1]) == "--mail-root") {
    if (FILE* f = std::fopen(argv[2], "rb")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) mail_root.append(buf, n);
      std::fclose(f);
    }
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  bool batch = argc >= 2 && std::string(argv[1]) == "--batch";
  if (!batch && argc < 2) {
    std::fprintf(stderr, "usage: korvane-invoke NAME [JSON] | korvane-invoke --batch < lines\n");
    return 2;
  }
  // The cloud tests point the two fixed provider bases at a stand-in on loopback.
  auto env_or_none = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  cloud_fixed_bases_override_for_tests(env_or_none("KORVANE_TEST_ANTHROPIC_BASE"), env_or_none("KORVANE_TEST_OPENAI_BASE"));
  // Name lookups stood in: "name=address,name=address"; other names resolve as usual.
  if (auto hosts = env_or_none("KORVANE_TEST_RESOLVE")) {
    std::map<std::string, std::string> table;
    std::stringstream in(*hosts);
    for (std::string pair; std::getline(in, pair, ',');) {
      auto eq = pair.find('=');
      if (eq != std::string::npos) table[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    http_resolver_override_for_tests([table](const std::string& host) {
      auto it = table.find(host);
      if (it != table.end()) return std::vector<std::string>{it->second};
      return http_system_resolve(host);
    });
  }
  // The sign-in tests shorten the browser wait and the callback read.
  if (auto w = env_or_none("KORVANE_TEST_SIGNIN_WAIT_MS")) {
    auto r = env_or_none("KORVANE_TEST_SIGNIN_READ_MS");
    mcp_signin_waits_for_tests(std::chrono::milliseconds(std::stoll(*w)), std::chrono::milliseconds(std::stoll(r.value_or("10000"))));
  }
  MainQueue q;
  InvokeApp app(q);
  auto rt = make_runtime(&app);
  if (!mail_root.empty()) rt->states.manage(std::make_shared<MailNetOptions>(mail_root), "MailNetOptions");
  register_states(rt->states);
  // Test runs start the web chat browsers headless (and as root without the
  // sandbox): switches from KORVANE_INVOKE_BROWSER_ARGS, blank-separated.
  if (const char* extra = std::getenv("KORVANE_INVOKE_BROWSER_ARGS")) {
    std::istringstream words(extra);
    for (std::string w; words >> w;) rt->states.get<WebBrowserState>()->launch.extra_args.push_back(w);
  }
  app_setup(*rt, SetupOptions{.window = false, .window_state = {}, .main_window_id = {}});
  q.drain();

  if (!batch) {
    Reply r = call(*rt, q, argv[1], argc >= 3 ? argv[2] : "{}");
    if (r.ok) {
      std::printf("%s\n", reply_text(r).c_str());
    } else {
      std::printf("%s\n", r.text().c_str());
    }
    std::fflush(stdout);
    std::_Exit(r.ok ? 0 : 1);  // children and workers end with the process
  }

  // Batch: "NAME JSON" per line; "$prev" stands for the previous reply's string.
  std::string line;
  std::optional<std::string> prev;
  while (std::getline(std::cin, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.find(' ');
    std::string name = line.substr(0, sp);
    std::string args = sp == std::string::npos ? "{}" : line.substr(sp + 1);
    if (prev) {
      for (size_t at; (at = args.find("$prev")) != std::string::npos;) args.replace(at, 5, escaped(*prev));
    }
    Reply r = call(*rt, q, name, args);
    prev.reset();
    if (r.ok) {
      std::printf("ok %s\n", reply_text(r).c_str());
      if (auto j = json_parse(r.json); j && j->is_string()) prev = j->get<std::string>();
    } else {
      std::printf("err %s\n", r.text().c_str());
    }
    std::fflush(stdout);
  }
  std::_Exit(0);
}
