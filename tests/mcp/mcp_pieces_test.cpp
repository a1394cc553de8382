// The pure pieces of the MCP sign-in and call: the callback query, the
// metadata addresses, the authorization address, the sign-in records, the
// dead-sign-in rule, the unauthorized-reply test, the page-path check, and a
// call to a stand-in server (a remote peer) that dies while it is in flight.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "cloud/mcp_browser.h"
#include "cloud/mcp_call.h"
#include "cloud/mcp_signin.h"
#include "cloud/mcp_tokens.h"
#include "kernel/app_handle.h"
#include "support/stub_http.h"

using namespace korvane;

namespace {

// Flattens an outcome into one string so the table below can compare kind and value in a single
// check. The brackets make an empty value or a stray space visible. Only Code and Error print
// their value, so a value carried by another kind would go unnoticed here.
std::string show(const CallbackOutcome& o) {
  switch (o.kind) {
    case CallbackOutcome::NotCallback: return "not-callback";
    case CallbackOutcome::Code: return "code [" + o.value + "]";
    case CallbackOutcome::Declined: return "declined";
    case CallbackOutcome::Error: return "error [" + o.value + "]";
    case CallbackOutcome::NoCode: return "no-code";
  }
  // The switch has no default label, so a compiler with switch warnings on can point out a new
  // kind that has no text yet.
  return "?";
}

}  // namespace

TEST(McpCallback, ParsesTheRedirect) {
  struct Case {
    const char* target;
    std::string want;
  };
  // The parser is given "S" as the expected state, and a missing or different state makes the
  // request not-callback even when a code is present. After that an error wins over a code, and
  // the last of two codes wins. Values are form-decoded: in a+b%2Bc the plus becomes a space and
  // %2B becomes a plus, giving "a b+c". Parameter names are not decoded, so co%64e is not code.
  // Broken escapes are dropped: a%zzb gives ab, and a%4 gives a.
  const Case cases[] = {
      {"/callback?code=abc&state=S", "code [abc]"},
      {"/callback?state=S&code=a+b%2Bc", "code [a b+c]"},
      {"/callback?co%64e=abc&state=S", "no-code"},
      {"/callback?code=abc&state=T", "not-callback"},
      {"/callback?code=abc&state=S1", "not-callback"},
      {"/callback?code=abc", "not-callback"},
      {"/favicon.ico", "not-callback"},
      {"/Callback?code=abc&state=S", "not-callback"},
      {"/callback/?code=abc&state=S", "not-callback"},
      {"", "not-callback"},
      {"/callback?state=S&error=access_denied&code=abc", "declined"},
      {"/callback?state=S&error=server_error", "error [server_error]"},
      {"/callback?state=S&error=%3Cb%3Ex", "error [<b>x]"},
      {"/callback?state=S&code=", "no-code"},
      {"/callback?state=S", "no-code"},
      {"/callback?state=S&code=first&code=second", "code [second]"},
      {"/callback?state=S&code=a%zzb&novalue", "code [ab]"},
      {"/callback?state=S&code=a%4", "code [a]"},
      {"/callback?state=S&code=%C3%A9", "code [\xC3\xA9]"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(callback_target_parse(c.target, "S")), c.want) << c.target;
}

TEST(McpCallback, AnswersOnTheWire) {
  EXPECT_EQ(callback_answer({CallbackOutcome::NotCallback, {}}),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Counts the bytes apart from the literal above: 24 for the status line, 19 for each of the two
  // headers and 2 for the blank line make 64.
  EXPECT_EQ(callback_answer({CallbackOutcome::NotCallback, {}}).size(), 64u);
  struct Case {
    CallbackOutcome::Kind kind;
    const char* title;
    bool check;
  };
  for (const Case c : {Case{CallbackOutcome::Code, "Done.", true}, Case{CallbackOutcome::Declined, "Not connected.", false},
                       Case{CallbackOutcome::Error, "Sign-in did not finish.", false},
                       Case{CallbackOutcome::NoCode, "Sign-in did not finish.", false}}) {
    // The same markup goes in as the value for all four kinds, so the last check of the loop also
    // covers kinds that have no use for a value.
    std::string a = callback_answer({c.kind, "<script>x</script>"});
    size_t head_end = a.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // Content-Length is checked against the body as received. It has to count bytes, not
    // characters: the check mark on the Code page takes three bytes in UTF-8.
    std::string body = a.substr(head_end + 4);
    EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(body.find(std::string(">") + c.title + "</h2>"), std::string::npos) << c.title;
    EXPECT_EQ(body.find("\u2713") != std::string::npos, c.check) << c.title;
    EXPECT_EQ(body.find("<script>"), std::string::npos) << "the error value is never put into the page";
  }
}

TEST(McpDiscovery, Addresses) {
  struct Header {
    const char* header;
    std::optional<std::string> want;
  };
  // The value may be quoted or bare, and a bare one ends at the comma. An absent parameter and an
  // empty one both give nullopt, so a caller never gets an empty address.
  const Header headers[] = {
      {R"(Bearer resource_metadata="https://a.example/meta")", "https://a.example/meta"},
      {R"(Bearer resource_metadata=https://a.example/meta, scope="x")", "https://a.example/meta"},
      {R"(Bearer resource_metadata="https://a.example/meta", scope=x)", "https://a.example/meta"},
      {R"(Bearer realm="x")", std::nullopt},
      {R"(Bearer resource_metadata="")", std::nullopt},
  };
  for (const auto& h : headers) EXPECT_EQ(www_authenticate_resource_metadata(h.header), h.want) << h.header;

  using V = std::vector<std::string>;
  // The host is lowercased, the default port 443 goes, and so do the query and the trailing slash.
  // The address for the path comes before the one for the whole host, and the order is part of the
  // comparison.
  EXPECT_EQ(protected_resource_metadata_urls("https://Mcp.Example:443/mcp/?x=1"),
            (V{"https://mcp.example/.well-known/oauth-protected-resource/mcp",
               "https://mcp.example/.well-known/oauth-protected-resource"}));
  // With no path beyond "/" the two addresses would be equal, so just one is returned. A port
  // other than the default stays.
  EXPECT_EQ(protected_resource_metadata_urls("https://mcp.example:8443/"),
            (V{"https://mcp.example:8443/.well-known/oauth-protected-resource"}));
  // Text that does not parse as an address is not an error here: the well-known path is simply
  // appended to it.
  EXPECT_EQ(well_known_url("not a url", "x"), "not a url/.well-known/x");
  // Unlike the metadata addresses, the identifier keeps its query and loses only the fragment. A
  // bare host gains a "/", and text that cannot be parsed comes back unchanged.
  EXPECT_EQ(resource_identifier("HTTPS://Mcp.Example:443/a?b=1#frag"), "https://mcp.example/a?b=1");
  EXPECT_EQ(resource_identifier("https://mcp.example"), "https://mcp.example/");
  EXPECT_EQ(resource_identifier("::not"), "::not");
  // A query already in the endpoint is kept and the parameters follow it after "&". Values are
  // form-encoded, so "c 1" becomes c+1.
  EXPECT_EQ(authorize_url("https://as.example/auth?x=1", "c 1", "http://127.0.0.1:5/callback", "CH", "ST",
                          std::string("a b"), "https://mcp.example/"),
            "https://as.example/auth?x=1&response_type=code&client_id=c+1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback"
            "&code_challenge=CH&code_challenge_method=S256&state=ST&resource=https%3A%2F%2Fmcp.example%2F&scope=a+b");
  EXPECT_EQ(authorize_url("nope", "c", "r", "h", "s", std::nullopt, "x"),
            "http://invalid/?response_type=code&client_id=c&redirect_uri=r&code_challenge=h&code_challenge_method=S256"
            "&state=s&resource=x");
  // Only the first entry that is not blank counts, trimmed: "  " is skipped, " read " gives
  // "read", and "write" is not added to it.
  EXPECT_EQ(requested_scope(std::vector<std::string>{"  ", " read ", "write"}), "read");
  EXPECT_EQ(requested_scope(std::vector<std::string>{}), std::nullopt);
  EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
  auto p = pkce_pair();
  // 43 is the shortest verifier PKCE allows. The challenge has the same length because a SHA-256
  // digest of 32 bytes in unpadded base64url takes 256 / 6 = 42.67 characters, rounded up.
  EXPECT_EQ(p.verifier.size(), 43u);
  EXPECT_EQ(p.challenge.size(), 43u);
  EXPECT_EQ(oauth_state_new().size(), 22u);
  // Two calls must differ, since the callback is matched to its sign-in by this value.
  EXPECT_NE(oauth_state_new(), oauth_state_new());
}

TEST(McpRecords, ReadStrictly) {
  // Turns either result into one line, with "-" for an optional field that was not given, so
  // absent and empty stay distinguishable.
  auto token = [](const std::string& t) {
    auto r = read_token_response(t);
    if (!r) return "error " + r.error();
    return "access=" + r->access_token + " refresh=" + r->refresh_token.value_or("-") +
           " expires_in=" + (r->expires_in ? std::to_string(*r->expires_in) : "-") + " scope=" + r->scope.value_or("-");
  };
  // The unknown field x is ignored; providers may add fields of their own.
  EXPECT_EQ(token(R"({"access_token":"a","expires_in":3600,"x":1})"), "access=a refresh=- expires_in=3600 scope=-");
  // A refusal names the kind of a wrong value, never the value: these answers carry tokens.
  EXPECT_EQ(token(R"({"access_token":"a","expires_in":3600.0})"), "error invalid type: floating point, expected u64");
  // The lifetime must be an unsigned JSON integer. 3600.0 is refused although it is whole, and -1
  // although it is an integer.
  EXPECT_EQ(token(R"({"access_token":"a","expires_in":-1})"), "error invalid type: integer, expected u64");
  EXPECT_EQ(token(R"({"access_token":["AT-1"]})"), "error invalid type: sequence, expected a string");
  EXPECT_EQ(token(R"({"expires_in":1})"), "error missing field `access_token`");
  // A repeated field is refused, where the callback query takes the last one.
  EXPECT_EQ(token(R"({"access_token":"a","access_token":"b"})"), "error duplicate field `access_token`");
  // The text after the closing brace is what makes this invalid.
  EXPECT_EQ(token(R"({"access_token":"AT-2","scope":null} x)"), "error the answer is not valid JSON");
  EXPECT_EQ(token(R"([1])"), "error invalid type: sequence, expected struct TokenResponse");

  StoredOAuth rec{"a", std::nullopt, "https://as/t", "c", "https://r/", "s", 17};
  // Compared as exact text, which fixes the field order and shows that an absent refresh token is
  // written as null, not left out.
  EXPECT_EQ(stored_oauth_to_json(rec),
            R"({"access_token":"a","refresh_token":null,"token_endpoint":"https://as/t","client_id":"c","resource":"https://r/","scope":"s","expires_at":17})");
  // Reading is looser than writing: the fields come in another order, other is ignored, and a
  // missing expires_at becomes nullopt. The next check shows that resource may not be missing.
  auto back = read_stored_oauth(R"({"resource":"r","client_id":"c","token_endpoint":"t","access_token":"a","other":1})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->expires_at, std::nullopt);
  EXPECT_EQ(read_stored_oauth(R"({"client_id":"c","token_endpoint":"t","access_token":"a"})").error(),
            "missing field `resource`");

  auto prm = read_protected_resource_metadata(R"({"authorization_servers":null})");
  EXPECT_FALSE(prm) << "null is not an empty list";
  // A missing list reads as empty, while the null above is refused.
  EXPECT_TRUE(read_protected_resource_metadata("{}")->authorization_servers.empty());
  EXPECT_FALSE(read_auth_server_metadata(R"({"authorization_endpoint":"a"})"));
  EXPECT_EQ(read_dcr_response(R"({"client_id":"c","client_secret":"s"})")->client_id, "c");
}

TEST(McpRefreshRule, DeadOnlyForGood) {
  struct Case {
    const char* name;
    long status;
    std::optional<TokenErrorBody> body;
    bool dead;
  };
  // A row is dead when the status is 400 or 401, the error is exactly one of the three names in
  // the first rows, the reply does not say it is retryable, and the description is not the
  // rotation sentence. Each row from "retryable" on breaks one of these conditions, or has no body
  // to judge by.
  const Case cases[] = {
      {"400 invalid_grant", 400, TokenErrorBody{"invalid_grant", {}, {}}, true},
      {"401 invalid_client", 401, TokenErrorBody{"invalid_client", {}, false}, true},
      {"400 unauthorized_client, other description", 400, TokenErrorBody{"unauthorized_client", "gone", {}}, true},
      {"retryable", 401, TokenErrorBody{"invalid_client", {}, true}, false},
      {"rotation sentence", 400, TokenErrorBody{"invalid_grant", std::string(kRotationSentence), {}}, false},
      {"403", 403, TokenErrorBody{"invalid_grant", {}, {}}, false},
      {"500", 500, TokenErrorBody{"invalid_grant", {}, {}}, false},
      {"other error", 400, TokenErrorBody{"invalid_request", {}, {}}, false},
      {"case differs", 400, TokenErrorBody{"Invalid_grant", {}, {}}, false},
      {"no body", 400, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_refresh_is_dead(c.status, c.body), c.dead) << c.name;
}

TEST(McpCall, UnauthorizedReplies) {
  struct Case {
    const char* text;
    bool want;
  };
  // The code must be the JSON integer -32001 inside a top-level object. The same number as a
  // string, as a float or inside a batch array does not count, and text that is not JSON gives
  // false instead of an error.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","error":{"code":-32001}})", true},
      {R"({"error":{"code":-32000}})", false},
      {R"({"error":{"code":"-32001"}})", false},
      {R"({"error":{"code":-32001.0}})", false},
      {R"([{"error":{"code":-32001}}])", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_reply_is_unauthorized(c.text), c.want) << c.text;
}

namespace {

// A stand-in MCP server on loopback that takes one whole request and then
// dies: at once, or after the head and part of the body of its answer.
struct DyingMcpServer {
  int fd = -1;
  // Stays 0 when the constructor returns early because bind or listen failed; no thread is started
  // then either.
  uint16_t port = 0;
  std::thread th;
  explicit DyingMcpServer(std::string last_words) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so the system picks a free one and getsockname reads it back. A
    // fixed port could clash with another process.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Listening starts before the constructor returns, so a client can connect at once, even
    // before the thread reaches accept.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // last_words is copied because the thread outlives the constructor's parameter. this is
    // captured too, so the object must stay where it was built.
    th = std::thread([this, last_words] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      size_t need = std::string::npos;
      // npos stands for a length not yet known. The whole request is read before answering because
      // closing a socket with unread input can reset the connection and lose the answer, which
      // would change the error under test.
      while (need == std::string::npos || got.size() < need) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        auto end = got.find("\r\n\r\n");
        auto cl = got.find("Content-Length: ");
        // The 4 skips the blank line and the 16 skips "Content-Length: ". If the head ends at
        // offset 150 and the length is 46, the request is complete at 150 + 4 + 46 = 200 bytes.
        if (end != std::string::npos && cl != std::string::npos) need = end + 4 + std::stoul(got.substr(cl + 16));
      }
      (void)::send(c, last_words.data(), last_words.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // The thread is joined before the listening socket is closed, because it may still be using it.
  // The join waits for the thread's accept, so a test that starts this server has to connect to it
  // before the object goes out of scope.
  ~DyingMcpServer() {
    if (th.joinable()) th.join();
    if (fd >= 0) ::close(fd);
  }
};

// The least an AppHandle can do: events vanish and exit leaves the test process running. post_main
// runs its function at once on the calling thread, so nothing waits for a main loop that does not
// exist here.
struct NoEvents : AppHandle {
  void emit(const std::string&, const Json&) override {}
  void channel_send(uint64_t, const Json&) override {}
  void post_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}
};

}  // namespace

// A server that dies while a tool call is in flight: the call fails, and only
// a connection that was never made says that nothing was sent.
TEST(McpCall, AServerDyingMidCallFailsWithoutClaimingNothingWasSent) {
  struct Case {
    const char* name;
    // An empty string is not the same as nullptr: the server then takes the request and closes
    // without sending a byte.
    const char* last_words;  // nullptr: nothing listens
    // Only the start of the error text is compared, so the detail that follows may vary by system.
    const char* error;
  } cases[] = {
      {"dies after taking the request", "", "mcp: mcp_call request failed: "},
      {"dies part-way through its answer",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\":",
       "mcp: mcp_call read body failed: "},
      {"already gone", nullptr, "mcp-offline: mcp_call could not connect, nothing was sent: "},
  };
  for (const auto& c : cases) {
    // The state is built anew for each case, so a failed call cannot affect the next one.
    KillSwitchState ks;
    McpRefreshLocks locks;
    NoEvents events;
    // Declared outside the branch so that the server lives through the call, and left empty for
    // the case where nothing listens.
    std::optional<DyingMcpServer> server;
    uint16_t port = 0;
    if (c.last_words) {
      server.emplace(c.last_words);
      port = server->port;
    } else {  // a loopback port bound and released: nothing listens there
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
      ::close(s);
    }
    // The part-way case promises 100 bytes of body and sends 11, so the call gets a status of 200
    // and fails only while reading the body. That is why its expected prefix differs from the one
    // for no answer at all.
    auto r = mcp_call(ks, locks, events, "http://127.0.0.1:" + std::to_string(port) + "/mcp",
                      R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", McpHeaders{}, std::nullopt);
    // This has to stop the test, since the next line reads the error, which exists only on
    // failure. The result is dereferenced in the message alone, which is built only if the call
    // succeeded.
    ASSERT_FALSE(r) << c.name << ": " << json_dump(*r);
    EXPECT_TRUE(app_error_text(r.error()).starts_with(c.error)) << c.name << ": " << app_error_text(r.error());
  }
}

TEST(McpBrowser, RefusesWhatIsNotAPlainPagePath) {
  // No browser may start here: these are all refused before one would.
  const std::string tail = ": only a plain KorvaneWeb page path may open";
  // Strings rather than literals, as the messages and the long path are put together at run time.
  struct Case {
    std::string path;
    std::string want;
  };
  // The message quotes the path, with a quotation mark inside it escaped. The last row is a single
  // segment of 65 letters, refused for its length although its characters are allowed.
  const Case cases[] = {
      {"/", "mcp: refused to open \"/\"" + tail},
      {"", "mcp: refused to open \"\"" + tail},
      {"billing", "mcp: refused to open \"billing\"" + tail},
      {"/a//b", "mcp: refused to open \"/a//b\"" + tail},
      {"/a/", "mcp: refused to open \"/a/\"" + tail},
      {"/a b", "mcp: refused to open \"/a b\"" + tail},
      {"/a.b", "mcp: refused to open \"/a.b\"" + tail},
      {"/a?b=c", "mcp: refused to open \"/a?b=c\"" + tail},
      {"/a%20", "mcp: refused to open \"/a%20\"" + tail},
      {"/a\"b", "mcp: refused to open \"/a\\\"b\"" + tail},
      {"/" + std::string(65, 'a'), "mcp: refused to open \"/" + std::string(65, 'a') + "\"" + tail},
  };
  for (const auto& c : cases) {
    auto r = open_korvane_page(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(app_error_text(r.error()), c.want);
  }
  // Full addresses go through a different function with its own message; a file address is refused
  // there because of its scheme.
  auto r = open_in_browser("file:///etc/passwd");
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()), "mcp: the sign-in page address isn't a web address");
}
