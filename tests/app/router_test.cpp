/*
 * Runs small handlers through the command router and compares each reply with the exact JSON value
 * or refusal text. The fixture joins a router, a thread pool and one managed state; its call
 * method routes a command, waits for the reply and checks that it was the only one. A table of
 * rows covers argument decoding, and further tests cover binary bodies, names that match nothing
 * and a state nobody registered. The last two go through the invoke tool instead and check what it
 * prints.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/runtime.h"
#include "kernel/router.h"
#include "support/invoke.h"

using namespace korvane;

namespace {

struct Thing {
  std::string name;
  int64_t n = 0;
};
// Fills t and returns true, or returns false with the reason in err. The router puts the argument
// and command in front of that reason, so an empty object ends up as "invalid args `thing` for
// command `echo_thing`: missing field `name`". The field n is not read and keeps its 0.
bool read_record(const Json& j, Thing& t, std::string& err) {
  if (!j.is_object()) {
    err = json_unexpected(j, "struct Thing");
    return false;
  }
  if (!j.contains("name")) {
    err = "missing field `name`";
    return false;
  }
  t.name = j["name"].get<std::string>();
  return true;
}
// The 7 reaches a reply only through with_state, so that row shows the handler was given the
// registered object.
struct Counter {
  int value = 7;
};

// Builds a fresh list on each call, so each router gets its own. The handlers give back their
// argument or something that reveals it, such as a size, or -1 for an absent optional; the failing
// ones cover both sync and async commands and both plain and binary results.
std::vector<CommandEntry> table() {
  return {
      sync_cmd("echo_text", [](std::string s) { return s; }, Arg<std::string>{"text"}),
      sync_cmd("echo_int64", [](int64_t v) { return v; }, Arg<int64_t>{"value"}),
      sync_cmd("echo_small", [](uint32_t v) { return v; }, Arg<uint32_t>{"value"}),
      sync_cmd("echo_real", [](float v) { return v; }, Arg<float>{"value"}),
      sync_cmd("echo_bytes", [](Bytes b) { return b.size(); }, Arg<Bytes>{"data"}),
      sync_cmd("echo_texts", [](std::vector<std::string> v) { return v; }, Arg<std::vector<std::string>>{"texts"}),
      sync_cmd("echo_thing", [](Thing t) { return t.name; }, Arg<Thing>{"thing"}),
      sync_cmd("opt_limit", [](std::optional<int64_t> v) { return v ? *v : -1; }, Opt<int64_t>{"limit"}),
      sync_cmd("two_args", [](std::string a, int64_t b) { return a + std::to_string(b); }, Arg<std::string>{"first"},
               Arg<int64_t>{"second"}),
      sync_cmd("with_state", [](Counter& c) { return c.value; }, State<Counter>{"state"}),
      sync_cmd("returns_void", [](int64_t) {}, Arg<int64_t>{"value"}),
      sync_cmd("fails_db_x", []() -> Result<int64_t> { return fail(AppError::db("boom")); }),
      async_cmd("async_echo", [](std::string s) { return s; }, Arg<std::string>{"text"}),
      async_cmd("async_fails", []() -> Status { return fail(AppError::kitchen("late")); }),
      sync_cmd("bytes_json", [] { return Bytes{1, 2, 255}; }),
      async_cmd("raw_bytes", [](int64_t n) -> Result<RawBytes> { return RawBytes{Bytes(static_cast<size_t>(n), 0xab)}; },
                Arg<int64_t>{"n"}),
      sync_cmd("raw_fails", []() -> Result<RawBytes> { return fail(AppError::db("no body")); }),
  };
}

// Members are destroyed in reverse order, so the pool goes first, while the router and the states
// its tasks may use still exist. Keep it declared last.
struct Fixture {
  AppStates states;
  CommandRouter router{table()};
  ThreadPool pool{2};
  Fixture() { states.manage(std::make_shared<Counter>(), "Counter"); }

  // Routes a call and waits for its single reply.
  std::optional<Reply> call(const std::string& name, const std::string& args) {
    // The result is dereferenced unchecked below, so args must be valid JSON.
    auto j = json_parse(args);
    std::promise<Reply> p;
    auto f = p.get_future();
    int replies = 0;
    // The reply callback holds references to p and replies on this stack frame. That works for
    // async commands because the method blocks on the future before it returns.
    bool handled = router.route(name, *j, CallContext{name, &states, nullptr},
                                [&](Reply r) {
                                  // Counted before the promise is fulfilled: set_value then orders
                                  // this write before the read that follows f.get(), even when the
                                  // reply comes from a pool thread.
                                  ++replies;
                                  p.set_value(r);
                                },
                                pool);
    // Must come before the wait. An unknown name gets no reply here, so f.get() would block
    // forever; callers see nullopt instead.
    if (!handled) return std::nullopt;
    Reply r = f.get();
    EXPECT_EQ(replies, 1);
    return r;
  }
};

}  // namespace

TEST(Router, DecodingTable) {
  Fixture fx;
  struct Row {
    const char* name;
    const char* cmd;
    std::string args;
    bool ok;
    std::string want;  // value JSON, or rejection text
  };
  // A refusal repeats at most the first 200 characters of the input it quotes.
  const std::string huge(1 << 20, 'x');
  // The size in brackets is that of the whole input: 1 << 20 = 1048576 bytes.
  const std::string clipped = std::string(200, 'x') + "\u2026 (1048576 bytes in all)";
  // Some rows sit on an edge. 4294967295 is the largest u32 and one more is refused. "AP8H"
  // decodes to the bytes 0, 255, 7, while five base64 characters leave one over that holds only 6
  // bits, less than a byte. 0.4 must come back as written, though a float widened to double would
  // print as 0.4000000059604645. In the two_args refusal both arguments are bad, and the handler's
  // first is named, not the one present in the JSON.
  const Row rows[] = {
      {"text", "echo_text", R"({"text":"hi"})", true, "\"hi\""},
      {"extra keys ignored", "echo_text", R"({"text":"hi","other":1})", true, "\"hi\""},
      {"missing key", "echo_text", R"({})", false,
       "invalid args `text` for command `echo_text`: command echo_text missing required key text"},
      {"wrong type", "echo_text", R"({"text":5})", false,
       "invalid args `text` for command `echo_text`: invalid type: integer `5`, expected a string"},
      {"null for required", "echo_text", R"({"text":null})", false,
       "invalid args `text` for command `echo_text`: invalid type: null, expected a string"},
      {"i64 max", "echo_int64", R"({"value":9223372036854775807})", true, "9223372036854775807"},
      {"above i64", "echo_int64", R"({"value":9223372036854775808})", false,
       "invalid args `value` for command `echo_int64`: invalid value: integer `9223372036854775808`, expected i64"},
      {"fraction is not an integer", "echo_int64", R"({"value":1.5})", false,
       "invalid args `value` for command `echo_int64`: invalid type: floating point `1.5`, expected i64"},
      {"small integer max", "echo_small", R"({"value":4294967295})", true, "4294967295"},
      {"small integer out of range", "echo_small", R"({"value":4294967296})", false,
       "invalid args `value` for command `echo_small`: invalid value: integer `4294967296`, expected u32"},
      {"small integer negative", "echo_small", R"({"value":-1})", false,
       "invalid args `value` for command `echo_small`: invalid value: integer `-1`, expected u32"},
      {"real written short", "echo_real", R"({"value":0.4})", true, "0.4"},
      {"bytes", "echo_bytes", R"({"data":[0,255,7]})", true, "3"},
      {"byte out of range", "echo_bytes", R"({"data":[0,256]})", false,
       "invalid args `data` for command `echo_bytes`: invalid value: integer `256`, expected u8"},
      {"bytes as base64", "echo_bytes", R"({"data":"AP8H"})", true, "3"},
      {"bytes as base64 with padding", "echo_bytes", R"({"data":"AP8="})", true, "2"},
      {"bytes as base64 without padding", "echo_bytes", R"({"data":"AP8"})", true, "2"},
      {"bytes as empty base64", "echo_bytes", R"({"data":""})", true, "0"},
      {"bytes as base64 with a foreign character", "echo_bytes", R"({"data":"AP 8"})", false,
       "invalid args `data` for command `echo_bytes`: invalid base64: unexpected character at position 2"},
      {"bytes as base64 of an impossible length", "echo_bytes", R"({"data":"AP8HA"})", false,
       "invalid args `data` for command `echo_bytes`: invalid base64: a length of 5 characters cannot hold whole "
       "bytes"},
      {"bytes as neither", "echo_bytes", R"({"data":{}})", false,
       "invalid args `data` for command `echo_bytes`: invalid type: map, expected a sequence"},
      {"list of texts", "echo_texts", R"({"texts":["a","b"]})", true, R"(["a","b"])"},
      {"record", "echo_thing", R"({"thing":{"name":"x"}})", true, "\"x\""},
      {"record missing field", "echo_thing", R"({"thing":{}})", false,
       "invalid args `thing` for command `echo_thing`: missing field `name`"},
      {"optional absent", "opt_limit", R"({})", true, "-1"},
      {"optional null", "opt_limit", R"({"limit":null})", true, "-1"},
      {"optional given", "opt_limit", R"({"limit":3})", true, "3"},
      {"optional wrong type", "opt_limit", R"({"limit":"3"})", false,
       "invalid args `limit` for command `opt_limit`: invalid type: string \"3\", expected i64"},
      {"a huge text where a number belongs", "opt_limit", R"({"limit":")" + huge + R"("})", false,
       "invalid args `limit` for command `opt_limit`: invalid type: string \"" + clipped + "\", expected i64"},
      {"a huge text inside a record", "echo_thing", R"({"thing":")" + huge + R"("})", false,
       "invalid args `thing` for command `echo_thing`: invalid type: string \"" + clipped +
           "\", expected struct Thing"},
      {"first bad argument in handler order wins", "two_args", R"({"second":"x"})", false,
       "invalid args `first` for command `two_args`: command two_args missing required key first"},
      {"order of arguments", "two_args", R"({"second":2,"first":"a"})", true, "\"a2\""},
      {"state by type", "with_state", R"({})", true, "7"},
      {"nothing returned is null", "returns_void", R"({"value":1})", true, "null"},
      {"handler error", "fails_db_x", R"({})", false, "db: boom"},
      {"async value", "async_echo", R"({"text":"late"})", true, "\"late\""},
      {"async late rejection", "async_echo", R"({})", false,
       "invalid args `text` for command `async_echo`: command async_echo missing required key text"},
      {"async handler error", "async_fails", R"({})", false, "kitchen: late"},
      {"plain bytes stay a JSON array", "bytes_json", R"({})", true, "[1,2,255]"},
      {"binary body failing is a rejection", "raw_fails", R"({})", false, "db: no body"},
  };
  for (const auto& r : rows) {
    auto reply = fx.call(r.cmd, r.args);
    ASSERT_TRUE(reply.has_value()) << r.name;
    EXPECT_EQ(reply->ok, r.ok) << r.name;
    // An accepted reply is compared as raw JSON, so a text keeps its quotes; a refusal is compared
    // as its decoded text.
    EXPECT_EQ(r.ok ? reply->json : reply->text(), r.want) << r.name;
    EXPECT_FALSE(reply->bytes) << "only a binary body carries bytes: " << r.name;
    if (!r.ok) {
      // Checks the undecoded form as well, since text() above would not show how the refusal is
      // encoded.
      EXPECT_TRUE(json_parse(reply->json)->is_string()) << "rejections are JSON strings: " << r.name;
    }
  }
}

// A binary body arrives as the bytes themselves, with no JSON text.
TEST(Router, BinaryBodies) {
  Fixture fx;
  // With n = 0 the body is empty, yet bytes must still be set: that is what tells an empty binary
  // body from a reply without one.
  for (int64_t n : {0, 1, 70000}) {
    auto reply = fx.call("raw_bytes", "{\"n\":" + std::to_string(n) + "}");
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(reply->json, "");
    ASSERT_TRUE(reply->bytes) << n;
    EXPECT_EQ(*reply->bytes, Bytes(static_cast<size_t>(n), 0xab));
  }
}

// Names match whole and by exact case: a trailing blank, a missing last letter and the empty name
// all find nothing.
TEST(Router, NameMatching) {
  Fixture fx;
  for (const char* n : {"ECHO_TEXT", "echo_text ", "echo_tex", "echo", ""}) {
    EXPECT_FALSE(fx.call(n, "{}").has_value()) << n;
  }
  // Longer than each name in the table.
  EXPECT_FALSE(fx.call(std::string(35, 'a'), "{}").has_value());
}

TEST(Router, MissingStateIsNamed) {
  AppStates empty;
  CommandRouter router(table());
  ThreadPool pool(1);
  std::optional<Reply> got;
  // got is read straight after this call without waiting, which works because with_state is a sync
  // command and replies before route returns.
  router.route("with_state", Json::object(), CallContext{"with_state", &empty, nullptr},
               [&](Reply r) { got = r; }, pool);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text().rfind("state not managed for field `state` on command `with_state`", 0), 0u);
}

// A single call prints the refusal as it stands and reports the failure through its exit code; a
// batch puts "err " in front.
TEST(Router, UnknownCommandThroughTheInvokeTool) {
  test::TempDataHome home;
  auto r = test::invoke(home.path(), "no_such_command", "{}");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "Command no_such_command not found\n");
}

// A refused call does not end the batch: the second line still gets its own answer, and a name
// with a colon and a bar is repeated unchanged.
TEST(Router, BatchCarriesPreviousStringReply) {
  test::TempDataHome home;
  auto r = test::invoke_batch(home.path(), {"no_such_command {}", "plugin:window|close {}"});
  EXPECT_EQ(r.out, "err Command no_such_command not found\nerr Command plugin:window|close not found\n");
}
