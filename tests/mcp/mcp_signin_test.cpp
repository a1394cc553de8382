// Browser sign-in and the MCP call against the OAuth + MCP test server, with
// the fake browser first on PATH and the real credential store of the test
// session. The commands run in this process where two must overlap (cancel,
// a second sign-in, concurrent calls), and through korvane-invoke otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "cloud/mcp_browser.h"
#include "cloud/mcp_call.h"
#include "cloud/mcp_signin.h"
#include "cloud/mcp_tokens.h"
#include "kernel/app_handle.h"
#include "mcp/oauth_test_server.h"
#include "platform/secret_store.h"
#include "support/invoke.h"

using namespace korvane;
using namespace korvane::test;
using namespace std::chrono_literals;

namespace {

// Stands in for the app shell and records each emitted event as one line of name, space and
// payload, for instance mcp-signed-out {"server_id":"x"}, so a test can compare the whole history
// with a list of strings.
class Events : public AppHandle {
 public:
  void emit(const std::string& event, const Json& payload) override {
    // Two overlapping calls share one Events object and may emit from different threads, so every
    // push goes through the mutex.
    std::lock_guard lk(mu);
    seen.push_back(event + " " + json_dump(payload));
  }
  void channel_send(uint64_t, const Json&) override {}
  // Runs the function at once on the calling thread. There is no main loop here that would pick it
  // up later.
  void post_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}
  // Returns a copy taken under the lock, so the comparison that follows works on a snapshot and
  // not on a vector another thread may still be growing.
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// Folds success and failure into one string, so a single EXPECT_EQ covers both and a mismatch
// prints the error text instead of a bare false.
std::string show(const Result<Json>& r) { return r ? json_dump(*r) : app_error_text(r.error()); }

// gtest builds a new fixture for each test, so the kill switch, locks, pending sign-ins, events
// and the server's counters start fresh. The credential store, the environment and the shortened
// waits outlive it, and SetUp and TearDown have to put those right.
class McpSignin : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here, so id stays empty. TearDown still runs and uses that to
    // leave the credential store alone.
    if (!std::getenv("KORVANE_TEST_ENV")) GTEST_SKIP() << "needs scripts/test-env.sh (a D-Bus session with gnome-keyring)";
    const auto dir = std::filesystem::path(KORVANE_SOURCE_DIR) / "tests" / "mcp" / "fake-browser";
    // The fake browser is a separate program and learns its behaviour from this file. The process
    // id in the name keeps test processes running side by side from changing each other's mode.
    mode_file = std::filesystem::temp_directory_path() / ("korvane-fake-browser-" + std::to_string(getpid()));
    browser("follow");
    static bool path_set = false;
    // PATH belongs to the process, not to the fixture. The static flag keeps the directory from
    // being prepended again for each further test.
    if (!path_set) setenv("PATH", (dir.string() + ":" + std::getenv("PATH")).c_str(), 1);
    path_set = true;
    setenv("KORVANE_FAKE_BROWSER_MODE", mode_file.c_str(), 1);
    // The store is a real one shared by the session, so the id carries the process id and the test
    // name, as in srv-4321-RefusedRefreshes. Two tests or two processes then never touch the same
    // entries.
    id = "srv-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    cleanup();
  }
  void TearDown() override {
    if (!id.empty()) cleanup();
    std::filesystem::remove(mode_file);
    // These waits are set without any fixture object, so a shortened value would carry over into
    // the next test. Restoring them here also covers a test that stopped early at a failed ASSERT.
    mcp_signin_waits_for_tests(900s, 10s);
  }
  // A server can own three entries: the site its token belongs to, the token itself and the OAuth
  // record. Results are dropped because an entry that does not exist is the usual case.
  void cleanup() {
    (void)keychain_delete(mcp_site_account(id));
    (void)keychain_delete(mcp_token_account(id));
    (void)keychain_delete(mcp_oauth_account(id));
  }
  // The temporary stream truncates the file and closes it at the end of this statement, so the new
  // mode is on disk before the next statement can start a browser.
  void browser(const std::string& mode) { std::ofstream(mode_file) << mode; }
  // Blocks until the sign-in has ended one way or another. A test that must act while it is
  // pending therefore runs it through std::async.
  Result<Json> connect() { return mcp_oauth_connect(ks, locks, waits, server.endpoint(), id); }
  // The address is a parameter while the id is fixed, which lets a test aim this server's stored
  // token at another site. The empty header set leaves Authorization to the stored token.
  Result<Json> call(const std::string& url) {
    return mcp_call(ks, locks, events, url, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", McpHeaders{}, id);
  }
  std::optional<StoredOAuth> record() { return mcp_oauth_state_read(id); }

  OAuthTestServer server;
  KillSwitchState ks;
  McpRefreshLocks locks;
  McpSigninWaits waits;
  Events events;
  std::string id;
  std::filesystem::path mode_file;
};

// What a call returns once the server accepts the token: the HTTP status and the body as an
// escaped string, so the JSON-RPC reply appears with backslashes.
const std::string kOk = R"({"status":200,"text":"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}"})";

}  // namespace

// The cases differ in how the server reveals its metadata, and each must end in the same stored
// sign-in.
TEST_F(McpSignin, DiscoveryRoadsAllLeadToASignIn) {
  using S = OAuthTestServer;
  struct Case {
    const char* name;
    S::Probe probe;
    S::Prm prm;
    S::AsDoc as_doc;
  };
  // In the last case the probe is answered 200, so only the metadata under the path shows that the
  // server uses OAuth. The same 200 with no metadata is the "no OAuth" failure in
  // FailuresStoreNothing.
  const Case cases[] = {
      {"401, metadata at the root", S::Probe::Unauthorized, S::Prm::Root, S::AsDoc::OAuth},
      {"401 naming its metadata", S::Probe::UnauthorizedWithHeader, S::Prm::None, S::AsDoc::OAuth},
      {"403 with a -32001 reply", S::Probe::ForbiddenRpc, S::Prm::Root, S::AsDoc::OpenId},
      {"200, metadata under the path", S::Probe::OkPlain, S::Prm::PathForm, S::AsDoc::OAuth},
  };
  for (const auto& c : cases) {
    // Without this, a token left by the case before could satisfy the checks below.
    cleanup();
    // Each case starts from default switches, so nothing set for an earlier one lingers.
    S::Switches sw;
    sw.probe = c.probe;
    sw.prm = c.prm;
    sw.as_doc = c.as_doc;
    server.set(sw);
    EXPECT_EQ(show(connect()), R"({"ok":true,"scope":"mcp.read","has_refresh":true})") << c.name;
    EXPECT_EQ(mcp_token_read(id), server.access_token()) << c.name;
    auto rec = record();
    ASSERT_TRUE(rec) << c.name;
    EXPECT_EQ(rec->resource, server.endpoint()) << c.name;
    EXPECT_EQ(rec->client_id, "client-1");
    EXPECT_EQ(rec->token_endpoint, server.base() + "/as/token");
    EXPECT_EQ(rec->scope, "mcp.read");
    ASSERT_TRUE(rec->expires_at);
    // The record keeps an absolute time in seconds, worked out from a lifetime of 3600. The 5
    // seconds allow for the time between the token answer and this line: at now = 1000000,
    // anything from 1003595 to 1003605 passes.
    EXPECT_NEAR(static_cast<double>(*rec->expires_at), static_cast<double>(now_unix_secs() + 3600), 5);
  }
}

// The loop does not clean the store between cases, so an entry written by any failed sign-in would
// show up in its own checks and stay to fail the later ones.
TEST_F(McpSignin, FailuresStoreNothing) {
  using S = OAuthTestServer;
  struct Case {
    const char* name;
    // A function rather than a value, so that a case names only the switches it changes and the
    // rest keep their defaults.
    std::function<void(S::Switches&)> tweak;
    std::string want;
  };
  // The full text is compared because its first word carries meaning: mcp-throttled and
  // mcp-signin-declined are set apart from the plain mcp errors.
  const Case cases[] = {
      {"registration 400", [](S::Switches& s) { s.registration_status = 400; },
       "mcp: Korvane couldn't set up sign-in with this server (HTTP 400 Bad Request). If it gave you an access key, paste "
       "that instead"},
      // The server answered, far too much: no word of an unreachable server.
      {"registration answer too large", [](S::Switches& s) { s.registration_oversized = true; },
       "mcp: registration: the answer is larger than 256 KiB (reading stopped there)"},
      {"registration 429", [](S::Switches& s) { s.registration_status = 429; },
       "mcp-throttled: too many sign-in tries; the server asked to wait (HTTP 429 Too Many Requests)"},
      {"no registration endpoint", [](S::Switches& s) { s.registration_endpoint = false; },
       "mcp: Korvane can't sign in to this server for you. If it gave you an access key, paste that instead"},
      {"declined", [](S::Switches& s) { s.authorize = S::Authorize::Denied; }, "mcp-signin-declined: declined in the browser"},
      {"authorization error", [](S::Switches& s) { s.authorize = S::Authorize::ServerError; },
       "mcp: authorization error: server_error"},
      {"no OAuth", [](S::Switches& s) { s.probe = S::Probe::OkPlain, s.prm = S::Prm::None; },
       "mcp: Server didn't ask for OAuth (HTTP 200 OK). If it uses a token, paste it instead."},
      {"no metadata", [](S::Switches& s) { s.as_doc = S::AsDoc::None; },
       "mcp: couldn't load the authorization server's metadata"},
      {"metadata of another issuer", [](S::Switches& s) { s.issuer_in_doc = "https://elsewhere.example"; },
       "mcp: couldn't load the authorization server's metadata"},
      {"token endpoint 429", [](S::Switches& s) { s.token_status = 429; },
       "mcp-throttled: too many sign-in tries; the server asked to wait (HTTP 429 Too Many Requests)"},
  };
  for (const auto& c : cases) {
    S::Switches sw;
    c.tweak(sw);
    server.set(sw);
    EXPECT_EQ(show(connect()), c.want) << c.name;
    EXPECT_EQ(mcp_token_read(id), std::nullopt) << c.name;
    EXPECT_EQ(record(), std::nullopt) << c.name;
  }
  // Kept for last, since the fixture's kill switch stays on from here to the end of the test.
  ks.paused = true;
  // The cases above filled the request log. Emptying it makes the zero below prove that the paused
  // sign-in did not even send its first probe.
  server.http().clear();
  EXPECT_EQ(show(connect()), "mcp: paused (panic-stop). MCP transmit refused; nothing was sent");
  EXPECT_EQ(server.http().requests().size(), 0u);
}

TEST_F(McpSignin, WrongStateAndStrayRequestsDoNotEndTheSignIn) {
  browser("wrong-state");
  // The result is the same as in the plain follow mode: a callback with the wrong state must leave
  // the wait open for the right one.
  EXPECT_EQ(show(connect()), R"({"ok":true,"scope":"mcp.read","has_refresh":true})");
}

TEST_F(McpSignin, CancelTimeoutAndReplacement) {
  // In this mode no callback arrives, so a sign-in stays pending until it is cancelled, runs out
  // of time or is replaced.
  browser("none");
  auto first = std::async(std::launch::async, [&] { return connect(); });
  // Cancel returns false until the sign-in has registered itself, which happens only after
  // discovery and registration with the server. The loop retries for up to 3000 x 20 ms = 60 s and
  // stops at the first cancel that finds an entry.
  for (int i = 0; i < 3000 && !mcp_oauth_cancel(waits, id); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(show(first.get()), "mcp: sign-in cancelled");

  // Cuts the browser wait to 300 ms. The message below still speaks of 15 minutes, as its text
  // does not follow the shortened value.
  mcp_signin_waits_for_tests(300ms, 100ms);
  EXPECT_EQ(show(connect()), "mcp-signin-timeout: the browser sign-in was not finished within 15 minutes");
  // The full wait must be back before the next part, or its sign-ins could time out before one
  // replaces the other.
  mcp_signin_waits_for_tests(900s, 10s);

  // A second sign-in of the same server ends the first; only the second's callback completes.
  auto older = std::async(std::launch::async, [&] { return connect(); });
  // Waiting for the older address does two jobs: it makes sure the older sign-in is registered
  // before the newer one starts, and it gives the loop further down something to tell the two
  // entries apart.
  std::string older_url;
  for (int i = 0; i < 3000 && older_url.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    // The sign-in thread writes the pending map under this mutex. The lock is taken after the
    // sleep and dropped at the end of each round, so the sign-in is not held up while this loop
    // sleeps.
    std::lock_guard lk(waits.mu);
    if (waits.pending.count(id)) older_url = waits.pending[id].url;
  }
  auto newer = std::async(std::launch::async, [&] { return connect(); });
  // The older sign-in ends because the newer one registers under the same id, so this get returns
  // without anyone calling cancel.
  EXPECT_EQ(show(older.get()), "mcp: sign-in cancelled");
  std::string url;
  // An address equal to older_url would mean the entry is still the older one, so the loop goes on
  // until a different address shows up.
  for (int i = 0; i < 3000 && (url.empty() || url == older_url); ++i) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lk(waits.mu);
    if (waits.pending.count(id)) url = waits.pending[id].url;
  }
  // Reopening hands the newer sign-in's page to the browser, which now follows it.
  browser("follow");
  auto reopened = mcp_oauth_reopen(waits, id);
  // Two separate facts: the call met no error, and it found a pending page to open. With nothing
  // pending the call succeeds too, but holds false.
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(*reopened);
  EXPECT_EQ(show(newer.get()), R"({"ok":true,"scope":"mcp.read","has_refresh":true})");
  EXPECT_FALSE(mcp_oauth_cancel(waits, id)) << "released when it ended";
}

// The steps build on one another: the refresh count is never reset and must read 0, 1, 2 and then
// 3.
TEST_F(McpSignin, CallsRefreshOnceAndRetryOnce) {
  ASSERT_EQ(show(connect()), R"({"ok":true,"scope":"mcp.read","has_refresh":true})");
  EXPECT_EQ(show(call(server.endpoint())), kOk);
  EXPECT_EQ(server.refreshes(), 0);

  // A token the server no longer takes: one refresh, one retry.
  server.revoke_access();
  // The stored token draws a 401, the call refreshes it and sends the request again, and the
  // caller sees only the second answer.
  EXPECT_EQ(show(call(server.endpoint())), kOk);
  EXPECT_EQ(server.refreshes(), 1);
  auto rec = record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(mcp_token_read(id), server.access_token());
  // The access token is held in two store entries, the token and the OAuth record. Both must
  // change with a refresh, or later calls would work from different tokens.
  EXPECT_EQ(rec->access_token, server.access_token()) << "record and token written together";
  EXPECT_EQ(rec->scope, "mcp.read") << "a refresh keeps the scope";

  // A token about to expire is refreshed before the call.
  rec->expires_at = now_unix_secs() + 30;
  ASSERT_TRUE(mcp_keychain_write(mcp_oauth_account(id), stored_oauth_to_json(*rec)));
  EXPECT_EQ(show(call(server.endpoint())), kOk);
  EXPECT_EQ(server.refreshes(), 2);

  // Two calls meeting the same stale token send one refresh between them.
  server.revoke_access();
  // Takes a copy of the current switches and changes one, so everything else the server does stays
  // as it was.
  auto sw = server.switches();
  // Slow answers keep the first call in flight long enough for the second to run into the same
  // revoked token.
  sw.slow = 300ms;
  server.set(sw);
  auto a = std::async(std::launch::async, [&] { return show(call(server.endpoint())); });
  auto b = std::async(std::launch::async, [&] { return show(call(server.endpoint())); });
  EXPECT_EQ(a.get(), kOk);
  EXPECT_EQ(b.get(), kOk);
  // The count goes from 2 to 3, not to 4: the call that comes second must use the token the other
  // one fetched. This relies on both calls sharing the same locks object.
  EXPECT_EQ(server.refreshes(), 3);
  EXPECT_TRUE(events.all().empty());
}

// When the refresh is refused, the caller gets the server's first 401 back, not the refresh error.
// Only invalid_grant also removes the stored sign-in.
TEST_F(McpSignin, RefusedRefreshes) {
  using S = OAuthTestServer;
  const std::string first_401 = R"({"status":401,"text":"{\"error\":\"unauthorized\"}"})";
  struct Case {
    const char* name;
    S::Refresh refresh;
    // True where the refusal proves the sign-in is over: token and record are deleted and one
    // event is sent. Otherwise both stay, so that a later call can try again.
    bool dead;
  };
  const Case cases[] = {
      {"invalid_grant", S::Refresh::InvalidGrant, true},
      {"rotation sentence", S::Refresh::Rotation, false},
      {"retryable", S::Refresh::Retryable, false},
      {"500", S::Refresh::ServerError, false},
  };
  for (const auto& c : cases) {
    cleanup();
    // The event list lasts for the whole test, so the one event of the invalid_grant case would
    // otherwise count against the next case.
    events.seen.clear();
    S::Switches sw;
    server.set(sw);
    ASSERT_EQ(show(connect()), R"({"ok":true,"scope":"mcp.read","has_refresh":true})") << c.name;
    // Switched on only after the sign-in has succeeded, so the refusal meets the refresh alone.
    sw.refresh = c.refresh;
    server.set(sw);
    // Makes the next call draw a 401, which is what sends it into the refresh.
    server.revoke_access();
    EXPECT_EQ(show(call(server.endpoint())), first_401) << c.name;
    EXPECT_EQ(mcp_token_read(id).has_value(), !c.dead) << c.name;
    EXPECT_EQ(record().has_value(), !c.dead) << c.name;
    // Comparing the whole list also catches a second, repeated event.
    EXPECT_EQ(events.all(), c.dead ? std::vector<std::string>{"mcp-signed-out {\"server_id\":\"" + id + "\"}"}
                                   : std::vector<std::string>{})
        << c.name;
  }
}

TEST_F(McpSignin, TokenGoesOnlyToItsOwnSite) {
  ASSERT_EQ(show(connect()), R"({"ok":true,"scope":"mcp.read","has_refresh":true})");
  // A second server on a port of its own. The same host with another port already counts as
  // another site.
  StubHttpServer other([](const StubRequest&) { return StubResponse::json(200, "{}"); });
  // The call is refused as a whole. It is not sent on without the token, since the body was also
  // meant for the server that was signed in to.
  EXPECT_EQ(show(call(other.base() + "/mcp")),
            "mcp: the sign-in of " + id + " was given for " + server.base() + ", not for " + other.base() +
                ". Nothing was sent; sign in again or paste the token again on the MCP Connections page");
  EXPECT_EQ(other.requests().size(), 0u) << "the token stays with its own server, and so does the request";

  // The caller's own Authorization, in any case, keeps the stored token off;
  // its 401 still brings one refresh and one retry, again with the caller's header.
  server.http().clear();
  // Header names do not depend on case, so the upper-case spelling must be recognised as the
  // caller's Authorization.
  McpHeaders own{{{"AUTHORIZATION", "Bearer mine"}}};
  auto r = mcp_call(ks, locks, events, server.endpoint(), "{}", own, id);
  // The test server does not know the caller's token, so the retry fails as well and its 401 is
  // what comes back.
  EXPECT_EQ(show(r), R"({"status":401,"text":"{\"error\":\"unauthorized\"}"})");
  auto reqs = server.http().requests();
  size_t to_mcp = 0;
  for (const auto& q : reqs) {
    // The log also holds the token request of the refresh, which carries no such header. Only
    // requests to the MCP address are counted and checked.
    if (q.path() != "/mcp") continue;
    ++to_mcp;
    EXPECT_EQ(q.header("authorization"), "Bearer mine");
  }
  EXPECT_EQ(to_mcp, 2u);
  EXPECT_EQ(server.refreshes(), 1) << "the stored token is the stale one: one token request";

  ks.paused = true;
  server.http().clear();
  // The pause holds for calls as it does for sign-ins, even with a good token in the store.
  EXPECT_EQ(show(call(server.endpoint())), "mcp: paused (panic-stop). MCP transmit refused; nothing was sent");
  EXPECT_EQ(server.http().requests().size(), 0u);
}

// Each command is a run of its own, so what one leaves for the next, such as the token, has to
// pass through the credential store.
TEST_F(McpSignin, ThroughTheCommandLine) {
  TempDataHome home;
  auto run = [&](const std::string& name, const std::string& args) {
    auto r = invoke(home.path(), name, args);
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Both streams are kept because results arrive on standard output and events on standard
    // error.
    return std::make_pair(out, r.err);
  };
  const std::string sid = "\"serverId\":\"" + id + "\"";
  EXPECT_EQ(run("mcp_oauth_connect", "{\"endpoint\":\"" + server.endpoint() + "\"," + sid + "}").first,
            R"({"ok":true,"scope":"mcp.read","has_refresh":true})");
  EXPECT_EQ(run("mcp_has_token", "{" + sid + "}").first, "true");
  const std::string call_args = "{\"url\":\"" + server.endpoint() + "\",\"body\":\"{}\",\"headers\":{}," + sid + "}";
  server.revoke_access();
  // The revoked token is replaced within this one run: the 401, the refresh and the retry all
  // happen before the result is printed.
  EXPECT_EQ(run("mcp_call", call_args).first, R"({"status":200,"text":"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}"})");
  EXPECT_EQ(server.refreshes(), 1);

  auto sw = server.switches();
  sw.refresh = OAuthTestServer::Refresh::InvalidGrant;
  server.set(sw);
  server.revoke_access();
  auto dead = run("mcp_call", call_args);
  EXPECT_EQ(dead.first, R"({"status":401,"text":"{\"error\":\"unauthorized\"}"})");
  EXPECT_NE(dead.second.find("[event] mcp-signed-out {\"server_id\":\"" + id + "\"}"), std::string::npos) << dead.second;
  EXPECT_EQ(run("mcp_has_token", "{" + sid + "}").first, "false");
  // Read directly in the test process, which shares the store with the commands. The outer value()
  // says the store answered, the inner nullopt that the entry is gone.
  EXPECT_EQ(keychain_get(mcp_oauth_account(id)).value(), std::nullopt);

  EXPECT_EQ(run("mcp_save_token", "{" + sid + ",\"token\":\"\"}").first, "null");
  EXPECT_EQ(run("mcp_has_token", "{" + sid + "}").first, "true") << "an empty pasted token is still a token";
  EXPECT_EQ(run("mcp_delete_token", "{" + sid + "}").first, "null");
  // Deleting a token that is no longer there gives the same null as the first delete.
  EXPECT_EQ(run("mcp_delete_token", "{" + sid + "}").first, "null");
  // No sign-in is pending in a fresh run, so there is nothing to cancel.
  EXPECT_EQ(run("mcp_oauth_cancel", "{" + sid + "}").first, "false");
}

// A pasted token belongs to the address the connections page showed when it
// was saved. A restored backup or an edit of the store that moves the
// server's address elsewhere gets a refusal, and the token never leaves.
TEST_F(McpSignin, PastedTokenGoesOnlyToTheAddressItWasSavedFor) {
  auto answer = [](const StubRequest&) { return StubResponse::json(200, "{}"); };
  // Two servers with the same answer, so a test outcome depends only on which address was called.
  StubHttpServer first(answer), second(answer);
  TempDataHome home;
  auto run = [&](const std::string& name, const std::string& args) {
    auto out = invoke(home.path(), name, args).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  // Sets the address that the connections page holds for this server. It affects tokens pasted
  // afterwards, not one already saved.
  auto place = [&](const StubHttpServer& at) {
    const std::string servers = "[{\"id\":\"" + id + "\",\"name\":\"x\",\"url\":\"" + at.base() + "/mcp\"}]";
    // The setting is a string that itself contains JSON. The array is built as text and json_dump
    // then quotes and escapes it as one string value.
    ASSERT_EQ(run("db_set_setting", "{\"key\":\"mcp_servers\",\"valueJson\":" + json_dump(Json(servers)) + "}"), "null");
  };
  // The address is passed to the call directly, so a test can call one server while the settings
  // name the other.
  auto call_at = [&](const StubHttpServer& at) {
    return run("mcp_call", "{\"url\":\"" + at.base() + "/mcp\",\"body\":\"{}\",\"headers\":{},\"serverId\":\"" + id + "\"}");
  };
  // Saving binds the token to the address in the settings at that moment, so the order of place
  // and paste decides which site may receive it.
  auto paste = [&](const std::string& token) {
    ASSERT_EQ(run("mcp_save_token", "{\"serverId\":\"" + id + "\",\"token\":\"" + token + "\"}"), "null");
  };
  // Lists the Authorization header of each request in order of arrival, with an empty string for a
  // request that had none.
  auto bearers = [](const StubHttpServer& at) {
    std::vector<std::string> out;
    for (const auto& q : at.requests()) out.push_back(q.header("authorization"));
    return out;
  };
  const std::string ok = R"({"status":200,"text":"{}"})";
  // A pasted token is called a token, not a sign-in.
  const std::string moved_away = "mcp: the token of " + id + " was pasted for " + first.base() + ", not for " +
                                 second.base() +
                                 ". Nothing was sent; paste the token again or sign in on the MCP Connections page";

  // Pasted before the page kept any address for the server: sent nowhere.
  paste("PASTED-0");
  EXPECT_EQ(call_at(first), "mcp: the token of " + id +
                                " was saved without the address it belongs to, so it is not sent anywhere. Nothing "
                                "was sent; paste it again or sign in again on the MCP Connections page");
  place(first);
  EXPECT_NE(call_at(first).find("saved without the address"), std::string::npos) << "an address added later binds nothing";
  EXPECT_TRUE(first.requests().empty());

  paste("PASTED-1");
  EXPECT_EQ(call_at(first), ok);
  // The address moves to the second port, as a restored backup or a store edit would move it.
  place(second);
  // The settings now name the second server and the call goes there too, but the site saved with
  // the token is still the first. That saved site decides.
  EXPECT_EQ(call_at(second), moved_away);
  EXPECT_EQ(call_at(first), ok) << "the site it was given for still gets it";
  EXPECT_EQ(bearers(first), (std::vector<std::string>{"Bearer PASTED-1", "Bearer PASTED-1"}));
  EXPECT_TRUE(second.requests().empty()) << "the token never reached the second address";

  // The operator pastes again on the page that now shows the second address.
  paste("PASTED-2");
  EXPECT_EQ(call_at(second), ok);
  EXPECT_EQ(bearers(second), (std::vector<std::string>{"Bearer PASTED-2"}));
  // The second paste replaced the saved site along with the token, so now the first address is the
  // one refused.
  EXPECT_EQ(call_at(first), "mcp: the token of " + id + " was pasted for " + second.base() + ", not for " +
                                first.base() +
                                ". Nothing was sent; paste the token again or sign in on the MCP Connections page");
  // Still the two requests from before: the refused call did not arrive.
  EXPECT_EQ(first.requests().size(), 2u);

  // Signed out: no token, so the call goes without one, to wherever it is sent.
  EXPECT_EQ(run("mcp_delete_token", "{\"serverId\":\"" + id + "\"}"), "null");
  EXPECT_EQ(keychain_get(mcp_site_account(id)).value(), std::nullopt) << "the site goes with its token";
  // With no token stored there is nothing to bind to a site, so the call is sent instead of
  // refused.
  EXPECT_EQ(call_at(first), ok);
  EXPECT_EQ(bearers(first).back(), "");
}

TEST_F(McpSignin, SignOutEndsTheWholeSignIn) {
  ASSERT_EQ(show(connect()), R"({"ok":true,"scope":"mcp.read","has_refresh":true})");
  ASSERT_TRUE(mcp_sign_out(locks, id));
  EXPECT_EQ(mcp_token_read(id), std::nullopt);
  // Were the record left behind, the next 401 could fetch a new access token and undo the
  // sign-out.
  EXPECT_EQ(record(), std::nullopt) << "the refresh token goes with the sign-in";
  // The next call carries no token, and nothing can sign the server in again behind the operator's back.
  server.http().clear();
  // Emptying the log first matters because the sign-in itself posted to /as/token, which the loop
  // below would take for a refresh. With no record to refresh from, the 401 comes straight back.
  EXPECT_EQ(show(call(server.endpoint())), R"({"status":401,"text":"{\"error\":\"unauthorized\"}"})");
  for (const auto& q : server.http().requests()) {
    EXPECT_NE(q.path(), "/as/token") << "no refresh was attempted";
    EXPECT_EQ(q.header("authorization"), "") << q.path();
  }
  EXPECT_EQ(server.refreshes(), 0);
  EXPECT_TRUE(events.all().empty());
  ASSERT_TRUE(mcp_sign_out(locks, id)) << "signing out twice is no error";

  // The same through the command the page calls.
  ASSERT_EQ(show(connect()), R"({"ok":true,"scope":"mcp.read","has_refresh":true})");
  TempDataHome home;
  // The command gets an empty data home but the same credential store, so it can remove the
  // sign-in made in this process.
  auto out = invoke(home.path(), "mcp_sign_out", "{\"serverId\":\"" + id + "\"}").out;
  EXPECT_EQ(out, "null\n");
  EXPECT_EQ(mcp_token_read(id), std::nullopt);
  EXPECT_EQ(record(), std::nullopt);
}

TEST_F(McpSignin, HostileSignInDocumentsFailClearlyAndQuoteNothing) {
  // Valid JSON of 200000 bytes. That is below the 256 KiB limit of 262144 bytes, so the nesting
  // limit of 512 is what stops it, not the size.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  StubResponse huge = StubResponse::json(200, "");
  huge.chunk = std::string(64 << 10, 'x');
  // 3200 chunks of 64 KiB come to 200 MiB, far beyond the 256 KiB at which reading stops.
  huge.repeat = 200 * 16;
  struct Case {
    const char* name;
    std::string path;
    StubResponse answer;
    std::string want;
  };
  // Several answers carry the marker SECRET where a real server would put tokens or free text. The
  // expected messages name the kind of failure and at most the short error word, such as
  // invalid_grant, never the description beside it.
  const Case cases[] = {
      {"token of the wrong type", "/as/token", StubResponse::json(200, R"({"access_token":7,"refresh_token":"RT-SECRET-55"})"),
       "mcp: token parse: invalid type: integer, expected a string"},
      {"token answer cut short", "/as/token", StubResponse::json(200, R"({"access_token":"AT-SECRET-55","refresh)"),
       "mcp: token parse: the answer is not valid JSON"},
      {"refusal that repeats the code", "/as/token",
       StubResponse::json(400, R"({"error":"invalid_grant","error_description":"code-1 was used; AT-SECRET-55"})"),
       "mcp: token exchange failed (HTTP 400 Bad Request): invalid_grant"},
      {"refusal without an error word", "/as/token", StubResponse::json(400, "AT-SECRET-55"),
       "mcp: token exchange failed (HTTP 400 Bad Request)"},
      {"deep token answer", "/as/token", StubResponse::json(200, deep),
       "mcp: token parse: the answer nests deeper than 512 levels"},
      {"huge token answer", "/as/token", huge,
       "mcp: token exchange: the answer is larger than 256 KiB (reading stopped there)"},
      {"deep resource metadata", "/.well-known/oauth-protected-resource", StubResponse::json(200, deep),
       "mcp: resource metadata parse: the answer nests deeper than 512 levels"},
      {"huge server metadata", "/as/.well-known/oauth-authorization-server", huge,
       "mcp: couldn't load the authorization server's metadata"},
      {"deep registration", "/as/register", StubResponse::json(201, deep),
       "mcp: registration parse: the answer nests deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    OAuthTestServer::Switches sw;
    // The switches are new for each case, so exactly one path gives the bad answer and the steps
    // before it work normally.
    sw.replace[c.path] = c.answer;
    server.set(sw);
    const std::string got = show(connect());
    EXPECT_EQ(got, c.want) << c.name;
    // Stated apart from the exact text, so the rule still holds if the wording of a message is
    // changed.
    EXPECT_EQ(got.find("SECRET"), std::string::npos) << c.name;
    EXPECT_EQ(mcp_token_read(id), std::nullopt) << c.name;
    EXPECT_EQ(record(), std::nullopt) << c.name;
  }
}

TEST_F(McpSignin, HostileRefreshAnswersKeepTheSignInAsItWas) {
  const std::string first_401 = R"({"status":401,"text":"{\"error\":\"unauthorized\"}"})";
  StubResponse huge = StubResponse::json(200, "");
  huge.chunk = std::string(64 << 10, 'x');
  huge.repeat = 200 * 16;
  // Too deeply nested with status 200, unreadable with status 400, and too large. The second shows
  // that a 400 alone is not taken as a dead sign-in: that needs a readable invalid_grant.
  const StubResponse answers[] = {StubResponse::json(200, std::string(100000, '[') + std::string(100000, ']')),
                                  StubResponse::json(400, std::string(100000, '{')), huge};
  for (const auto& a : answers) {
    cleanup();
    events.seen.clear();
    // Takes away the bad answer of the round before, as connect needs a working token endpoint.
    server.set({});
    ASSERT_EQ(show(connect()), R"({"ok":true,"scope":"mcp.read","has_refresh":true})");
    // The whole record is kept for comparison, so a change to the refresh token or the expiry
    // would be noticed too.
    const auto before = record();
    OAuthTestServer::Switches sw;
    // Sign-in and refresh use the same path, so the answer can be replaced only once connect is
    // done.
    sw.replace["/as/token"] = a;
    server.set(sw);
    server.revoke_access();
    EXPECT_EQ(show(call(server.endpoint())), first_401);
    EXPECT_EQ(record(), before) << "a failed refresh writes nothing";
    EXPECT_TRUE(events.all().empty()) << "an unreadable refusal is no proof the sign-in is dead";
  }
}
