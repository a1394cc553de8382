/*
 * Sends one blocking HTTP request per call through libcurl and reports either an answer or a
 * failure whose flags say how far the exchange got. http_send parses the URL, decides whether the
 * peer is local, pins the checked address where that matters, then lets on_header and on_body fill
 * the answer through a shared Sink. The same address tests decide both whether a proxy is bypassed
 * and whether a key may travel over plain http. Between calls only the once flag for libcurl's
 * set-up and the mutex-guarded resolver override persist.
 */
#include "cloud/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace korvane {

namespace {

// libcurl's global set-up has to be finished before the first handle is used. With call_once,
// threads that send their first request together wait until one of them has completed it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lives on http_send's stack for one transfer, and both callbacks receive its address. The flags
// are needed because libcurl reports a callback that stops the transfer as a plain write error, so
// the reason has to be kept here.
struct Sink {
  HttpAnswer* ans;
  const HttpRequest* req;
  CURL* handle = nullptr;
  bool head_done = false;          // a final status and its headers have arrived
  bool stopped_at_status = false;  // ended on purpose before the body
  bool too_large = false;
};

// libcurl calls this with chunks of any size. Returning anything but the chunk's length makes
// curl_easy_perform fail.
size_t on_body(char* p, size_t size, size_t n, void* ud) {
  auto* sink = static_cast<Sink*>(ud);
  const size_t len = size * n;
  // The subtraction cannot wrap, because the body never grows past max_body. With a cap of 10 and
  // 8 bytes held, a chunk of 2 fits and a chunk of 3 ends the transfer. A max_body of 0 means no
  // cap.
  if (sink->req->max_body && len > sink->req->max_body - sink->ans->body.size()) {
    sink->too_large = true;
    return 0;  // ends the transfer; nothing past the cap is kept
  }
  sink->ans->body.append(p, len);
  return len;
}

// At the blank line that ends a final status's headers: the status decides
// whether the body is read at all, and a declared length past the cap ends
// the exchange before a byte of it arrives.
bool head_complete(Sink& sink) {
  long status = 0;
  curl_easy_getinfo(sink.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return true;  // an interim answer (100 Continue): the real one follows
  sink.head_done = true;
  // Judged before the declared length, so a refusal with a huge body is still reported as its
  // status and not as too large.
  if (sink.req->body_only_if_2xx && (status < 200 || status > 299)) {
    sink.stopped_at_status = true;
    return false;
  }
  // Stays -1 when the server declares no length, as with a chunked answer; then on_body alone
  // enforces the cap.
  curl_off_t length = -1;
  curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > 0 && sink.req->max_body) {
    if (static_cast<uint64_t>(length) > sink.req->max_body) {
      sink.too_large = true;
      return false;
    }
    // Reserved only after the cap check, so a declared length cannot claim more memory than
    // max_body allows.
    sink.ans->body.reserve(static_cast<size_t>(length));
  }
  return true;
}

// Called once per complete header line, line ending included. The text is not null-terminated, so
// it is only handled together with its length.
size_t on_header(char* p, size_t size, size_t n, void* ud) {
  auto* sink = static_cast<Sink*>(ud);
  auto* ans = sink->ans;
  std::string_view line(p, size * n);
  // A new status line (after a 100 Continue) starts the headers afresh.
  if (line.starts_with("HTTP/")) {
    ans->www_authenticate.reset();
    return size * n;
  }
  // The bare line ending closes a block of headers. Returning 0 here ends the transfer, and
  // http_send finds the reason in the Sink's flags.
  if (line == "\r\n" || line == "\n") return head_complete(*sink) ? size * n : 0;
  constexpr std::string_view name = "www-authenticate:";
  // The size test keeps line[i] in range below, and the second test lets the first such header win
  // over later ones.
  if (line.size() >= name.size() && !ans->www_authenticate) {
    bool match = true;
    for (size_t i = 0; i < name.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) match = false;
    }
    if (match) {
      std::string v(line.substr(name.size()));
      while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
      // A header holding nothing but blanks gives an empty string, which stays distinct from no
      // header at all.
      size_t b = v.find_first_not_of(" \t");
      ans->www_authenticate = b == std::string::npos ? std::string() : v.substr(b);
    }
  }
  return size * n;
}

// These deleters let unique_ptr release libcurl's objects on every early return.
struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl allocates the part, so it is copied and then given back with curl_free. A part the URL
// lacks and a failed read both come back as nothing; url_parse picks the default or gives up.
std::optional<std::string> url_get(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char can
// hold.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Guards resolver_override, which tests may replace while requests run on other threads.
std::mutex resolver_mu;
HttpResolver resolver_override;

}  // namespace

std::vector<std::string> http_system_resolve(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A failed lookup gives an empty list, which decide_peer treats as a name that could not be
  // resolved.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && inet_ntop(a->ai_family, src, buf, sizeof buf)) {
      out.emplace_back(buf);
    }
  }
  freeaddrinfo(res);
  return out;
}

namespace {

// The function is copied under the lock and called after it is released, so a slow lookup does not
// hold up other requests.
std::vector<std::string> resolve(const std::string& host) {
  HttpResolver r;
  {
    std::lock_guard lk(resolver_mu);
    r = resolver_override;
  }
  return r ? r(host) : http_system_resolve(host);
}

// A variable that is set but empty names no proxy. The answer lets http_send skip its own lookup
// when nothing depends on it.
bool proxy_named_in_environment() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

bool is_numeric_host(const std::string& host) {
  std::string h = host;
  // inet_pton does not take the brackets the URL parser leaves around IPv6, so "[::1]" is tried as
  // "::1".
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Where a request connects: the address decided here is the one the
// connection uses (a name is pinned to it), so a second lookup cannot send
// it elsewhere.
struct Peer {
  std::optional<std::string> address;  // numeric; none: the name could not be resolved here
  std::string pin;                     // "host:port:address" for CURLOPT_RESOLVE, or empty
};

// A numeric host gives an address and no pin, a failed lookup gives neither, and a resolved name
// gives both.
Peer decide_peer(const UrlParts& u, bool want_local) {
  Peer p;
  if (is_numeric_host(u.host)) {
    p.address = u.host;
    return p;
  }
  auto found = resolve(u.host);
  if (found.empty()) return p;
  auto pick = found.begin();
  // A name may have several addresses. If a public one comes first and a 192.168 one second, the
  // second is taken; if none is local, the first stays, so the refusal can name it.
  if (want_local) {
    auto local = std::find_if(found.begin(), found.end(), address_is_local);
    if (local != found.end()) pick = local;
  }
  p.address = *pick;
  // url_parse leaves the port empty when it is the scheme's default, but a pin needs it written
  // out.
  const std::string port = !u.port.empty() ? u.port : (u.scheme == "https" ? "443" : "80");
  // Only IPv6 text contains a colon. It needs brackets in the pin, where colons also separate the
  // fields.
  const bool v6 = pick->find(':') != std::string::npos;
  p.pin = u.host + ":" + port + ":" + (v6 ? "[" + *pick + "]" : *pick);
  return p;
}

// libcurl calls this once the connection stands and before the request goes out. A missing peer
// address aborts as well.
int local_peer_only(void*, char* primary_ip, char*, int, int) {
  return primary_ip && address_is_local(primary_ip) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace

// An empty function brings the system lookup back, since resolve tests it before calling.
void http_resolver_override_for_tests(HttpResolver resolver) {
  std::lock_guard lk(resolver_mu);
  resolver_override = std::move(resolver);
}

// Any final status counts as an answer, redirects and server errors included. The error side is
// for set-up and transport trouble, a body past the cap, and a key refused over plain http.
std::expected<HttpAnswer, HttpFailure> http_send(const HttpRequest& req) {
  global_init();
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) {
    HttpFailure f;
    f.not_built = true;
    f.text = "the HTTP client could not be created";
    return std::unexpected(std::move(f));
  }
  HttpAnswer ans;
  CURL* c = h.get();
  Sink sink{&ans, &req, c};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Requests for this computer or the shop's own network never go through a
  // proxy the environment names: it would receive the key or token. The
  // address decides, not the name: a lookup answer on the shop's network can
  // make any name, ".local" ones included, point anywhere.
  const auto parts = url_parse(req.url);
  // An address url_parse cannot read is treated like plain http, so a key sent with it still gets
  // the check on the connected peer.
  const bool key_in_clear = req.carries_key && (!parts || parts->scheme != "https");
  std::unique_ptr<curl_slist, SlistFree> pinned;
  bool direct = !parts;
  if (parts && host_is_loopback(parts->host)) {
    direct = true;  // "localhost" is this computer whatever a name server says, and libcurl keeps it so
  } else if (parts && (key_in_clear || proxy_named_in_environment() || is_numeric_host(parts->host))) {
    // The lookup is made only where its result changes something: a key in the clear, a proxy that
    // might have to be bypassed, or a numeric host that needs no lookup. Otherwise libcurl
    // resolves the name itself.
    Peer peer = decide_peer(*parts, key_in_clear);
    // An unresolved name is not direct. Over https it may still go out through the proxy, which
    // can do its own lookup.
    direct = peer.address && address_is_local(*peer.address);
    if (key_in_clear && !direct) {
      HttpFailure f;
      f.not_connected = true;
      f.text = peer.address ? parts->host + " is at " + *peer.address +
                                  ", which is neither this computer nor the shop's own network; the key is not sent "
                                  "over plain http there"
                            : "could not resolve " + parts->host + "; the key is not sent over plain http to an "
                                                                   "address that was not checked";
      return std::unexpected(std::move(f));
    }
    // Only a local peer is pinned; a public name over https is left to libcurl or the proxy. The
    // list has to live until the transfer ends, so its owner is declared outside this block.
    if (direct && !peer.pin.empty()) {
      pinned.reset(curl_slist_append(nullptr, peer.pin.c_str()));
      curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.get());
    }
  }
  if (direct || key_in_clear) {
    // An empty proxy string switches off the proxies named in the environment; leaving the option
    // unset would let libcurl read them.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  // The connection itself is checked once more before the key leaves.
  if (key_in_clear) curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &local_peer_only);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  if (req.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }
  // Without this limit libcurl lets a transfer run as long as it takes, so a caller that must not
  // hang sets timeout.
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (!req.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, req.user_agent.c_str());

  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.headers) {
    // libcurl reads "Name:" as an order to drop that header. The form "Name;" is how it sends one
    // with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // libcurl adds "Expect: 100-continue" to larger bodies; the peers never asked for it.
  list = curl_slist_append(list, "Expect:");
  // libcurl does not copy the header list, so it is held here until after the transfer.
  std::unique_ptr<curl_slist, SlistFree> hold(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  // The body must outlive curl_easy_perform: libcurl keeps only the pointer.
  const std::string empty;
  // A POST without a body sends an empty one. Binding a reference avoids copying a large body.
  const std::string& b = req.body ? *req.body : empty;
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, b.data());
    // With the size given, a body containing a zero byte is sent whole and not cut at that byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
  } else {
    // Any method other than "POST" goes out as GET, and its body is ignored.
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(c);
  // The two flags are read before rc, because stopping on purpose also leaves an error in rc. A
  // refused status is a normal answer with an empty body.
  if (sink.stopped_at_status) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ans.status);
    ans.body.clear();
    return ans;
  }
  if (sink.too_large) {
    HttpFailure f;
    f.reading_body = f.too_large = true;
    f.text = http_too_large_text(req.max_body);
    return std::unexpected(std::move(f));
  }
  if (rc != CURLE_OK) {
    HttpFailure f;
    f.reading_body = sink.head_done;
    // The buffer holds the more specific message but may be left empty, so the general text for
    // the code stands in.
    f.text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    f.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    // A time-out alone does not tell whether anything reached the peer. A connect time of 0 means
    // the connection was never completed, so the failure can count as not connected.
    curl_off_t connected_at = 0;
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected_at);
    f.not_connected = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                      rc == CURLE_COULDNT_RESOLVE_PROXY || (f.timed_out && connected_at == 0);
    return std::unexpected(std::move(f));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ans.status);
  return ans;
}

// A larger unit is used only when it divides the cap exactly: 8388608 gives "8 MiB", 2048 gives "2
// KiB", and 1536 stays "1536 bytes".
std::string http_too_large_text(size_t max_body) {
  std::string size;
  if (max_body >= (1u << 20) && max_body % (1u << 20) == 0) size = std::to_string(max_body >> 20) + " MiB";
  else if (max_body >= 1024 && max_body % 1024 == 0) size = std::to_string(max_body >> 10) + " KiB";
  else size = std::to_string(max_body) + " bytes";
  return "the answer is larger than " + size + " (reading stopped there)";
}

std::string form_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned keeps the table index within 0 to 15 for bytes above 127: 0xC3 gives
  // "%C3".
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Testing for emptiness is enough to place the separator, because even a pair with empty name
    // and value adds "=".
    if (!out.empty()) out += '&';
    out += form_encode(k) + "=" + form_encode(v);
  }
  return out;
}

// The address must name its scheme, since libcurl is not told to guess one. Schemes it does not
// support are accepted too, so callers have to test the scheme themselves.
std::optional<UrlParts> url_parse(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  UrlParts p;
  auto scheme = url_get(u.get(), CURLUPART_SCHEME);
  auto host = url_get(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  p.scheme = lower(*scheme);
  p.host = lower(*host);
  // A port equal to the scheme's default reads as empty, so https with and without ":443" gives
  // the same parts.
  p.port = url_get(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).value_or("");
  p.path = url_get(u.get(), CURLUPART_PATH).value_or("/");
  if (p.path.empty()) p.path = "/";
  p.query = url_get(u.get(), CURLUPART_QUERY).value_or("");
  // Rebuilt from the parts above, so a user name or password in the address is left out.
  p.text = p.scheme + "://" + p.host + (p.port.empty() ? "" : ":" + p.port) + p.path +
           (p.query.empty() ? "" : "?" + p.query);
  return p;
}

bool host_is_loopback(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t i = 0;
  // Running up to and including size() lets an empty last part be seen: "127.0.0." fails on it.
  // After the last part i is size() + 1, which ends the loop.
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string::npos) j = host.size();
    std::string part = host.substr(i, j - i);
    // The length is tested before stoi, so the number cannot overflow.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit) || std::stoi(part) > 255) {
      return false;
    }
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

namespace {

// The four parts of a dotted-quad IPv4 address, or nothing.
std::optional<std::array<int, 4>> ipv4_parts(const std::string& host) {
  std::array<int, 4> out{};
  size_t i = 0;
  for (int k = 0; k < 4; ++k) {
    size_t j = host.find('.', i);
    // The fourth part takes the rest of the text, so "1.2.3.4.5" fails on "4.5", which is not all
    // digits. A text with fewer than three dots fails on the next line.
    if (k == 3) j = host.size();
    if (j == std::string::npos) return std::nullopt;
    std::string part = host.substr(i, j - i);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return std::nullopt;
    out[k] = std::stoi(part);
    if (out[k] > 255) return std::nullopt;
    i = j + 1;
  }
  return out;
}

bool ipv4_is_shop_network(const std::array<int, 4>& a) {
  // 169.254.169.254 answers cloud machines' metadata (and their credentials), not the shop.
  if (a[0] == 169 && a[1] == 254 && a[2] == 169 && a[3] == 254) return false;
  // The link-local range at the end would let the metadata address in, which is why that one is
  // ruled out first.
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

}  // namespace

bool host_is_private_network(const std::string& host) {
  if (auto q = ipv4_parts(host)) return ipv4_is_shop_network(*q);
  // fe80::/10, as the URL parser writes it ("[fe80::1]").
  if (host.size() > 5 && host.starts_with("[fe") && host.back() == ']') {
    // The /10 prefix fixes ten bits, which leaves 8, 9, a or b as the third hex digit. It stands
    // at index 3, after the bracket.
    char c = host[3];
    if (c == '8' || c == '9' || c == 'a' || c == 'b') return true;
  }
  std::string name = host;
  // A closing dot only marks the name as complete, so "till.local." counts like "till.local". The
  // size test asks for something before ".local".
  if (name.ends_with('.')) name.pop_back();
  return name.size() > 6 && name.ends_with(".local");
}

// Compares the binary address, so different spellings of one address give the same result. Text
// that is not a numeric address, a host name included, is not local.
bool address_is_local(const std::string& ip) {
  std::string h = ip;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char b[16];
  std::array<int, 4> v4{};
  if (inet_pton(AF_INET, h.c_str(), b) == 1) {
    v4 = {b[0], b[1], b[2], b[3]};
  } else if (inet_pton(AF_INET6, h.c_str(), b) == 1) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, loop6, 16) == 0) return true;
    // The mask keeps the top two bits of the second byte: 0xbf gives 0x80 and matches, 0xc0 does
    // not.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) != 0) return false;
    v4 = {b[12], b[13], b[14], b[15]};
  } else {
    return false;
  }
  return v4[0] == 127 || ipv4_is_shop_network(v4);
}

// With scheme and host in lower case and the default port dropped, two origins can be compared as
// plain strings.
std::optional<std::string> url_origin(const std::string& url) {
  auto p = url_parse(url);
  if (!p) return std::nullopt;
  return p->scheme + "://" + p->host + (p->port.empty() ? "" : ":" + p->port);
}

}  // namespace korvane
