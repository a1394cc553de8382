// The HTTP client of the cloud and MCP commands: one blocking request over
// libcurl that never follows a redirect (it would carry a key or token to
// another host), speaks only http and https, checks certificates, reads at
// most a set number of body bytes, and never sends a request for this
// computer or the local network through a proxy. Whether an address is
// local is decided on the address connected to, never on a name.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // GET or POST
  std::string url;
  HttpHeaders headers;          // sent in this order, duplicates kept
  std::optional<std::string> body;
  std::chrono::milliseconds connect_timeout{0};  // 0: the library's default
  std::chrono::milliseconds timeout{0};          // whole request, reading the answer included
  std::string user_agent;                        // empty: no User-Agent header
  // Body bytes read at most; a longer answer fails as too large. Each reader
  // sets the figure its job needs, so no answer can take the memory.
  size_t max_body = 0;
  // A final status outside 200-299 ends the exchange before its body is
  // read: such a body is never used, and a peer that drips it must not turn
  // a refusal into a time-out.
  bool body_only_if_2xx = false;
  // The headers carry a key: over plain http it goes only to an address of
  // this computer or the shop's own network, checked on the address the
  // request connects to, before a byte of the request is sent.
  bool carries_key = false;
};

struct HttpAnswer {
  long status = 0;
  std::optional<std::string> www_authenticate;  // the first such header, as sent
  std::string body;                             // raw bytes; empty when not read (body_only_if_2xx)
};

struct HttpFailure {
  bool not_built = false;      // the client itself could not be set up; nothing was sent
  bool not_connected = false;  // nothing was delivered: resolve or connect failed (time-out included)
  bool timed_out = false;      // the connect or whole-request time-out
  bool reading_body = false;   // the status had arrived: reading the body failed
  bool too_large = false;      // the body went past max_body
  std::string text;            // the library's own error text, or the size refusal
};

// "the answer is larger than 8 MiB (reading stopped there)".
std::string http_too_large_text(size_t max_body);

std::expected<HttpAnswer, HttpFailure> http_send(const HttpRequest& req);

// application/x-www-form-urlencoded serialisation of one value: letters,
// digits and *-._ unchanged, a blank as "+", every other byte as %XX.
std::string form_encode(std::string_view s);
// name=value pairs joined with "&", each part form-encoded.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// A parsed absolute URL (through libcurl's URL parser).
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as the parser writes it ([::1] for IPv6)
  std::string port;    // empty when the scheme's default
  std::string path;    // "/" when empty
  std::string query;   // without "?", empty when none
  std::string text;    // the normalised URL without its fragment
};
std::optional<UrlParts> url_parse(const std::string& url);
// True for 127.0.0.0/8, ::1 and "localhost" (the host as url_parse writes it).
bool host_is_loopback(const std::string& host);
// True for hosts that may be on the private networks of a site: 10/8,
// 172.16/12 and 192.168/16, link-local 169.254/16 (not the cloud metadata
// address 169.254.169.254) and fe80::/10, and multicast-DNS names (".local"),
// whose address is checked when a request connects.
bool host_is_private_network(const std::string& host);
// True for a numeric address (IPv4 or IPv6, brackets allowed) of this
// computer or a shop's own network: loopback, 10/8, 172.16/12, 192.168/16,
// link-local 169.254/16 except 169.254.169.254, and fe80::/10.
bool address_is_local(const std::string& ip);
// The numeric addresses of a host name, in the resolver's order; tests put
// their own answers in place of the system's.
using HttpResolver = std::function<std::vector<std::string>(const std::string& host)>;
void http_resolver_override_for_tests(HttpResolver resolver);
std::vector<std::string> http_system_resolve(const std::string& host);
// The origin ("scheme://host[:port]") of a URL, or nothing.
std::optional<std::string> url_origin(const std::string& url);

}  // namespace korvane
