/*
 * Signs the user in to a remote MCP server by OAuth with PKCE. mcp_oauth_connect runs the steps in
 * order: find the authorization server, listen on a free loopback port, register a client, open
 * the browser, wait for the redirect, trade the code for tokens and store them in the keychain.
 * Listening comes before registration because the port is part of the redirect address. The
 * redirect, state, verifier and resource made for one run tie its steps together, while the two
 * wait limits are shared by all runs.
 */
#include "cloud/mcp_signin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "cloud/mcp_browser.h"
#include "cloud/mcp_call.h"
#include "cloud/mcp_tokens.h"
#include "common/utf8.h"

namespace korvane {

namespace {

// Both are milliseconds: 900 000 is 15 minutes for the whole browser wait, and 10 000 is 10
// seconds for one accepted connection to send something. They are atomic so that a test can set
// them while another thread loads them.
std::atomic<int64_t> g_wait_ms{900'000};
std::atomic<int64_t> g_read_ms{10'000};

// Discovery adds no token to this request, so a server that wants a sign-in answers with its
// refusal, and that refusal is what discovery reads.
constexpr std::string_view kProbeBody = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})";
// Answers stray requests, such as a browser asking for an icon; the wait for the real callback
// goes on afterwards.
constexpr const char* kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Gives -1 for anything but a hex digit, which the decoder tests before it combines two digits.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a blank and %XX as a byte; a "%" without two hex digits is dropped
// with up to two characters after it. The bytes are read as UTF-8.
std::string form_value_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The length test comes first, so the two digits
      // are read only when they exist.
      if (i + 2 < s.size() + 0 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
        out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      }
      // Steps over the two characters after the "%", or fewer at the end of the text: in "%4" the
      // minimum is 1, and the loop's own step then ends at the size.
      i += std::min<size_t>(2, s.size() - i - 1);
    } else {
      out += s[i];
    }
  }
  // Repaired only once all bytes are in, because one character may arrive as several escapes:
  // %C3%A9 is valid UTF-8 only as a pair.
  return utf8_repair(out);
}

// Title and text go into the HTML unescaped, so they have to be fixed wording. The callers keep to
// that: an error word taken from the callback address is not shown on the page.
std::string page(const char* title, const char* text, bool check) {
  std::string body =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Korvane</title></head>"
      "<body style=\"margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#FAF5EF;color:#1F1714;font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif\">"
      "<div style=\"text-align:center;padding:32px 40px;background:#fff;border-radius:12px;"
      "box-shadow:0 8px 24px rgba(31,23,20,0.08)\">";
  if (check) {
    body += "<div aria-hidden=\"true\" style=\"font-size:28px;line-height:1;margin:0 0 8px;color:#AD555D\">\u2713</div>";
  }
  body += std::string("<h2 style=\"margin:0 0 8px;color:#AD555D\">") + title + "</h2><p style=\"margin:0;font-size:14px\">" +
          text + "</p></div></body></html>";
  // The length is counted in bytes, as HTTP needs, and is taken after the body is finished.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Sorts a transport failure by what the user can do: a client that could not be built asks for a
// restart, no connection or a timeout counts as offline, and the rest, such as an answer that was
// too large, is a plain MCP error.
AppError send_error(const std::string& context, const HttpFailure& f) {
  if (f.not_built) return mcp_error("Korvane couldn't get ready to sign in. Close the app and open it again (" + f.text + ")");
  ErrorKind k = (f.not_connected || f.timed_out) ? ErrorKind::McpOffline : ErrorKind::Mcp;
  return AppError::of(k, context + ": " + f.text);
}

// The caller builds its own error first; status 429 replaces it with the throttled kind, and any
// other status hands it back unchanged.
AppError throttle_check(long status, AppError e) {
  if (status == 429) {
    return AppError::of(ErrorKind::McpThrottled,
                        "too many sign-in tries; the server asked to wait (HTTP " + http_status_text(status) + ")");
  }
  return e;
}

bool is_2xx(long s) { return s >= 200 && s <= 299; }

// The OAuth error code of a refused token request (": invalid_grant"), and
// only that: the rest of such an answer may repeat the code or a token.
std::string token_error_word(const std::string& body) {
  auto e = read_token_error_body(body);
  // An unreadable body, or an absent, empty or overlong word, adds nothing to the message.
  if (!e || !e->error || e->error->empty() || e->error->size() > 64) return "";
  for (char c : *e->error) {
    // One character outside the set drops the whole word: "invalid_grant" passes, "bad code" with
    // its blank gives an empty string. The cast matters because isalnum is undefined for negative
    // values.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return "";
  }
  return ": " + *e->error;
}

// Tokens and codes travel to these addresses: https, or plain http only to
// this computer itself.
bool secure_address(const std::string& url) {
  // An address that does not parse counts as not secure.
  auto p = url_parse(url);
  return p && (p->scheme == "https" || (p->scheme == "http" && host_is_loopback(p->host)));
}

Status require_secure(const std::string& url, const std::string& what) {
  if (secure_address(url)) return {};
  return fail(mcp_error("sign-in refused: the " + what +
                        " address must use https:// (plain http:// only for this computer)"));
}

// "/mcp/" becomes "/mcp" and "/" becomes empty. The search for metadata addresses relies on the
// empty result, and issuers are compared in this form so that a closing slash makes no difference.
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A metadata document may only speak for the server that was asked.
bool names_this_resource(const ProtectedResourceMetadata& m, const std::string& endpoint) {
  // Only the origins are compared, so a resource with another path on the same site passes, as
  // does a document that names none.
  return !m.resource || url_origin(*m.resource) == url_origin(endpoint);
}

// A header value with any byte but tab and visible ASCII counts as absent.
std::optional<std::string> printable_header(const std::optional<std::string>& h) {
  if (!h) return std::nullopt;
  // Read as unsigned, so bytes from 0x80 up compare as large values and are refused rather than
  // turning negative.
  for (unsigned char c : *h) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return h;
}

}  // namespace

// The limits are loaded when a browser wait begins, so a wait already running keeps the ones it
// started with.
void mcp_signin_waits_for_tests(std::chrono::milliseconds wait, std::chrono::milliseconds read) {
  g_wait_ms = wait.count();
  g_read_ms = read.count();
}

// Reads the request target of one callback. With expected state S, "/callback?code=abc&state=S"
// gives Code with "abc", while another path or another state gives NotCallback.
CallbackOutcome callback_target_parse(const std::string& target, const std::string& expected_state) {
  size_t q = target.find('?');
  std::string path = target.substr(0, q);
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  if (path != "/callback") return {};
  std::optional<std::string> code, state, error;
  size_t pos = 0;
  // The last piece sets amp to the size and pos to one past it, which ends the loop. An empty
  // query yields one empty piece, skipped because it has no "=".
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string_view piece(query.data() + pos, amp - pos);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view name = piece.substr(0, eq);
      std::string value = form_value_decode(piece.substr(eq + 1));
      // Names are compared as sent, only values are decoded, and a repeated name keeps its last
      // value.
      if (name == "code") code = value;
      else if (name == "state") state = value;
      else if (name == "error") error = value;
    }
    pos = amp + 1;
  }
  // Tested before error and code, so a request that does not carry this run's state cannot end the
  // sign-in, not even with error=access_denied.
  if (!state || *state != expected_state) return {};
  // An error wins over a code in the same request.
  if (error) {
    if (*error == "access_denied") return {CallbackOutcome::Declined, {}};
    return {CallbackOutcome::Error, *error};
  }
  if (code && !code->empty()) return {CallbackOutcome::Code, *code};
  return {CallbackOutcome::NoCode, {}};
}

std::string callback_answer(const CallbackOutcome& o) {
  constexpr const char* back = "You can close this tab and return to Korvane.";
  switch (o.kind) {
    case CallbackOutcome::NotCallback:
      return kNotFound;
    case CallbackOutcome::Code:
      return page("Done.", back, true);
    case CallbackOutcome::Declined:
      return page("Not connected.", "You declined, so nothing was connected. You can close this tab and return to Korvane.",
                  false);
    default:
      return page("Sign-in did not finish.", back, false);
  }
}

// Serves one connection at a time until a request with the right state arrives, the user cancels,
// the limit passes or accept fails. Stray and silent connections are closed and the loop goes on.
// The caller keeps ownership of listen_fd; each accepted connection is closed here.
CallbackWaitEnd oauth_callback_wait(int listen_fd, const std::string& state, std::chrono::milliseconds limit,
                                    CancelSignal& cancelled, std::chrono::milliseconds read_limit) {
  using clock = std::chrono::steady_clock;
  // One deadline covers the whole wait, so strays cannot prolong it, and a steady clock ignores
  // changes of the system time.
  const auto deadline = clock::now() + limit;
  // The longest single poll, and so about how long a cancel can go unnoticed.
  constexpr auto tick = std::chrono::milliseconds(50);
  // Waits for fd to be readable; false when the wait itself must end.
  auto wait_readable = [&](int fd, clock::time_point until, CallbackWaitEnd& end) -> int {
    // Gives 1 when fd is readable, 0 when "until" has passed, and -1 with end.kind set when the
    // whole wait is over. Cancel is tested first, so it wins over a deadline reached at the same
    // moment.
    for (;;) {
      if (cancelled.is_done()) {
        end.kind = CallbackWaitEnd::Cancelled;
        return -1;
      }
      auto now = clock::now();
      if (now >= deadline) {
        end.kind = CallbackWaitEnd::TimedOut;
        return -1;
      }
      if (now >= until) return 0;
      auto slice = std::min({tick, std::chrono::duration_cast<std::chrono::milliseconds>(until - now),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)});
      pollfd p{fd, POLLIN, 0};
      // The cast to milliseconds cuts 0.4 ms to 0, and poll with 0 returns at once; raising it to
      // 1 keeps the loop from spinning through the last fraction.
      int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, slice.count())));
      if (r > 0) return 1;
    }
  };
  for (;;) {
    CallbackWaitEnd end;
    // With no time limit of its own, this wait ends by a connection, a cancel or the deadline, so
    // 0 cannot come back.
    int ready = wait_readable(listen_fd, clock::time_point::max(), end);
    if (ready < 0) return end;
    int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // These errors concern one call or one connection that went away, not the listener, so the
      // wait continues.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      end.kind = CallbackWaitEnd::Failed;
      end.error = mcp_error(std::string("callback accept: ") + std::strerror(errno));
      return end;
    }
    // Each connection gets its own read limit from the moment it is accepted. Browsers may open a
    // spare connection and send nothing on it, and without this limit it would block the real
    // callback behind it.
    ready = wait_readable(conn, clock::now() + read_limit, end);
    if (ready <= 0) {
      ::close(conn);
      if (ready < 0) return end;
      continue;  // silent for too long: closed without an answer
    }
    char buf[4096];
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) {
      ::close(conn);
      continue;
    }
    std::string text = utf8_repair(std::string_view(buf, static_cast<size_t>(n)));
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string target;
    {
      // For "GET /callback?code=x HTTP/1.1", a is 0, b is 3 and c is 4, the start of the target. A
      // line that ends early passes npos down the chain and leaves the target empty, which is
      // answered with 404.
      size_t a = line.find_first_not_of(" \t");
      size_t b = a == std::string::npos ? a : line.find_first_of(" \t", a);
      size_t c = b == std::string::npos ? b : line.find_first_not_of(" \t", b);
      if (c != std::string::npos) target = line.substr(c, line.find_first_of(" \t", c) - c);
    }
    CallbackOutcome o = callback_target_parse(target, state);
    std::string answer = callback_answer(o);
    size_t off = 0;
    while (off < answer.size()) {
      // MSG_NOSIGNAL turns a browser that has already gone into a failed send; otherwise SIGPIPE
      // would by default end the program. A failed send only stops the answer, as the outcome is
      // already known.
      ssize_t w = ::send(conn, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::close(conn);
    // "continue" goes back to waiting for the next connection, while "break" leaves the switch and
    // ends the wait as Failed with the error set in the case.
    switch (o.kind) {
      case CallbackOutcome::NotCallback:
        continue;
      case CallbackOutcome::Code:
        end.kind = CallbackWaitEnd::Code;
        end.code = o.value;
        return end;
      case CallbackOutcome::Declined:
        end.error = AppError::of(ErrorKind::McpSigninDeclined, "declined in the browser");
        break;
      case CallbackOutcome::Error:
        end.error = mcp_error("authorization error: " + o.value);
        break;
      case CallbackOutcome::NoCode:
        end.error = mcp_error("no authorization code in the callback");
        break;
    }
    end.kind = CallbackWaitEnd::Failed;
    return end;
  }
}

// Takes the address after the first "resource_metadata=", quoted or bare, and gives nothing when
// the key is missing or its value is empty, so that discovery falls back to the well-known
// address.
std::optional<std::string> www_authenticate_resource_metadata(const std::string& header) {
  constexpr std::string_view key = "resource_metadata=";
  size_t at = header.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::string rest = header.substr(at + key.size());
  size_t quotes = 0;
  while (quotes < rest.size() && rest[quotes] == '"') ++quotes;
  rest = rest.substr(quotes);
  std::string value;
  // A closing quote counts only if the value opened with one. If it is missing, the value ends at
  // the first comma or blank, as a bare value does.
  size_t close = quotes > 0 ? rest.find('"') : std::string::npos;
  if (close != std::string::npos) {
    value = rest.substr(0, close);
  } else {
    value = rest.substr(0, rest.find_first_of(", "));
  }
  size_t b = value.find_first_not_of(" \t\r\n");
  size_t e = value.find_last_not_of(" \t\r\n");
  // The test for npos is needed because substr throws when it starts beyond the end, as it would
  // for a value of blanks alone.
  value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
  while (!value.empty() && value.front() == '"') value.erase(0, 1);
  while (!value.empty() && value.back() == '"') value.pop_back();
  if (value.empty()) return std::nullopt;
  return value;
}

// Keeps scheme, host and port and drops path and query, so an endpoint at /mcp on port 8443 gives
// /.well-known/ plus the name on that same port.
std::string well_known_url(const std::string& address, const std::string& name) {
  auto p = url_parse(address);
  if (!p) return address + "/.well-known/" + name;
  return p->scheme + "://" + p->host + (p->port.empty() ? "" : ":" + p->port) + "/.well-known/" + name;
}

// For the path "/mcp/" the address ending in "/mcp" comes first and the bare one second; a path of
// "/" leaves just the bare one.
std::vector<std::string> protected_resource_metadata_urls(const std::string& endpoint) {
  std::string root = well_known_url(endpoint, "oauth-protected-resource");
  auto p = url_parse(endpoint);
  if (p) {
    std::string path = strip_trailing_slashes(p->path);
    if (!path.empty()) return {root + path, root};
  }
  return {root};
}

// The same text goes into the browser address, the token request and the stored record, so the
// server sees one spelling throughout.
std::string resource_identifier(const std::string& endpoint) {
  auto p = url_parse(endpoint);
  return p ? p->text : endpoint;
}

std::string authorize_url(const std::string& endpoint, const std::string& client_id, const std::string& redirect,
                          const std::string& challenge, const std::string& state, const std::optional<std::string>& scope,
                          const std::string& resource) {
  auto p = url_parse(endpoint);
  // Discovery has already refused a sign-in page address that does not parse, so the stand-by
  // address is not reached from mcp_oauth_connect.
  std::string base = p ? p->text : "http://invalid/";
  std::vector<std::pair<std::string, std::string>> q{{"response_type", "code"},
                                                      {"client_id", client_id},
                                                      {"redirect_uri", redirect},
                                                      {"code_challenge", challenge},
                                                      {"code_challenge_method", "S256"},
                                                      {"state", state},
                                                      {"resource", resource}};
  // Without a scope the parameter is left out rather than sent empty.
  if (scope) q.push_back({"scope", *scope});
  return base + (p && !p->query.empty() ? "&" : "?") + form_body(q);
}

PkcePair pkce_pair() {
  unsigned char raw[32];
  RAND_bytes(raw, sizeof raw);
  PkcePair p;
  p.verifier = base64url_nopad(raw, sizeof raw);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes the verifier's text, not the 32 raw bytes, because the server repeats this on the text
  // it receives in the token request. 32 bytes make 43 characters without padding, for verifier
  // and challenge alike.
  SHA256(reinterpret_cast<const unsigned char*>(p.verifier.data()), p.verifier.size(), digest);
  p.challenge = base64url_nopad(digest, sizeof digest);
  return p;
}

// 16 bytes make 22 characters that need no escaping in an address, so the browser brings them back
// as they were sent and a plain comparison is enough.
std::string oauth_state_new() {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  return base64url_nopad(raw, sizeof raw);
}

// 429 gives "429 Too Many Requests"; a status missing from the table keeps its number with a note
// that it is unknown.
std::string http_status_text(long status) {
  static const std::pair<long, const char*> reasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, text] : reasons) {
    if (code == status) return std::to_string(status) + " " + text;
  }
  return std::to_string(status) + " <unknown status code>";
}

// Asks for the first scope that is not blank, not for the whole list: " ", "read", "write" gives
// "read".
std::optional<std::string> requested_scope(const std::optional<std::vector<std::string>>& scopes) {
  if (!scopes) return std::nullopt;
  for (const auto& s : *scopes) {
    std::string_view t = trim_unicode_space(s);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

Result<Discovery> mcp_oauth_discover(const std::string& endpoint) {
  HttpRequest probe = mcp_http_request("POST", endpoint);
  probe.headers.push_back({"content-type", "application/json"});
  probe.body = std::string(kProbeBody);
  auto ans = http_send(probe);
  if (!ans) return fail(send_error("reaching server failed", ans.error()));
  const auto www = printable_header(ans->www_authenticate);
  // A 401, a 200 with a usable WWW-Authenticate header, or the JSON-RPC refusal under any status
  // means that the server asks for a sign-in. Then one metadata document is fetched and a failure
  // there ends discovery; otherwise addresses are tried by guess and a failure just moves on to
  // the next.
  const bool main_road =
      ans->status == 401 || (ans->status == 200 && www) || mcp_reply_is_unauthorized(utf8_repair(ans->body));

  std::optional<ProtectedResourceMetadata> prm;
  if (main_road) {
    std::optional<std::string> from_header = www ? www_authenticate_resource_metadata(*www) : std::nullopt;
    std::string url = from_header ? *from_header : well_known_url(endpoint, "oauth-protected-resource");
    // The address may come from the server's own header, so it is checked before anything is
    // fetched from it.
    if (auto st = require_secure(url, "resource metadata"); !st) return fail(st.error());
    auto got = http_send(mcp_http_request("GET", url));
    if (!got) return fail(send_error("resource metadata fetch", got.error()));
    auto doc = read_protected_resource_metadata(got->body);
    if (!doc) return fail(mcp_error("resource metadata parse: " + doc.error()));
    if (!names_this_resource(*doc, endpoint)) {
      return fail(mcp_error("resource metadata parse: the document describes another server"));
    }
    if (doc->authorization_servers.empty()) return fail(mcp_error("server advertised no authorization server"));
    prm = std::move(*doc);
  } else {
    for (const auto& url : protected_resource_metadata_urls(endpoint)) {
      if (!secure_address(url)) continue;
      HttpRequest r = mcp_http_request("GET", url);
      // At most two guesses are made, and this bounds how long each may hold up the sign-in.
      r.timeout = std::chrono::seconds(10);
      auto got = http_send(r);
      if (!got || !is_2xx(got->status)) continue;
      auto doc = read_protected_resource_metadata(got->body);
      if (!doc || doc->authorization_servers.empty() || !names_this_resource(*doc, endpoint)) continue;
      prm = std::move(*doc);
      break;
    }
    // The status reported is that of the first probe, not of the guessed addresses.
    if (!prm) {
      return fail(mcp_error("Server didn't ask for OAuth (HTTP " + http_status_text(ans->status) +
                            "). If it uses a token, paste it instead."));
    }
  }

  // Both branches have refused an empty list, so front() is valid; further servers in the list are
  // not tried. Without the closing slash the suffixes below join with a single one.
  const std::string issuer = strip_trailing_slashes(prm->authorization_servers.front());
  if (auto st = require_secure(issuer, "authorization server"); !st) return fail(st.error());
  // The OAuth document is tried before the OpenID one. A failed fetch, an unreadable document or a
  // foreign issuer moves on to the next, but an insecure address in an accepted document ends
  // discovery.
  for (const char* suffix : {"/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"}) {
    auto got = http_send(mcp_http_request("GET", issuer + suffix));
    if (!got || !is_2xx(got->status)) continue;
    auto md = read_auth_server_metadata(got->body);
    if (!md) continue;
    // The document must be the issuer's own.
    if (md->issuer && strip_trailing_slashes(*md->issuer) != issuer) continue;
    if (auto st = require_secure(md->authorization_endpoint, "sign-in page"); !st) return fail(st.error());
    if (auto st = require_secure(md->token_endpoint, "token endpoint"); !st) return fail(st.error());
    if (md->registration_endpoint) {
      if (auto st = require_secure(*md->registration_endpoint, "registration endpoint"); !st) return fail(st.error());
    }
    return Discovery{std::move(*md), issuer};
  }
  return fail(mcp_error("couldn't load the authorization server's metadata"));
}

Result<std::string> mcp_oauth_register(const AuthServerMetadata& md, const std::string& redirect) {
  if (!md.registration_endpoint) {
    return fail(mcp_error("Korvane can't sign in to this server for you. If it gave you an access key, paste that instead"));
  }
  Json body = Json::object();
  body["client_name"] = "Korvane";
  body["grant_types"] = Json::array({"authorization_code", "refresh_token"});
  body["redirect_uris"] = Json::array({redirect});
  body["response_types"] = Json::array({"code"});
  // Registers a public client without a secret; the PKCE verifier takes its place in the token
  // request. The redirect holds this run's port, so each sign-in registers anew.
  body["token_endpoint_auth_method"] = "none";
  HttpRequest r = mcp_http_request("POST", *md.registration_endpoint);
  r.headers.push_back({"content-type", "application/json"});
  r.body = json_dump(body);
  auto got = http_send(r);
  if (!got) {
    // A server that answered too much was reached: say what it sent, not that it was out of reach.
    return fail(send_error(got.error().too_large
                               ? "registration"
                               : "Korvane couldn't reach this server to set up sign-in. Check the internet connection and try again",
                           got.error()));
  }
  if (!is_2xx(got->status)) {
    return fail(throttle_check(got->status, mcp_error("Korvane couldn't set up sign-in with this server (HTTP " +
                                                       http_status_text(got->status) +
                                                       "). If it gave you an access key, paste that instead")));
  }
  auto dcr = read_dcr_response(got->body);
  if (!dcr) return fail(mcp_error("registration parse: " + dcr.error()));
  return dcr->client_id;
}

Result<Json> mcp_oauth_connect(KillSwitchState& ks, McpRefreshLocks& locks, McpSigninWaits& waits,
                               const std::string& endpoint, const std::string& server_id) {
  if (kill_switch_is_paused(ks)) return fail(mcp_error("paused (panic-stop). MCP transmit refused; nothing was sent"));
  auto disc = mcp_oauth_discover(endpoint);
  if (!disc) return fail(disc.error());

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(mcp_error(std::string("bind loopback: ") + std::strerror(errno)));
  // Closes the listener on every early return up to the end of the browser wait.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the system picks a free one, which getsockname reads back below.
  // Listening already starts here, so a quick redirect waits in the queue. The loopback address
  // keeps other machines out.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    return fail(mcp_error(std::string("bind loopback: ") + std::strerror(errno)));
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return fail(mcp_error(std::string("loopback addr: ") + std::strerror(errno)));
  }
  // Written as the number that was bound, since "localhost" may resolve to IPv6. Registration,
  // browser address and token request must all carry this same text.
  const std::string redirect = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/callback";

  const PkcePair pkce = pkce_pair();
  const std::string state = oauth_state_new();
  const std::string resource = resource_identifier(endpoint);
  auto client_id = mcp_oauth_register(disc->metadata, redirect);
  if (!client_id) return fail(client_id.error());
  const auto scope = requested_scope(disc->metadata.scopes_supported);
  const std::string url =
      authorize_url(disc->metadata.authorization_endpoint, *client_id, redirect, pkce.challenge, state, scope, resource);

  // Done before the browser opens, so the cancel signal exists for the whole wait. Release undoes
  // it on every return from here on, including a failed token exchange.
  auto reg = signin_wait_register(waits, server_id, url);
  struct Release {
    McpSigninWaits& w;
    SigninWaitGuard g;
    ~Release() { signin_wait_release(w, g); }
  } release{waits, reg.guard};
  if (auto st = open_in_browser(url); !st) return fail(st.error());
  auto end = oauth_callback_wait(fd, state, std::chrono::milliseconds(g_wait_ms.load()), *reg.cancelled,
                                 std::chrono::milliseconds(g_read_ms.load()));
  ::close(fd);
  // The guard must not close the old number again: another thread may have been given it for a new
  // file by then. Closing -1 merely fails.
  closer.fd = -1;
  switch (end.kind) {
    case CallbackWaitEnd::TimedOut:
      // 900 / 60 gives 15, in step with the default of g_wait_ms; a new default has to be entered
      // here as well.
      return fail(AppError::of(ErrorKind::McpSigninTimeout, "the browser sign-in was not finished within " +
                                                                std::to_string(900 / 60) + " minutes"));
    case CallbackWaitEnd::Cancelled:
      return fail(mcp_error("sign-in cancelled"));
    case CallbackWaitEnd::Failed:
      // Every path that ends the wait as Failed also sets the error, so it can be read without a
      // test.
      return fail(*end.error);
    case CallbackWaitEnd::Code:
      break;
  }

  HttpRequest tr = mcp_http_request("POST", disc->metadata.token_endpoint);
  tr.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // The redirect and client id repeat those of the browser address, as the server compares them.
  // The verifier leaves the program here for the first time; the browser saw only its hash.
  tr.body = form_body({{"grant_type", "authorization_code"},
                       {"code", end.code},
                       {"redirect_uri", redirect},
                       {"client_id", *client_id},
                       {"code_verifier", pkce.verifier},
                       {"resource", resource}});
  auto got = http_send(tr);
  if (!got) return fail(send_error("token exchange", got.error()));
  if (!is_2xx(got->status)) {
    return fail(throttle_check(got->status, mcp_error("token exchange failed (HTTP " + http_status_text(got->status) +
                                                       ")" + token_error_word(got->body))));
  }
  auto tok = read_token_response(got->body);
  if (!tok) return fail(mcp_error("token parse: " + tok.error()));

  // The values are given by position and most are strings, so a swapped pair would still compile;
  // keep the order of StoredOAuth. A lifetime of 3600 received at 1700000000 is stored as
  // 1700003600, and a missing one stays absent.
  StoredOAuth rec{tok->access_token, tok->refresh_token, disc->metadata.token_endpoint, *client_id, resource, tok->scope,
                  tok->expires_in ? std::optional<uint64_t>(now_unix_secs() + *tok->expires_in) : std::nullopt};
  {
    // One lock spans both writes, so other holders of this server's lock do not see a new token
    // beside an old record. It is taken after the network requests, so a slow server does not hold
    // it.
    auto server = mcp_server_lock(locks, server_id);
    std::lock_guard hold(*server);
    if (auto st = mcp_keychain_write(mcp_token_account(server_id), tok->access_token); !st) return fail(st.error());
    if (auto st = mcp_keychain_write(mcp_oauth_account(server_id), stored_oauth_to_json(rec)); !st) return fail(st.error());
  }
  Json out = Json::object();
  out["ok"] = true;
  out["scope"] = json_or_null(tok->scope);
  // The caller learns whether a refresh token exists, while the tokens themselves stay out of the
  // result.
  out["has_refresh"] = tok->refresh_token.has_value();
  return out;
}

}  // namespace korvane
