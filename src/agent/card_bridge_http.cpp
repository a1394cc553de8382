/*
 * Serves JSON-RPC over HTTP to write tasks on a loopback port that the kernel picks. The first
 * opener call starts the listener, whose port is kept in the registry under its mutex; a detached
 * thread accepts connections and gives each one it keeps a detached thread of its own. That thread
 * reads requests in turn from one buffer, finds the task by the token in the path, and passes the
 * parsed body to the JSON-RPC code. An approval call holds its thread until an answer exists. The
 * threads use the registry by reference, so it must outlive them.
 */
#include "agent/card_bridge_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <tuple>

#include "agent/card_bridge_mcp.h"
#include "common/utf8.h"

namespace korvane {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Sends the whole of data, looping because send may take just a part of it. MSG_NOSIGNAL turns a
// peer that has gone into a false return instead of a SIGPIPE that would end the process.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The result says whether the connection can carry on, so serve_one returns it directly after
// requests it has read to the end. The explicit zero length lets a client on a kept connection see
// where an empty reply ends. Invalid UTF-8 in the body is replaced, because dump would otherwise
// throw.
bool respond(int fd, const char* status, const SortedJson* body = nullptr) {
  std::string head = std::string("HTTP/1.1 ") + status;
  if (!body) return write_all(fd, head + "\r\nContent-Length: 0\r\n\r\n");
  std::string text = body->dump(-1, ' ', false, SortedJson::error_handler_t::replace);
  return write_all(fd, head + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                           "\r\n\r\n") &&
         write_all(fd, text);
}

enum class ReadEnd { Data, Timeout, Eof, Error };
// Appends at most 4096 bytes per call, so callers loop and look at buf again after each Data. An
// expired limit gives Timeout even when bytes are already waiting.
ReadEnd read_once(int fd, std::string& buf, Clock::time_point until) {
  auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
  // The cast drops fractions, so 0.6 ms left counts as 0 and ends here. A negative value must not
  // reach poll, which would take it as no time limit.
  if (left <= 0) return ReadEnd::Timeout;
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, static_cast<int>(left));
  } while (r < 0 && errno == EINTR);
  if (r == 0) return ReadEnd::Timeout;
  if (r < 0) return ReadEnd::Error;
  char chunk[4096];
  ssize_t n;
  do {
    n = recv(fd, chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return ReadEnd::Eof;
  if (n < 0) return ReadEnd::Error;
  buf.append(chunk, static_cast<size_t>(n));
  return ReadEnd::Data;
}

// Splits at runs of Unicode white space, so "POST  /mcp/abc HTTP/1.1" gives three words and a
// blank line none. The results are views into line, which must stay alive and unchanged while they
// are used.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    // k runs one character ahead of i; i follows once that character is known to belong on the
    // same side, so a multi-byte character is never cut in two.
    size_t start = i, k = i;
    if (is_unicode_space(utf8_next(line, k))) {
      i = k;
      continue;
    }
    while (i < line.size()) {
      k = i;
      if (is_unicode_space(utf8_next(line, k))) break;
      i = k;
    }
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Folds ASCII letters alone and ignores the locale, which is enough for header names; other bytes
// must match exactly.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The token of a "/mcp/<token>" path (query dropped), or nothing.
std::optional<std::string> path_token(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with("/mcp/")) return std::nullopt;
  std::string_view token = path.substr(5);
  // The token must be the last path segment: "/mcp/abc?x=1" gives "abc", while "/mcp/" and
  // "/mcp/abc/x" give nothing.
  if (token.empty() || token.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(token);
}

// Accepts digits with at most one leading plus: "+12" gives 12, while "", "-1", "1 2" and a number
// beyond 64 bits give nothing.
std::optional<uint64_t> content_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With n at
    // 1844674407370955161, a next digit of 5 still fits and gives UINT64_MAX, but 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The owner of a loopback connection's other end, read from the kernel's
// socket table: the peer's socket is the row whose local address is our
// peer and whose remote address is us.
std::string proc_net_address(const sockaddr_storage& a) {
  char buf[64];
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    std::snprintf(buf, sizeof buf, "%08X:%04X", static_cast<unsigned>(v4.sin_addr.s_addr), ntohs(v4.sin_port));
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    // The kernel prints an IPv6 address as four native words, so the bytes are copied into words
    // rather than printed one by one.
    uint32_t w[4];
    std::memcpy(w, &v6.sin6_addr, sizeof w);
    std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(v6.sin6_port));
  }
  return buf;
}

}  // namespace

PeerOwner loopback_peer_uid(int fd) {
  sockaddr_storage self{}, peer{};
  socklen_t sl = sizeof self, pl = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
    return PeerOwner::Other;  // the peer has already gone
  // A peer that spoke IPv6 to our IPv4 listener is listed under its mapped address.
  auto mapped = [](const sockaddr_storage& a) {
    if (a.ss_family != AF_INET) return a;
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    sockaddr_storage m{};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(m);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = v4.sin_port;
    // Builds ::ffff:a.b.c.d: ten zero bytes, two of 0xff, then the four IPv4 bytes in network
    // order.
    v6.sin6_addr.s6_addr[10] = v6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
    return m;
  };
  // Separates a table that was read without a match, which gives Other, from no table at all,
  // which gives Unknown.
  bool readable = false;
  for (const auto& [table, local, remote] :
       {std::tuple{"/proc/net/tcp", proc_net_address(peer), proc_net_address(self)},
        std::tuple{"/proc/net/tcp6", proc_net_address(mapped(peer)), proc_net_address(mapped(self))}}) {
    FILE* f = std::fopen(table, "re");
    if (!f) continue;
    readable = true;
    char line[512];
    std::optional<uid_t> uid;
    // The heading row drops out by itself, since its text fails the number conversion and sscanf
    // returns fewer than 3.
    while (!uid && std::fgets(line, sizeof line, f)) {
      char l[64], rem[64];
      unsigned long owner;
      // sl local rem st tx:rx tr:when retrnsmt uid
      if (std::sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %lu", l, rem, &owner) == 3 && local == l && remote == rem)
        uid = static_cast<uid_t>(owner);
    }
    std::fclose(f);
    if (uid) return *uid == geteuid() ? PeerOwner::Self : PeerOwner::Other;
  }
  // Without the table (an unusual sandbox) nobody can be told apart: serve as before.
  return readable ? PeerOwner::Other : PeerOwner::Unknown;
}

namespace {

// One request on the connection; false when the connection is to close.
bool serve_one(int fd, std::string& buf, CardBridgeRegistry& r) {
  // The whole head must arrive within one read limit, and the token is
  // checked as soon as the request line is in: a local process without a
  // token can neither hold a connection open nor make us buffer a body.
  const auto head_until = Clock::now() + r.read_timeout;
  // The loop runs again after each chunk, but the request line is parsed and its token looked up
  // once per request.
  bool token_checked = false;
  std::string token;
  BridgeTaskEntry task;
  size_t head_end;
  for (;;) {
    head_end = buf.size() >= 4 ? buf.find("\r\n\r\n") : std::string::npos;
    size_t line_end = buf.find('\n');
    if (!token_checked && line_end != std::string::npos) {
      std::string line = utf8_repair(std::string_view(buf).substr(0, line_end));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto w = words(line);
      if (w.size() < 2) {
        respond(fd, "400 Bad Request");
        return false;
      }
      auto t = path_token(w[1]);
      // A malformed path and an unknown token get the same 404, and the connection closes before
      // headers or body are waited for.
      auto entry = t ? card_bridge_lookup_task(r, *t) : std::nullopt;
      if (!entry) {
        respond(fd, "404 Not Found");
        return false;
      }
      token = *t;
      task = std::move(*entry);
      token_checked = true;
    }
    if (head_end != std::string::npos) break;
    // Reached only while the end of the head is still missing; a complete head has left the loop
    // just above.
    if (buf.size() > kBridgeHeadMax) {
      respond(fd, "431 Request Header Fields Too Large");
      return false;
    }
    ReadEnd e = read_once(fd, buf, std::min(head_until, Clock::now() + r.read_timeout));
    if (e == ReadEnd::Data) continue;
    if (e == ReadEnd::Error) return false;
    // An empty buffer means no request had begun, as on an idle kept connection, so it closes
    // without a reply.
    if (!buf.empty()) respond(fd, e == ReadEnd::Timeout ? "408 Request Timeout" : "400 Bad Request");
    return false;
  }

  // A copy, because the body loop below appends to buf and may move its storage, while lines holds
  // views into this text.
  std::string head = utf8_repair(std::string_view(buf).substr(0, head_end));
  std::vector<std::string_view> lines;
  for (size_t s = 0;;) {
    size_t e = head.find('\n', s);
    std::string_view l = std::string_view(head).substr(s, e == std::string::npos ? std::string::npos : e - s);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (e == std::string::npos) break;
    s = e + 1;
  }
  auto w = words(lines[0]);
  // The request line passed the two-word check in the loop above, so w[0] exists.
  std::string method(w[0]);
  // Stays 0 without a Content-Length header, and the body is then empty.
  uint64_t length = 0;
  bool expect_continue = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    auto name = trim_unicode_space(lines[i].substr(0, colon));
    auto value = trim_unicode_space(lines[i].substr(colon + 1));
    if (ieq(name, "expect") && ieq(value, "100-continue")) expect_continue = true;
    if (ieq(name, "content-length")) {
      auto n = content_length(value);
      if (!n) {
        respond(fd, "400 Bad Request");
        return false;
      }
      length = *n;
    }
  }
  // Checked before the body is read or a 100 Continue invites it, and before length goes into the
  // sum for need. Exactly 8388608 bytes still pass.
  if (length > kBridgeBodyMax) {
    respond(fd, "413 Content Too Large");
    return false;
  }
  // A client that sent this header may hold its body back until it sees the interim reply, so this
  // has to come before the body loop.
  if (expect_continue && !write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  // The 4 is the blank line's "\r\n\r\n": with head_end 120 and a length of 50, the body starts at
  // 124 and need is 174.
  const size_t need = head_end + 4 + static_cast<size_t>(length);
  while (buf.size() < need) {
    // Unlike the head, the body gets a fresh time limit for each read, so a large one may take
    // longer in total as long as bytes keep coming.
    ReadEnd e = read_once(fd, buf, Clock::now() + r.read_timeout);
    if (e == ReadEnd::Data) continue;
    if (e == ReadEnd::Error) return false;
    respond(fd, e == ReadEnd::Timeout ? "408 Request Timeout" : "400 Bad Request");
    return false;
  }
  std::string body = buf.substr(head_end + 4, static_cast<size_t>(length));
  // Bytes past need belong to the next request and stay in buf. From here the stream stands at a
  // request boundary, so refusals below can keep the connection open, while those above close it.
  buf.erase(0, need);

  // The registration may have ended while the request was read.
  if (!card_bridge_lookup_task(r, token)) return respond(fd, "404 Not Found");
  if (method != "POST") return respond(fd, "405 Method Not Allowed");
  // Text nested too deeply is never parsed; it gets the same discarded value that a failed parse
  // returns with exceptions off, and both end in a 400.
  SortedJson request = json_too_deep(body) ? SortedJson(SortedJson::value_t::discarded)
                                            : SortedJson::parse(body, nullptr, false);
  if (request.is_discarded()) return respond(fd, "400 Bad Request");
  JsonRpcOutcome out = card_bridge_jsonrpc(request);
  if (out.kind == JsonRpcOutcome::Kind::NoReply) return respond(fd, "202 Accepted");
  // Blocks this connection's thread until the approval is settled, and the connection keeps its
  // place in the count meanwhile.
  if (out.kind == JsonRpcOutcome::Kind::Approve) out.reply = card_bridge_approve(out.call, task, token, r);
  return respond(fd, "200 OK", &out.reply);
}

// Connections being served. The accept loop raises it before starting a thread, and that thread
// lowers it after closing the socket.
std::atomic<int> g_connections{0};

void accept_loop(int listen_fd, CardBridgeRegistry* r) {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "[card_bridge] accept failed: %s\n", std::strerror(errno));
      // A lasting failure, such as no free descriptors, would otherwise make this loop spin.
      std::this_thread::sleep_for(milliseconds(50));
      continue;
    }
    // Only this user's processes may take one of the few connections: other
    // local users could otherwise hold them all idle and cut the tool off.
    if (loopback_peer_uid(fd) == PeerOwner::Other) {
      close(fd);
      continue;
    }
    // fetch_add returns the count before the addition: 31 admits the 32nd connection, 32 is
    // refused and the addition undone.
    if (g_connections.fetch_add(1) >= kBridgeConnections) {
      g_connections.fetch_sub(1);
      close(fd);
      continue;
    }
    std::thread([fd, r] {
      card_bridge_serve_connection(fd, *r);
      g_connections.fetch_sub(1);
    }).detach();
  }
}

}  // namespace

void card_bridge_serve_connection(int fd, CardBridgeRegistry& r) {
  // Lives as long as the connection, so bytes read beyond one request reach the next serve_one
  // call.
  std::string buf;
  while (serve_one(fd, buf, r)) {
  }
  close(fd);
}

std::expected<uint16_t, std::string> card_bridge_listener_port(CardBridgeRegistry& r) {
  // Held through the whole set-up, so two tasks starting at once cannot open two listeners; the
  // second finds the stored port.
  std::lock_guard lk(r.listener_mu);
  if (r.listener_port) return *r.listener_port;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    // Read before close, which may change errno.
    std::string cause = std::strerror(errno);
    if (fd >= 0) close(fd);
    return std::unexpected("the approval listener could not start: " + cause);
  }
  // Port 0 let the kernel choose, so the real number has to be read back.
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string cause = std::strerror(errno);
    close(fd);
    return std::unexpected("the approval listener has no address: " + cause);
  }
  r.listener_port = ntohs(addr.sin_port);
  std::thread(accept_loop, fd, &r).detach();
  return *r.listener_port;
}

BridgeOpen card_bridge_opener(CardBridgeRegistry& r) {
  // The returned bridge's callbacks keep the registry by reference too, and a copy of the token.
  // The port comes first, so a listener failure leaves no registration behind.
  return [&r](const std::string& task_id, const std::filesystem::path& workspace, FrameSink sink,
              std::function<bool()> paused) -> Result<WriteTaskBridge> {
    auto port = card_bridge_listener_port(r);
    if (!port) return fail(AppError::of(ErrorKind::Provider, port.error()));
    auto token = card_bridge_register_task(
        r, task_id, workspace, [sink](const BridgeEvent& e) { bridge_event_to_frame(sink, e); }, std::move(paused));
    if (!token) return fail(AppError::of(ErrorKind::Provider, "the task could not start."));
    return WriteTaskBridge{*port, *token,
                           [&r, t = *token] { card_bridge_release_token(r, t, "no decision can arrive anymore"); },
                           [&r, t = *token] { return card_bridge_token_waiting(r, t); }};
  };
}

}  // namespace korvane
