// The chat client: the request body, the stream reader, the error mapping,
// and the three operations against a scripted loopback stand-in for the
// chat server (it stands in where the real server cannot be made to fail,
// stall or cut a stream on demand).
#include "models/local_client.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "models/loopback_util.h"
#include "models/unit/stand_in.h"

using namespace korvane;
using korvane::test::released_port;
using korvane::test::StandIn;
using namespace std::chrono_literals;

namespace {

// The pair covers both roles in the expected body of BodyKeysInOrder, and the client tests below
// send the same two messages, so changing a text here breaks that exact comparison.
const std::vector<ChatMessage> kMsgs = {{"system", "s"}, {"user", "hi"}};

std::string text_of(const AppError& e) { return app_error_text(e); }

// Shortens the client's two time limits for each test and puts the long ones back afterwards. They
// are set by a free function and so apply to the whole process, which is why TearDown has to
// restore them. With one second of stall lasting 20 ms, a 60 s stall window takes 60 x 20 ms =
// 1200 ms, and the sleeps in the tests below are chosen around such figures.
class Client : public testing::Test {
 protected:
  void SetUp() override { local_client_set_limits_for_tests(1500ms, 20ms); }  // 1 s of stall = 20 ms here
  void TearDown() override { local_client_set_limits_for_tests(15000ms, 1000ms); }
};

}  // namespace

TEST(ChatRequest, BodyKeysInOrder) {
  // Comparing the dumped text, not parsed values, pins the key order and the number format as
  // well. The temperature is passed as a float and has to come out as 0.4; widened to a double and
  // printed in full it would read 0.4000000059604645. With no grammar and no progress wanted, both
  // keys are left out, not written as null or false.
  EXPECT_EQ(json_dump(chat_request_body(kMsgs, 0.4f, 512, false, std::nullopt, false)),
            R"({"messages":[{"role":"system","content":"s"},{"role":"user","content":"hi"}],"temperature":0.4,)"
            R"("max_tokens":512,"stream":false,"cache_prompt":true})");
  EXPECT_EQ(json_dump(chat_request_body({}, 0.1f, 8, true, "root ::= \"a\"", true)),
            R"({"messages":[],"temperature":0.1,"max_tokens":8,"stream":true,"cache_prompt":true,)"
            R"("grammar":"root ::= \"a\"","return_progress":true})");
}

TEST(StreamReader, Cases) {
  // Ends the line with a single line feed. The reader is expected to act on each finished line,
  // without waiting for the blank line that closes an event in the server-sent events format.
  auto chunk = [](const std::string& body) { return "data: " + body + "\n"; };
  struct Case {
    const char* name;
    // Each piece is one call of sse_feed, so the cuts between pieces stand for the places where
    // the network may split the stream: inside a JSON key, or between the two bytes of one UTF-8
    // character.
    std::vector<std::string> pieces;
    std::string text;
    // What the callback received, call by call. Two choices in one chunk give two calls, and empty
    // or null content gives none. The row on unreadable chunks starts one with a good "a" followed
    // by a choice without a delta; the "a" must not show up, so a chunk has to be read to its end
    // before any of its text is handed on.
    std::vector<std::string> sunk;
    std::optional<std::string> finish;
    bool done;
  } cases[] = {
      {"one line", {chunk(R"({"choices":[{"delta":{"content":"ab"}}]})")}, "ab", {"ab"}, {}, false},
      {"a line split across pieces",
       {"data: {\"choices\":[{\"del", "ta\":{\"content\":\"ab\"}}]}", "\n"}, "ab", {"ab"}, {}, false},
      {"a character split across pieces",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"\xC3", "\xA9\"}}]}\n"}, "\xC3\xA9", {"\xC3\xA9"}, {}, false},
      {"[DONE] with CR ends the feed",
       {chunk(R"({"choices":[{"delta":{"content":"a"}}]})"), "data: [DONE]\r\n",
        chunk(R"({"choices":[{"delta":{"content":"late"}}]})")},
       "a", {"a"}, {}, true},
      {"two choices in order", {chunk(R"({"choices":[{"delta":{"content":"x"}},{"delta":{"content":"y"}}]})")},
       "xy", {"x", "y"}, {}, false},
      {"empty and null content are not handed on",
       {chunk(R"({"choices":[{"delta":{"content":""}}]})"), chunk(R"({"choices":[{"delta":{"content":null}}]})"),
        chunk(R"({"choices":[{"delta":{}}]})")},
       "", {}, {}, false},
      {"finish_reason replaced, null keeps it",
       {chunk(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"),
        chunk(R"({"choices":[{"delta":{},"finish_reason":"length"}]})"),
        chunk(R"({"choices":[{"delta":{},"finish_reason":null}]})")},
       "", {}, "length", false},
      {"unreadable chunks skipped whole",
       {chunk("not json"), chunk(R"({"choices":[{"delta":{"content":"a"}},{"nodelta":1}]})"),
        chunk(R"({"choices":[{"delta":{"content":5}}]})"), chunk(R"({"prompt_progress":{"total":3}})"),
        chunk(R"({"choices":[{"delta":{"content":"ok"}}]})")},
       "ok", {"ok"}, {}, false},
      {"other lines ignored", {": keep-alive\n", "event: x\n", "data:{}\n", "\n", "data: \n"}, "", {}, {}, false},
      {"no line feed yet: nothing", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}"}, "", {}, {}, false},
      {"invalid UTF-8 replaced", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF\"}}]}\n"}, "a\xEF\xBF\xBD",
       {"a\xEF\xBF\xBD"}, {}, false},
  };
  for (const auto& c : cases) {
    // One accumulator lives through all pieces of a row, because it has to carry an unfinished
    // line from one call to the next. A fresh one per row keeps the rows apart.
    SseAccumulator acc;
    std::vector<std::string> sunk;
    for (const auto& p : c.pieces) sse_feed(acc, p, [&](const std::string& s) { sunk.push_back(s); });
    EXPECT_EQ(acc.text, c.text) << c.name;
    EXPECT_EQ(sunk, c.sunk) << c.name;
    EXPECT_EQ(acc.finish_reason, c.finish) << c.name;
    EXPECT_EQ(acc.done, c.done) << c.name;
  }
}

TEST(StreamReader, CompletionFromStream) {
  struct Case {
    std::string text;
    std::optional<std::string> finish;
    StreamEnd end;
    // The stream carries no usage here, so the count is estimated as characters divided by four,
    // rounded down: 9 characters give 2, 3 give 0. Four two-byte characters are 8 bytes but still
    // give 1.
    int64_t tokens;
    // An answer counts as truncated when the finish reason is "length" or when the stream ended in
    // a way other than Finished, even if "stop" had already arrived. Only Cancelled and Paused
    // also set stopped, so a stall or an early close can be told from a stop that was asked for.
    bool truncated, stopped;
  } cases[] = {
      {"123456789", "stop", StreamEnd::Finished, 2, false, false},
      {"abc", std::nullopt, StreamEnd::Finished, 0, false, false},
      {"abcd", "length", StreamEnd::Finished, 1, true, false},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "stop", StreamEnd::Finished, 1, false, false},  // characters, not bytes
      {"abcd", "stop", StreamEnd::ClosedEarly, 1, true, false},
      {"abcd", std::nullopt, StreamEnd::Stalled, 1, true, false},
      {"abcd", std::nullopt, StreamEnd::Cancelled, 1, true, true},
      {"abcd", "stop", StreamEnd::Paused, 1, true, true},
  };
  for (const auto& c : cases) {
    SseAccumulator acc;
    acc.text = c.text;
    acc.finish_reason = c.finish;
    auto r = local_completion_from_stream(acc, c.end);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.prompt_tokens, 0);
    EXPECT_EQ(r.completion_tokens, c.tokens) << c.text;
    EXPECT_EQ(r.truncated, c.truncated) << c.text << " " << static_cast<int>(c.end);
    EXPECT_EQ(r.stopped, c.stopped) << static_cast<int>(c.end);
  }
}

TEST(ChatErrors, StatusMapping) {
  struct Case {
    long status;
    // The PROMPT_TOO_LARGE marker needs both status 400 and one of the known phrases, matched in
    // any letter case. The same phrase under status 500 stays a plain server error, as does a 400
    // about something else. The body is quoted with its own letter case kept, although the match
    // ignores it.
    std::string body, want;
  } cases[] = {
      {400, "request exceeds the Context Length", "local-model: PROMPT_TOO_LARGE: local server 400: request exceeds the Context Length"},
      {400, "{\"type\":\"exceed_context_size_error\"}", "local-model: PROMPT_TOO_LARGE: local server 400: {\"type\":\"exceed_context_size_error\"}"},
      {400, "the available CONTEXT SIZE", "local-model: PROMPT_TOO_LARGE: local server 400: the available CONTEXT SIZE"},
      {400, "bad grammar", "local-model: local server returned 400: bad grammar"},
      {500, "context length", "local-model: local server returned 500: context length"},
      {503, "", "local-model: local server returned 503: "},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(local_server_error(c.status, c.body)), c.want);
}

TEST(CancelSet, EmptyIdsAndTheCap) {
  std::atomic<bool> paused{false};
  // A stream without an id of its own asks with an empty one, as most rows of the token stream
  // test do. If the empty id were stored, a single such cancel would stop all of those streams.
  cancel_local_completion("");
  EXPECT_EQ(stream_stop_check(paused, ""), StopCheck::GoOn) << "an empty id never cancels";
  cancel_local_completion("a");
  EXPECT_EQ(stream_stop_check(paused, "a"), StopCheck::Cancelled);
  // Together with "a" these are 1 + 31 = 32 ids, exactly the number that fits. Asking about "a"
  // before did not use it up: a check only looks, and the id stays until it is removed or the set
  // is emptied.
  for (int i = 0; i < 31; ++i) cancel_local_completion("x" + std::to_string(i));
  EXPECT_EQ(stream_stop_check(paused, "a"), StopCheck::Cancelled) << "32 ids held";
  cancel_local_completion("b");  // the 33rd empties the set first
  // The price of emptying the set at the cap: a cancel that was recorded earlier is forgotten, and
  // its stream would go on.
  EXPECT_EQ(stream_stop_check(paused, "a"), StopCheck::GoOn);
  EXPECT_EQ(stream_stop_check(paused, "b"), StopCheck::Cancelled);
  paused = true;
  EXPECT_EQ(stream_stop_check(paused, "b"), StopCheck::Paused) << "the panic stop is checked first";
  // Removes the one id still held. The set belongs to the whole process, so this also leaves it
  // empty for the tests that run later.
  cancel_set_remove("b");
  paused = false;
  EXPECT_EQ(stream_stop_check(paused, "b"), StopCheck::GoOn);
}

TEST_F(Client, OneShotReplies) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;  // "text|prompt|completion" or the error text
  } cases[] = {
      {"content and usage",
       StandIn::json_reply(200, R"({"choices":[{"message":{"role":"assistant","content":"yes"}}],)"
                                R"("usage":{"prompt_tokens":7,"completion_tokens":1}})"),
       "yes|7|1"},
      {"no usage", StandIn::json_reply(200, R"({"choices":[{"message":{"role":"assistant","content":"a"}}]})"), "a|0|0"},
      {"first content null", StandIn::json_reply(200, R"({"choices":[{"message":{"role":"assistant","content":null}},)"
                                                      R"({"message":{"role":"assistant","content":"b"}}]})"),
       "local-model: local server returned no completion choices"},
      {"no choices", StandIn::json_reply(200, R"({"choices":[]})"),
       "local-model: local server returned no completion choices"},
      {"a choice without a message", StandIn::json_reply(200, R"({"choices":[{"text":"x"}]})"),
       "local-model: could not parse local server response: missing field `message`"},
      {"context overflow", StandIn::json_reply(400, "exceeds the available context size"),
       "local-model: PROMPT_TOO_LARGE: local server 400: exceeds the available context size"},
      {"server error", StandIn::json_reply(500, "boom"), "local-model: local server returned 500: boom"},
  };
  // Only the first choice counts: the row with null content in it fails although the second choice
  // holds "b". Missing usage, by contrast, is no error and reads as zero for both counts.
  for (const auto& c : cases) {
    StandIn s([&](int fd, const std::string&) { StandIn::send_all(fd, c.reply); });
    auto r = local_chat_once(s.port(), kMsgs, "root ::= \"yes\"", 0.0f, 8);
    // Folds success and failure into one string, so a single comparison per row also catches an
    // error where an answer was expected, and the other way round.
    std::string got = r ? r->text + "|" + std::to_string(r->prompt_tokens) + "|" + std::to_string(r->completion_tokens)
                        : text_of(r.error());
    EXPECT_EQ(got, c.want) << c.name;
    std::string req = s.last_request();
    EXPECT_NE(req.find("POST /v1/chat/completions HTTP/1.1\r\n"), std::string::npos) << c.name;
    EXPECT_NE(req.find("\r\nAuthorization: Bearer "), std::string::npos) << c.name;
    // The closing brace is part of the searched text. It shows that the grammar is the last key
    // and that a one-shot request does not ask for progress reports.
    EXPECT_NE(req.find(R"("stream":false,"cache_prompt":true,"grammar":"root ::= \"yes\""})"), std::string::npos)
        << req;
  }
}

TEST_F(Client, OneShotLimitAndNothingListening) {
  // Takes the request but sends no byte, and stays silent for longer than the 1500 ms set by the
  // fixture.
  StandIn silent([](int, const std::string&) { std::this_thread::sleep_for(2500ms); });
  auto r = local_chat_once(silent.port(), kMsgs, std::nullopt, 0.4f, 8);
  ASSERT_FALSE(r);
  EXPECT_TRUE(text_of(r.error()).starts_with("local-model: request to local server failed: ")) << text_of(r.error());

  // A refused connection has to start with the same words as an unanswered one. What follows the
  // prefix comes from the transport, so neither check looks at it.
  auto none = local_chat_once(released_port(), kMsgs, std::nullopt, 0.4f, 8);
  ASSERT_FALSE(none);
  EXPECT_TRUE(text_of(none.error()).starts_with("local-model: request to local server failed: "));
}

TEST_F(Client, StreamEndings) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // sent one by one; then the socket is held open or closed
    bool hold_open;
    // The stalled row asks for 3 s but gets the smallest window, 5 s, which lasts 5 x 20 ms = 100
    // ms here. Its error text still names the 3 s that were asked for.
    uint64_t stall_secs;
    // Decides whether a finish reason of "length" is an error or an ordinary answer. The two
    // "length" rows send the same stream and differ only in this flag.
    bool fail_on_truncation;
    std::string want;  // "text|completion" or the error text
  } cases[] = {
      {"finished", {StandIn::stream_head(), StandIn::delta("hello "), StandIn::delta("world", "stop"), "data: [DONE]\n\n"},
       false, 60, true, "hello world|2"},
      {"length without the flag", {StandIn::stream_head(), StandIn::delta("abcd", "length"), "data: [DONE]\n"}, false, 60,
       false, "abcd|1"},
      {"length with the flag", {StandIn::stream_head(), StandIn::delta("abcd", "length"), "data: [DONE]\n"}, false, 60,
       true, "local-model: local model output truncated at max_tokens"},
      {"closed right after the head", {StandIn::stream_head()}, false, 60, false,
       "local-model: local model stream closed before completion (truncated/crashed)"},
      {"closed after some text", {StandIn::stream_head(), StandIn::delta("abc")}, false, 60, false,
       "local-model: local model stream closed before completion (truncated/crashed)"},
      {"stalled: the window is at least 5", {StandIn::stream_head(), StandIn::delta("abc")}, true, 3, false,
       "local-model: local model stalled: no output for 3s"},
      {"context overflow", {StandIn::json_reply(400, "context length exceeded")}, false, 60, false,
       "local-model: PROMPT_TOO_LARGE: local server 400: context length exceeded"},
  };
  for (const auto& c : cases) {
    StandIn s([&](int fd, const std::string&) {
      for (const auto& w : c.writes) {
        StandIn::send_all(fd, w);
        // The pause gives the client a chance to read each write by itself, so the text has to be
        // put together from several reads.
        std::this_thread::sleep_for(5ms);
      }
      // Holds the socket for much longer than the 100 ms window, so that the client sees silence
      // and not a closed connection, which would give the other error.
      if (c.hold_open) std::this_thread::sleep_for(600ms);
    });
    auto start = std::chrono::steady_clock::now();
    auto r = local_chat_stream(s.port(), kMsgs, std::nullopt, 0.4f, 512, c.stall_secs, c.fail_on_truncation);
    // The token count is the same estimate as in CompletionFromStream: "hello world" has 11
    // characters, and 11 / 4 gives 2.
    std::string got = r ? r->text + "|" + std::to_string(r->completion_tokens) : text_of(r.error());
    EXPECT_EQ(got, c.want) << c.name;
    if (c.hold_open) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "the window is 5 x 20 ms here";
    }
    EXPECT_NE(s.last_request().find(R"("stream":true,"cache_prompt":true,"return_progress":true})"), std::string::npos);
  }
}

TEST_F(Client, TokenStreamSinkStopsAndStalls) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::function<void(std::atomic<bool>&, const std::string&)> after_writes;  // runs while the server is silent
    std::string cancel_id;
    // Each chunk is written as its number and its text, counted from 0. Unlike local_chat_stream,
    // this call returns the text it has when the stream stalls, marked as truncated; only a stream
    // that broke off before any text is an error.
    std::string want;  // "text|truncated|stopped|chunks" or the error text
  } cases[] = {
      {"finished", {StandIn::stream_head(), StandIn::delta("a"), StandIn::delta("b", "stop"), "data: [DONE]\n"}, nullptr,
       "", "ab|0|0|0:a,1:b"},
      {"stall after one piece returns its text", {StandIn::stream_head(), StandIn::delta("abc")}, nullptr, "",
       "abc|1|0|0:abc"},
      {"panic stop while the server is silent",
       {StandIn::stream_head(), StandIn::delta("a"), StandIn::delta("b")},
       [](std::atomic<bool>& p, const std::string&) { p = true; }, "", "ab|1|1|0:a,1:b"},
      {"cancel by id while the server is silent", {StandIn::stream_head(), StandIn::delta("a")},
       [](std::atomic<bool>&, const std::string& id) { cancel_local_completion(id); }, "c-1", "a|1|1|0:a"},
      {"closed with no text", {StandIn::stream_head()}, nullptr, "",
       "local-model: local model stream closed before completion (truncated/crashed)"},
      {"stalled with no text", {StandIn::stream_head(), ": keep-alive comment without a line feed"}, nullptr, "",
       "local-model: local model stalled: no output for 60s"},
  };
  for (const auto& c : cases) {
    std::atomic<bool> paused{false};
    // The row's name decides this: one that contains "closed" lets the socket close after its
    // writes, and the others hold it open. Renaming a row can therefore change what it tests. The
    // "finished" row is held too, so its end must come from [DONE] and not from the close.
    bool hold = std::string(c.name).find("closed") == std::string::npos;
    StandIn s([&](int fd, const std::string&) {
      for (const auto& w : c.writes) {
        StandIn::send_all(fd, w);
        std::this_thread::sleep_for(5ms);
      }
      if (c.after_writes) {
        // Leaves the client time to take in the pieces already sent, since the expected text of
        // the stopped rows includes them.
        std::this_thread::sleep_for(20ms);
        c.after_writes(paused, c.cancel_id);
      }
      // Must outlast the stall window of 60 x 20 ms = 1200 ms; otherwise the stalled rows would
      // end by a closed connection.
      if (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1400));
    });
    std::vector<TokenChunk> chunks;
    TokenSink sink([&](const TokenChunk& t) { chunks.push_back(t); });
    auto start = std::chrono::steady_clock::now();
    auto r = local_chat_stream_tokens(s.port(), kMsgs, 0.4f, 512, 60, sink, paused, c.cancel_id);
    std::string got;
    if (r) {
      got = r->text + "|" + std::to_string(r->truncated) + "|" + std::to_string(r->stopped) + "|";
      for (size_t i = 0; i < chunks.size(); ++i) got += (i ? "," : "") + std::to_string(chunks[i].seq) + ":" + chunks[i].text;
    } else {
      got = text_of(r.error());
    }
    EXPECT_EQ(got, c.want) << c.name;
    if (c.after_writes) {
      // Half of the 1200 ms stall window. No byte arrives after the stop is set, so a client that
      // looked for stops only when data came in would return too late.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms) << c.name << ": the stop waited";
    }
    cancel_set_remove(c.cancel_id);
  }
}

// The one whole exchange the embedding server's requests go through.
TEST(LoopbackExchange, GetAndPostWithTheirHeadersAndAnyProxySettingIgnored) {
  // A proxy setting must never carry the key or a text away from this computer.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("no_proxy", "", 1);
  const std::string raw = std::string("{\"error\":\"") + "\xff" + "\"}";  // kept byte for byte
  StandIn s([&](int fd, const std::string& req) {
    StandIn::send_all(fd, req.starts_with("GET ") ? StandIn::json_reply(200, "{\"status\":\"ok\"}")
                                                  : "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " +
                                                        std::to_string(raw.size()) + "\r\nConnection: close\r\n\r\n" +
                                                        raw);
  });

  // A null body makes the request a GET, and a null key leaves the Authorization header out.
  auto health = loopback_exchange(s.port(), "/health", nullptr, nullptr, 2000ms);
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->status, 200);
  // The reason phrase is handed on as the server wrote it; it is not replaced by the usual "OK"
  // for status 200.
  EXPECT_EQ(health->reason, "X");
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}");
  std::string req = s.last_request();
  EXPECT_TRUE(req.starts_with("GET /health HTTP/1.1\r\n")) << req;
  EXPECT_EQ(req.find("Authorization"), std::string::npos) << req;

  const std::string body = R"({"input":"hello"})", key = "k3y";
  auto post = loopback_exchange(s.port(), "/v1/embeddings", &body, &key, 2000ms);
  ASSERT_TRUE(post) << post.error();
  // A 500 still counts as a completed exchange, with status, reason and body for the caller to
  // judge. The error side is kept for requests that got no usable answer.
  EXPECT_EQ(post->status, 500);
  EXPECT_EQ(post->reason, "Internal Server Error");
  // The stream reader turns a stray \xFF into the replacement character; the exchange must hand it
  // back unchanged.
  EXPECT_EQ(post->body, raw);
  req = s.last_request();
  EXPECT_TRUE(req.starts_with("POST /v1/embeddings HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\nAuthorization: Bearer k3y\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req;
  EXPECT_EQ(req.find("Expect:"), std::string::npos) << req;
  EXPECT_TRUE(req.ends_with("\r\n\r\n" + body)) << req;

  // Nothing listening: the transport's own text, not the no-client marker.
  auto none = loopback_exchange(released_port(), "/health", nullptr, nullptr, 2000ms);
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().starts_with(kLocalHttpNoClient)) << none.error();
  EXPECT_EQ(none.error(), "Couldn't connect to server");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("no_proxy");
}

namespace {

// Sends head, then chunk after chunk of `piece` until `total` bytes went or the client hung up.
void send_long(int fd, const std::string& head, const std::string& piece, size_t total) {
  StandIn::send_all(fd, head);
  for (size_t sent = 0; sent < total; sent += piece.size()) {
    // The readers below hang up early on purpose. Without MSG_NOSIGNAL the next send would raise
    // SIGPIPE and end the whole test program; with it the call just fails and the loop stops.
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return;
  }
}

// The highest resident memory so far, which Linux gives in KiB. It does not fall when memory is
// freed, so only the difference between two readings says something about the code in between.
long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

// A local server that answers 200 MiB, or JSON nested 100,000 deep: each
// reader refuses with a clear error, and the peak memory of the process
// grows by far less than the answer.
TEST_F(Client, HostileAnswersAreRefusedWithinBounds) {
  const size_t k200MiB = size_t{200} << 20;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string piece(64 << 10, 'x');
  const std::string declared = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(k200MiB) + "\r\nConnection: close\r\n\r\n";
  // Without a Content-Length the body ends where the connection closes, so the reader cannot
  // refuse by the header and has to count what arrives.
  const std::string undeclared = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
  const std::string error_head = "HTTP/1.1 500 X\r\nContent-Length: " + std::to_string(k200MiB) + "\r\nConnection: close\r\n\r\n";
  const long before = peak_rss_kb();
  struct Case {
    const char* name;
    std::function<void(int)> serve;
    // The limits differ by status: a good answer is refused above 16 MiB, while an error body is
    // cut at 64 KiB and what was read up to there is still quoted.
    std::string want;
  } cases[] = {
      {"deep", [&](int fd) { StandIn::send_all(fd, StandIn::json_reply(200, deep)); },
       "local-model: could not parse local server response: nesting deeper than 512 levels"},
      {"200 MiB declared", [&](int fd) { send_long(fd, declared, piece, k200MiB); },
       "local-model: could not parse local server response: the answer is larger than 16 MiB (reading stopped there)"},
      {"200 MiB undeclared", [&](int fd) { send_long(fd, undeclared, piece, k200MiB); },
       "local-model: could not parse local server response: the answer is larger than 16 MiB (reading stopped there)"},
      {"200 MiB error", [&](int fd) { send_long(fd, error_head, piece, k200MiB); },
       "local-model: local server returned 500: " + std::string(64 << 10, 'x')},
  };
  for (const auto& c : cases) {
    StandIn s([&](int fd, const std::string&) { c.serve(fd); });
    auto r = local_chat_once(s.port(), kMsgs, std::nullopt, 0.4f, 8);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(text_of(r.error()), c.want) << c.name;
  }

  struct StreamCase {
    const char* name;
    std::function<void(int)> serve;
    // Two limits work side by side. The first row sends no line feed and hits the limit of 1 MiB
    // per line. The second sends lines of about 60,000 bytes, each well below that, and hits the
    // 16 MiB limit for the whole answer after roughly 280 of them.
    std::string want;
  } streams[] = {
      {"a 200 MiB line", [&](int fd) { send_long(fd, StandIn::stream_head() + "data: ", piece, k200MiB); },
       "local-model: stream read error: a line of the stream is longer than 1 MiB (reading stopped there)"},
      {"200 MiB of text", [&](int fd) { send_long(fd, StandIn::stream_head(), StandIn::delta(std::string(60000, 'y')), k200MiB); },
       "local-model: stream read error: the streamed answer is longer than 16 MiB (reading stopped there)"},
      {"a deep piece is skipped", [&](int fd) {
         // The nested line is 200,000 brackets long, so it passes the line limit and fails only on
         // its depth. Like other unreadable chunks it is skipped, and the stream goes on to "ok",
         // whose 2 characters count as 0 tokens.
         StandIn::send_all(fd, StandIn::stream_head() + "data: " + deep + "\n\n" + StandIn::delta("ok", "stop") + "data: [DONE]\n\n");
       },
       "ok|0"},
  };
  for (const auto& c : streams) {
    StandIn s([&](int fd, const std::string&) { c.serve(fd); });
    auto r = local_chat_stream(s.port(), kMsgs, std::nullopt, 0.4f, 512, 60, false);
    std::string got = r ? r->text + "|" + std::to_string(r->completion_tokens) : text_of(r.error());
    EXPECT_EQ(got, c.want) << c.name;
  }

  // The plain exchange has a smaller limit of its own, 8 MiB. The 20 s allowed are generous, so
  // that the size and not the time ends the reading.
  StandIn exchange([&](int fd, const std::string&) { send_long(fd, declared, piece, k200MiB); });
  auto e = loopback_exchange(exchange.port(), "/v1/embeddings", nullptr, nullptr, 20000ms);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "the answer is larger than 8 MiB (reading stopped there)");

  // 96 x 1024 KiB is 96 MiB, less than half of one answer. The bound covers all the exchanges
  // above together, because the first reading was taken before the first of them.
  EXPECT_LT(peak_rss_kb() - before, 96 * 1024) << "an answer is never held whole, nor twice";
}
