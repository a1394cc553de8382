// Calls no interface would send: nesting 100,000 deep, texts of megabytes,
// names and inputs that a refusal would repeat. Each gets one clear reply,
// the program goes on answering, and no refusal repeats a huge input whole.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/runtime.h"
#include "support/invoke.h"

using namespace korvane;
using namespace std::chrono_literals;

namespace {

constexpr auto kNeverReached = 120s;

class NullApp : public AppHandle {
 public:
  void emit(const std::string&, const Json&) override {}
  void channel_send(uint64_t, const Json&) override {}
  void post_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}
};

std::string nested(int depth, const std::string& open, const std::string& close) {
  std::string out;
  out.reserve(depth * (open.size() + close.size()));
  for (int i = 0; i < depth; ++i) out += open;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

std::string call_text(const std::string& cmd, const std::string& args_json) {
  return "{\"cmd\":" + json_dump(Json(cmd)) + ",\"args\":" + args_json + "}";
}

// An argument object with n keys besides "text".
std::string many_keys(int n) {
  std::string out = "{\"text\":\"x\"";
  for (int i = 0; i < n; ++i) out += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  return out + "}";
}

struct Fixture {
  NullApp app;
  std::unique_ptr<Runtime> rt = make_runtime_with(
      &app, {
                sync_cmd(
                    "echo_size", [](std::string s) { return s.size(); }, Arg<std::string>{"text", TextKind::Long}),
                sync_cmd(
                    "echo_value", [](Json v) { return v; }, Arg<Json>{"value"}),
                async_cmd(
                    "echo_count", [](int64_t n) { return n; }, Arg<int64_t>{"n"}),
                sync_cmd(
                    "echo_bytes", [](Bytes b) { return b.size(); }, Arg<Bytes>{"data"}),
                sync_cmd(
                    "quote_back", [](std::string s) -> Status { return fail(AppError::db("no such thing: " + s)); },
                    Arg<std::string>{"text", TextKind::Long}),
                sync_cmd("still_here", [] { return std::string("yes"); }),
            });

  // A page call as posted: parsed and routed off the calling thread.
  Reply page_call(std::string text) {
    auto p = std::make_shared<std::promise<Reply>>();
    auto f = p->get_future();
    dispatch_call_text(*rt, std::move(text), [p](Reply r) { p->set_value(std::move(r)); });
    if (f.wait_for(kNeverReached) != std::future_status::ready) return Reply::reject("no reply");
    return f.get();
  }
};

}  // namespace

TEST(HostileInput, PageCallsGetOneClearReplyAndTheProgramGoesOn) {
  Fixture fx;
  const std::string mb10(10 << 20, 'a');
  struct Row {
    const char* name;
    std::string text;
    bool ok;
    std::string want;  // the value's JSON, or the start of the refusal
  };
  const std::vector<Row> rows = {
      {"arrays nested 100,000 deep", call_text("echo_value", "{\"value\":" + nested(100000, "[", "]") + "}"), false,
       "invalid call: nesting deeper than 512 levels"},
      {"objects nested 100,000 deep", call_text("echo_value", "{\"value\":" + nested(100000, "{\"a\":", "}") + "}"),
       false, "invalid call: nesting deeper than 512 levels"},
      {"deep nesting in an async command", call_text("echo_count", "{\"n\":" + nested(100000, "[", "]") + "}"), false,
       "invalid call: nesting deeper than 512 levels"},
      {"nesting at the limit", call_text("echo_value", "{\"value\":" + nested(510, "[", "]") + "}"), true,
       nested(510, "[", "]")},
      {"brackets inside a text are no nesting",
       call_text("echo_size", json_dump(Json{{"text", nested(100000, "[", "")}})), true, "100000"},
      {"a text of 10 MB", call_text("echo_size", json_dump(Json{{"text", mb10}})), true, std::to_string(mb10.size())},
      // Building an object must not look each key up among all before it.
      {"an object of 500,000 keys", call_text("echo_size", many_keys(500000)), true, "1"},
      {"a text of 10 MB where a number belongs", call_text("echo_count", json_dump(Json{{"n", mb10}})), false,
       "invalid args `n` for command `echo_count`: invalid type: string \"" + std::string(200, 'a') + "\u2026 (" +
           std::to_string(mb10.size()) + " bytes in all)\", expected i64"},
      {"a command name of 10 MB", call_text(mb10, "{}"), false,
       "Command " + std::string(200, 'a') + "\u2026 (" + std::to_string(mb10.size()) + " bytes in all) not found"},
      {"a call cut off inside a text of 10 MB", "{\"cmd\":\"echo_size\",\"args\":{\"text\":\"" + mb10, false,
       "invalid call: [json.exception.parse_error.101]"},
      {"a handler repeating a 10 MB input", call_text("quote_back", json_dump(Json{{"text", mb10}})), false,
       "db: no such thing: aaaa"},
      {"bytes as base64", call_text("echo_bytes", "{\"data\":\"" + std::string(4 << 20, 'A') + "\"}"), true,
       std::to_string(3 << 20)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Reply reply = fx.page_call(r.text);
    EXPECT_EQ(reply.ok, r.ok);
    if (r.ok) {
      EXPECT_EQ(reply.json, r.want);
    } else {
      EXPECT_EQ(reply.text().rfind(r.want, 0), 0u) << reply.text().substr(0, 300);
      // No refusal carries a huge input back.
      EXPECT_LT(reply.json.size(), kReplyErrorMaxChars * 4 + 200u);
    }
    EXPECT_EQ(fx.page_call(call_text("still_here", "{}")).json, "\"yes\"");
  }
}

// A long call the page sends in pieces: the pieces make up the call, each
// but the last is answered with null, and a piece out of its place is refused
// without leaving anything behind that a later call would pick up.
TEST(HostileInput, CallsInPiecesAreJoinedOnlyInTheirOrder) {
  Fixture fx;
  const std::string whole = call_text("echo_size", json_dump(Json{{"text", std::string(1000, 'p')}}));
  auto piece = [&](int id, int index, int count, std::string_view share) {
    return "#part " + std::to_string(id) + " " + std::to_string(index) + " " + std::to_string(count) + "\n" +
           std::string(share);
  };
  const std::string a = whole.substr(0, 400), b = whole.substr(400, 400), c = whole.substr(800);
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;  // each piece's reply: the value's JSON, or "!" and the refusal
  };
  const std::string out_of_order = "!invalid call: the pieces of a call came out of order";
  const std::string no_place = "!invalid call: a piece of a call without its place";
  const std::vector<Row> rows = {
      {"three pieces in order", {piece(1, 0, 3, a), piece(1, 1, 3, b), piece(1, 2, 3, c)}, {"null", "null", "1000"}},
      {"one piece alone is the call", {piece(2, 0, 1, whole)}, {"1000"}},
      {"two calls in pieces side by side",
       {piece(3, 0, 2, a), piece(4, 0, 2, a), piece(4, 1, 2, whole.substr(400)), piece(3, 1, 2, whole.substr(400))},
       {"null", "null", "1000", "1000"}},
      {"a piece skipped", {piece(5, 0, 3, a), piece(5, 2, 3, c), piece(5, 1, 3, b)}, {"null", out_of_order, out_of_order}},
      {"a piece with no beginning", {piece(6, 1, 2, b)}, {out_of_order}},
      {"a count that changes", {piece(7, 0, 3, a), piece(7, 1, 2, b)}, {"null", out_of_order}},
      {"a call begun again under its id", {piece(8, 0, 2, "garbage"), piece(8, 0, 2, a), piece(8, 1, 2, whole.substr(400))},
       {"null", "null", "1000"}},
      {"no place", {"#part \n" + whole}, {no_place}},
      {"an index past the count", {piece(9, 2, 2, whole)}, {no_place}},
      {"a place with more after it", {"#part 1 0 1 x\n" + whole}, {no_place}},
      {"a negative place", {"#part -1 0 1\n" + whole}, {no_place}},
      {"no line break", {"#part 1 0 1"}, {no_place}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(r.pieces.size(), r.want.size());
    for (size_t i = 0; i < r.pieces.size(); ++i) {
      Reply reply = fx.page_call(r.pieces[i]);
      if (r.want[i].starts_with("!")) {
        EXPECT_FALSE(reply.ok) << i;
        EXPECT_EQ(reply.text(), r.want[i].substr(1)) << i;
      } else {
        EXPECT_TRUE(reply.ok) << i << ": " << reply.text();
        EXPECT_EQ(reply.json, r.want[i]) << i;
      }
    }
    EXPECT_EQ(fx.page_call(call_text("still_here", "{}")).json, "\"yes\"");
  }
  // Nothing of the refused or finished calls is held any longer.
  std::promise<size_t> held;
  fx.rt->intake->post([&] { held.set_value(fx.rt->partial_calls.size()); });
  EXPECT_EQ(held.get_future().get(), 0u);
}

// The thread that hands a call over (the window's main loop) never parses
// it: the reply, even the refusal of text that is no JSON at all, comes later
// from the intake lane.
TEST(HostileInput, TheCallingThreadNeverParses) {
  Fixture fx;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  fx.rt->intake->post([open] { (void)open.wait_for(kNeverReached); });
  auto replied = std::make_shared<std::promise<std::thread::id>>();
  auto reply = replied->get_future();
  dispatch_call_text(*fx.rt, "{not json", [replied](Reply r) {
    EXPECT_EQ(r.text().rfind("invalid call: ", 0), 0u) << r.text();
    replied->set_value(std::this_thread::get_id());
  });
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout) << "the call was parsed by the thread that posted it";
  gate.set_value();
  ASSERT_EQ(reply.wait_for(kNeverReached), std::future_status::ready);
  EXPECT_NE(reply.get(), std::this_thread::get_id());
}

// The invoke tool (and so the tests and scripts that drive the core) passes
// every argument through the same parse: deep nesting is refused, the batch
// goes on, and a huge input is not repeated whole.
TEST(HostileInput, TheInvokeToolRefusesDeepAndHugeArguments) {
  test::TempDataHome home;
  const std::string huge(10 << 20, '7');
  auto batch = test::invoke_batch(
      home.path(), {"db_get_setting {\"key\":" + nested(100000, "[", "]") + "}",
                    "db_list_action_log_attributed {\"sinceMs\":\"" + huge + "\",\"afterId\":0,\"limit\":1}",
                    "kill_switch_status {}"});
  auto lines = test::lines_of(batch.out);
  ASSERT_EQ(lines.size(), 3u) << batch.out.substr(0, 500) << batch.err.substr(0, 2000);
  EXPECT_EQ(lines[0], "err invalid JSON arguments: nesting deeper than 512 levels");
  EXPECT_EQ(lines[1],
            "err invalid args `sinceMs` for command `db_list_action_log_attributed`: invalid type: string \"" +
                std::string(200, '7') + "\u2026 (" + std::to_string(huge.size()) + " bytes in all)\", expected i64");
  EXPECT_EQ(lines[2], "ok false");

  // One call on the command line (which holds at most 128 KiB an argument).
  auto one = test::invoke(home.path(), "db_get_setting", "{\"key\":" + nested(60000, "[", "]") + "}");
  EXPECT_EQ(one.exit_code, 1);
  EXPECT_EQ(one.out, "invalid JSON arguments: nesting deeper than 512 levels\n");
}
