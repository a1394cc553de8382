/*
 * Carries mail traffic over one socket, plain or under TLS, with limits on time and size. libetpan
 * reaches it through a stream driver that calls read_some and write_all; these go straight to
 * raw_recv and raw_send, or through GnuTLS, which calls back into the same two by pull and push.
 * Each raw call first waits in wait_ready, which enforces the progress window and the answer's
 * deadline. Received data is then checked by admit, and its last line is kept by note_received.
 * Sending through write_all begins a new answer and resets the answer's bounds.
 */
#include "mail/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libetpan/libetpan.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace korvane {

namespace {

// read_plain_line stops at this length and returns what it has as Ok, even if no line feed came.
constexpr size_t kPlainLineMax = 4096;

bool set_io_timeout(int fd, int ms) {
  // 15500 ms becomes 15 s and 500000 µs. A zero timeval would switch the time-out off.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool valid_dns_name(const std::string& h) {
  // 253 is the longest a DNS name can be in text form. A single label such as "localhost" passes;
  // an underscore does not.
  if (h.empty() || h.size() > 253 || h.front() == '.' || h.back() == '.' || h.find("..") != std::string::npos) {
    return false;
  }
  for (char c : h) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  return true;
}

// The stream driver that hands libetpan's reads and writes to the transport.
ssize_t low_read(mailstream_low* s, void* buf, size_t n) {
  return static_cast<MailTransport*>(s->data)->read_some(buf, n);
}
// All or nothing: the library sees the full count or -1, so it has no partial write to resume.
ssize_t low_write(mailstream_low* s, const void* buf, size_t n) {
  return static_cast<MailTransport*>(s->data)->write_all(buf, n) ? static_cast<ssize_t>(n) : -1;
}
int low_close(mailstream_low*) { return 0; }  // the transport owns the socket
// With no descriptor to hand out, waiting stays with the transport and its bounds.
int low_get_fd(mailstream_low*) { return -1; }
// Frees only the driver's own record; s->data points at a transport that belongs to someone else.
void low_free(mailstream_low* s) { free(s); }
void low_cancel(mailstream_low*) {}
struct mailstream_cancel* low_get_cancel(mailstream_low*) { return nullptr; }
carray* low_chain(mailstream_low*) { return nullptr; }
int low_idle(mailstream_low*) { return -1; }

mailstream_low_driver kDriver = {low_read, low_write,  low_close, low_get_fd, low_free, low_cancel,
                                 low_get_cancel, low_chain, low_idle,   low_idle,   low_idle};

// What the certificate check found, in the operator's words.
std::string certificate_reasons(unsigned status) {
  static const std::pair<unsigned, const char*> kReasons[] = {
      {GNUTLS_CERT_SIGNER_NOT_FOUND, "it is not signed by an authority this computer trusts"},
      {GNUTLS_CERT_SIGNER_NOT_CA, "its signer is not a certificate authority"},
      {GNUTLS_CERT_UNEXPECTED_OWNER, "it was issued for another server name"},
      {GNUTLS_CERT_EXPIRED, "it has expired"},
      {GNUTLS_CERT_NOT_ACTIVATED, "it is not valid yet"},
      {GNUTLS_CERT_REVOKED, "it was revoked"},
      {GNUTLS_CERT_INSECURE_ALGORITHM, "it is signed with an insecure algorithm"},
      {GNUTLS_CERT_SIGNATURE_FAILURE, "its signature does not check out"},
  };
  // Several bits can be set at once, and the reasons come out in table order: an expired
  // certificate for another host gives "it was issued for another server name; it has expired".
  // Bits outside the table fall back to the general text.
  std::string out;
  for (auto [flag, text] : kReasons) {
    if (!(status & flag)) continue;
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out.empty() ? "it could not be checked" : out;
}

}  // namespace

bool mail_host_is_ip(const std::string& host) {
  // Sixteen bytes hold an IPv6 address and are more than IPv4 needs. An address in brackets does
  // not parse.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The socket starts non-blocking so that poll can bound the connection attempt, and is made
// blocking again once connected.
std::expected<std::unique_ptr<MailTransport>, ConnectFailure> MailTransport::connect(const std::string& host,
                                                                                     uint16_t port,
                                                                                     const MailNetOptions& opt) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return std::unexpected(ConnectFailure::LookupFailed);
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(res, freeaddrinfo);
  if (!res) return std::unexpected(ConnectFailure::NoAddress);
  // Only the first address: no silent fallback to another one.
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(ConnectFailure::Refused);
  // The transport owns the descriptor from here, so every return below closes it.
  std::unique_ptr<MailTransport> t(new MailTransport(fd, opt));
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(ConnectFailure::Refused);
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, opt.connect_timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::unexpected(ConnectFailure::Timeout);
    // poll also reports the socket writable when the attempt failed; SO_ERROR holds the real
    // result. If poll itself failed, so_err is still 0 and the error is Refused.
    int so_err = 0;
    socklen_t len = sizeof so_err;
    if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_err, &len) != 0 || so_err != 0) {
      return std::unexpected(so_err == ETIMEDOUT ? ConnectFailure::Timeout : ConnectFailure::Refused);
    }
  }
  int flags = fcntl(fd, F_GETFL);
  // A socket whose time-outs cannot be set is given up, since a read on it might block without
  // end.
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !set_io_timeout(fd, opt.io_timeout_ms)) {
    return std::unexpected(ConnectFailure::NotBounded);
  }
  return t;
}

MailTransport::~MailTransport() {
  // The session refers to the credentials, so it is released before them, and the socket closes
  // last.
  if (session_) gnutls_deinit(session_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
  if (fd_ >= 0) ::close(fd_);
}

void MailTransport::restart_window() {
  window_end_ = std::chrono::steady_clock::now() + window_;
  moved_in_window_ = 0;
}

// The first send after receiving opens a new window. Otherwise bytes add up, and the window
// restarts only when window_bytes_ is reached: with a limit of 1000, two reads of 600 restart it,
// while a trickle that stays below runs out of time.
void MailTransport::note_progress(size_t n, bool sent) {
  if (sent && !clients_turn_) {
    restart_window();
  } else {
    moved_in_window_ += n;
    if (moved_in_window_ >= window_bytes_) restart_window();
  }
  clients_turn_ = sent;
}

void MailTransport::start_answer() {
  answer_end_ = std::chrono::steady_clock::now() + answer_time_;
  answer_bytes_ = 0;
}

// Follows literals across reads: literal_left_ and line_tail_ keep their state, so a "{12}" split
// between two calls is still recognised. After "{5}\r\nhello)\r\n" announces 5 bytes, "hello" is
// skipped unread and scanning resumes at ")".
bool MailTransport::scan_literals(const char* p, size_t n) {
  static constexpr size_t kTailKeep = 32;  // "{" and more digits than any size has, and "}"
  size_t i = 0;
  while (i < n) {
    // Bytes inside a literal are data, so a line in a message that happens to end in "{99}"
    // announces nothing.
    if (literal_left_ > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(literal_left_, n - i));
      literal_left_ -= k;
      i += k;
      continue;
    }
    const char* nl = static_cast<const char*>(std::memchr(p + i, '\n', n - i));
    size_t end = nl ? static_cast<size_t>(nl - p) : n;
    // Only the end of a line can announce a literal, so a long line costs no more than its last 32
    // bytes.
    size_t from = end - i > kTailKeep ? end - kTailKeep : i;
    line_tail_.append(p + from, end - from);
    if (line_tail_.size() > kTailKeep) line_tail_.erase(0, line_tail_.size() - kTailKeep);
    i = end;
    // The line is unfinished; its tail stays for the next call.
    if (!nl) break;
    ++i;
    // A line that ends in {N} announces a literal of N bytes, which follow it.
    std::string_view t = line_tail_;
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    size_t open = t.size() >= 3 && t.back() == '}' ? t.rfind('{') : std::string_view::npos;
    if (open != std::string_view::npos) {
      std::string_view digits = t.substr(open + 1, t.size() - open - 2);
      bool number = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      if (number) {
        uint64_t v = 0;
        // Saturates instead of overflowing: once v passes a twentieth of the maximum it becomes
        // half the maximum and stays there, so a huge number cannot wrap round to a small one.
        for (char c : digits) v = v > UINT64_MAX / 20 ? UINT64_MAX / 2 : v * 10 + static_cast<uint64_t>(c - '0');
        if (v > literal_max_) {
          refusal_ = AnswerRefusal::Literal;
          refused_literal_ = v;
          return false;
        }
        literal_left_ = v;
      }
    }
    line_tail_.clear();
  }
  return true;
}

// A refusal sticks: once set, later data is turned down too. An answer of exactly answer_max_
// bytes is still admitted.
bool MailTransport::admit(const char* p, size_t n) {
  if (refusal_ != AnswerRefusal::None) return false;
  answer_bytes_ += n;
  if (answer_bytes_ > answer_max_) {
    refusal_ = AnswerRefusal::TooLarge;
    return false;
  }
  return !watch_literals_ || scan_literals(p, n);
}

// True means try the call, also after a poll error; false means a bound ran out, with timed_out_
// and errno set for the caller.
bool MailTransport::wait_ready(short events) {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    auto end = window_end_;
    // Only the answer is timed as a whole: a long message the client sends
    // is bounded by the progress window alone.
    if ((events & POLLIN) && answer_end_ < end) end = answer_end_;
    if (end <= now) break;
    // Rounded up, so that a wait that ends on the bound ends past it.
    int64_t left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    int wait = static_cast<int>(std::min<int64_t>(left, io_timeout_ms_));
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, wait);
    if (r > 0) return true;
    if (r == 0) {
      // With 5000 ms left and a read time-out of 2000, a silent poll of 2000 ends the wait. With
      // 800 left, the poll lasts 800 and the loop goes round to find the bound passed.
      if (wait < left) break;  // silent for the whole read time-out
      continue;                // the bound has passed: the top of the loop says which
    }
    if (errno != EINTR) return true;  // the read or write itself reports it
  }
  // A wait that ended past the answer's bound ends the answer for that
  // reason, whichever bound the last wait itself ran into.
  if ((events & POLLIN) && std::chrono::steady_clock::now() >= answer_end_) over_time_ = true;
  timed_out_ = true;
  errno = ETIMEDOUT;
  return false;
}

// Keeps the last complete line without its line end, joined across reads: "22" and then "1
// Bye\r\n" give "221 Bye". From "a\r\nb\r\nc" it stores "b" and holds "c" as the start of the next
// line. Bytes of a line beyond kLineKeep are dropped.
void MailTransport::note_received(const char* p, size_t n) {
  static constexpr size_t kLineKeep = 4096;
  auto keep = [this](const char* from, const char* to) {
    size_t room = kLineKeep - std::min(kLineKeep, partial_line_.size());
    partial_line_.append(from, std::min(room, static_cast<size_t>(to - from)));
  };
  const char* end = p + n;
  if (const char* nl = static_cast<const char*>(memrchr(p, '\n', n))) {
    // Only the last whole line matters: start after the line end before it.
    const char* start = p;
    if (nl > p) {
      if (const char* prev = static_cast<const char*>(memrchr(p, '\n', static_cast<size_t>(nl - p)))) {
        // Two line ends in one read mean that the held text belongs to an older line, so it is
        // discarded.
        partial_line_.clear();
        start = prev + 1;
      }
    }
    keep(start, nl);
    if (!partial_line_.empty() && partial_line_.back() == '\r') partial_line_.pop_back();
    last_line_ = std::move(partial_line_);
    partial_line_.clear();
    p = nl + 1;
  }
  keep(p, end);
}

// Returns the byte count, 0 when the peer closed, or -1 with errno set. A receive time-out on the
// socket shows up as EAGAIN and is turned into the same timed-out state that wait_ready sets.
ssize_t MailTransport::raw_recv(void* buf, size_t n) {
  for (;;) {
    if (!wait_ready(POLLIN)) return -1;
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) {
      if (r == 0) peer_closed_ = true;
      note_progress(static_cast<size_t>(r), false);
      return r;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      timed_out_ = true;
      errno = ETIMEDOUT;
    }
    return -1;
  }
}

ssize_t MailTransport::raw_send(const void* buf, size_t n) {
  for (;;) {
    if (!wait_ready(POLLOUT)) return -1;
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and could end the
    // process. The count returned may be less than n; write_all loops for the rest.
    ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (r >= 0) {
      note_progress(static_cast<size_t>(r), true);
      return r;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      timed_out_ = true;
      errno = ETIMEDOUT;
    }
    return -1;
  }
}

ssize_t MailTransport::pull(gnutls_transport_ptr_t p, void* buf, size_t n) {
  auto* t = static_cast<MailTransport*>(p);
  ssize_t r = t->raw_recv(buf, n);
  // GnuTLS takes the error from here, not from errno. Neither value is one it treats as retryable,
  // so a time-out ends the record call instead of sending the retry loops round again.
  if (r < 0) gnutls_transport_set_errno(t->session_, errno == ETIMEDOUT ? ETIMEDOUT : EIO);
  return r;
}

ssize_t MailTransport::push(gnutls_transport_ptr_t p, const void* buf, size_t n) {
  auto* t = static_cast<MailTransport*>(p);
  ssize_t r = t->raw_send(buf, n);
  if (r < 0) gnutls_transport_set_errno(t->session_, errno == ETIMEDOUT ? ETIMEDOUT : EIO);
  return r;
}

// Reads one byte at a time so that nothing after the line feed is taken from the socket. CRs are
// dropped, and a closed connection returns Ok with whatever had arrived, perhaps nothing.
LineRead MailTransport::read_plain_line(std::string& line) {
  line.clear();
  while (line.size() < kPlainLineMax) {
    char c;
    ssize_t r = raw_recv(&c, 1);
    if (r == 0) break;
    if (r < 0) return timed_out_ ? LineRead::Timeout : LineRead::Failed;
    if (c == '\n') break;
    if (c == '\r') continue;
    line += c;
  }
  return LineRead::Ok;
}

bool MailTransport::write_all(const void* data, size_t n) {
  // What the client sends begins a new answer (TLS's own records, sent from
  // inside a read, do not: a server cannot make them to reset the bounds).
  start_answer();
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t r;
    if (session_) {
      r = gnutls_record_send(session_, p, n);
      // Nothing was consumed, so the retry passes the same pointer and length, as GnuTLS requires.
      if (r == GNUTLS_E_INTERRUPTED || r == GNUTLS_E_AGAIN) continue;
    } else {
      r = raw_send(p, n);
    }
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

ssize_t MailTransport::read_some(void* buf, size_t n) {
  if (refusal_ != AnswerRefusal::None) return -1;
  // Common end of both paths: only data that admit lets through is recorded and returned, so the
  // limits apply to decrypted bytes under TLS.
  auto take = [&](ssize_t r) -> ssize_t {
    if (r <= 0) return r;
    if (!admit(static_cast<const char*>(buf), static_cast<size_t>(r))) return -1;
    note_received(static_cast<const char*>(buf), static_cast<size_t>(r));
    return r;
  };
  if (!session_) return take(raw_recv(buf, n));
  for (;;) {
    ssize_t r = gnutls_record_recv(session_, buf, n);
    if (r >= 0) {
      if (r == 0) peer_closed_ = true;
      return take(r);
    }
    if (r == GNUTLS_E_INTERRUPTED || r == GNUTLS_E_AGAIN) continue;
    // The peer closed without TLS's closing alert; the caller sees an ordinary end of stream.
    if (r == GNUTLS_E_PREMATURE_TERMINATION) {
      peer_closed_ = true;
      return 0;
    }
    return -1;
  }
}

std::expected<void, TlsFailure> MailTransport::start_tls(const std::string& host, const MailNetOptions& opt) {
  bool ip = mail_host_is_ip(host);
  if (!ip && !valid_dns_name(host)) return std::unexpected(TlsFailure::BadName);
  if (gnutls_certificate_allocate_credentials(&cred_) < 0) return std::unexpected(TlsFailure::Settings);
  // A missing system store is fatal only when no extra root was supplied to take its place.
  if (gnutls_certificate_set_x509_system_trust(cred_) < 0 && opt.extra_root_pem.empty()) {
    return std::unexpected(TlsFailure::Settings);
  }
  if (!opt.extra_root_pem.empty()) {
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(opt.extra_root_pem.data())),
                     static_cast<unsigned>(opt.extra_root_pem.size())};
    // Returns the number of certificates loaded, so 0 is a failure too: the text held none.
    if (gnutls_certificate_set_x509_trust_mem(cred_, &d, GNUTLS_X509_FMT_PEM) <= 0) {
      return std::unexpected(TlsFailure::Settings);
    }
  }
  // Once session_ is set, read_some and write_all go through TLS, so a failed handshake does not
  // drop them back to plain traffic.
  if (gnutls_init(&session_, GNUTLS_CLIENT) < 0) {
    session_ = nullptr;
    return std::unexpected(TlsFailure::State);
  }
  // Allows TLS 1.3 and 1.2 only. The server name is sent just for DNS names, as that extension
  // does not carry IP addresses.
  if (gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", nullptr) < 0 ||
      gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_) < 0 ||
      (!ip && gnutls_server_name_set(session_, GNUTLS_NAME_DNS, host.data(), host.size()) < 0)) {
    return std::unexpected(TlsFailure::State);
  }
  // The chain must lead to a trusted root and the certificate must name the
  // host (its DNS name, or its IP address for an address literal).
  gnutls_session_set_verify_cert(session_, host.c_str(), 0);
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_pull_function(session_, pull);
  gnutls_transport_set_push_function(session_, push);
  int r;
  do {
    // Non-fatal results such as a warning alert call for another round; timed_out_ stops the loop
    // if a bound has run out.
    r = gnutls_handshake(session_);
  } while (r < 0 && !gnutls_error_is_fatal(r) && !timed_out_);
  if (r < 0) {
    if (timed_out_) return std::unexpected(TlsFailure::HandshakeTimeout);
    if (r == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR || r == GNUTLS_E_CERTIFICATE_ERROR) {
      cert_problem_ = host + ": " + certificate_reasons(gnutls_session_get_verify_cert_status(session_));
      return std::unexpected(TlsFailure::Untrusted);
    }
    return std::unexpected(TlsFailure::Handshake);
  }
  return {};
}

// The stream keeps a bare pointer to this transport, so it must not be used after the transport is
// gone.
_mailstream* MailTransport::new_stream() {
  mailstream_low* low = mailstream_low_new(this, &kDriver);
  if (!low) return nullptr;
  mailstream* s = mailstream_new(low, 8192);
  // No stream took over the low-level record, so it is freed here.
  if (!s) mailstream_low_free(low);
  return s;
}

}  // namespace korvane
