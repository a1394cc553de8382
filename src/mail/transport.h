// The byte pipe under the mail clients: a time-bounded TCP connection to the
// first resolved address, plain reads and writes for the hand-made STARTTLS
// step, then TLS 1.2/1.3 on the same socket with the server certificate and
// its name checked. The IMAP and SMTP clients read and write through it.
#pragma once
#include <gnutls/gnutls.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

struct _mailstream;

namespace korvane {

// A server must keep its answers moving: within each window of this length
// at least kMailProgressBytes must pass, counted from the connect and again
// from each command the client sends. A slow link passes (the floor is a few
// hundred bytes a second); a server that trickles bytes to hold the
// connection open, or stops sending, is cut off as not answering. Silence is
// also bounded by the per-read time-out.
inline constexpr int kMailProgressWindowMs = 60000;
inline constexpr size_t kMailProgressBytes = 16 * 1024;

// Every answer is bounded too. A literal (a message, or a header block) is
// refused from its announcement when it is larger than a message this program
// reads; what arrives for one command, counted from the client's last send,
// is bounded in bytes and in time, so a server that trickles a long answer
// just above the progress floor, or sends one endless line, is cut off as
// surely as a silent one. Whole texts are fetched in pages of a few MiB, so
// no honest answer comes near these.
inline constexpr size_t kMailLiteralMaxBytes = 3 * 1024 * 1024;
inline constexpr size_t kMailAnswerMaxBytes = 16 * 1024 * 1024;
inline constexpr int kMailAnswerDeadlineMs = 120000;

// How mail connections are made. One instance is an application state; the
// program runs with the defaults and the system's trusted roots, tests hand
// an extra root (their own server's certificate) and shorter waits here.
struct MailNetOptions {
  std::string extra_root_pem;  // one more trusted root, PEM; empty for none
  int connect_timeout_ms = 20000;
  int io_timeout_ms = 45000;
  int progress_window_ms = kMailProgressWindowMs;
  size_t progress_bytes = kMailProgressBytes;
  size_t literal_max_bytes = kMailLiteralMaxBytes;
  size_t answer_max_bytes = kMailAnswerMaxBytes;
  int answer_deadline_ms = kMailAnswerDeadlineMs;

  MailNetOptions() = default;
  explicit MailNetOptions(std::string root, int connect_ms = 20000, int io_ms = 45000,
                          int window_ms = kMailProgressWindowMs, size_t window_bytes = kMailProgressBytes)
      : extra_root_pem(std::move(root)),
        connect_timeout_ms(connect_ms),
        io_timeout_ms(io_ms),
        progress_window_ms(window_ms),
        progress_bytes(window_bytes) {}
};

enum class ConnectFailure { LookupFailed, NoAddress, Timeout, Refused, NotBounded };
enum class TlsFailure { BadName, Settings, State, Handshake, HandshakeTimeout, Untrusted };
enum class LineRead { Ok, Timeout, Failed };
// Why the transport stopped taking an answer.
enum class AnswerRefusal { None, Literal, TooLarge };

class MailTransport {
 public:
  static std::expected<std::unique_ptr<MailTransport>, ConnectFailure> connect(const std::string& host, uint16_t port,
                                                                               const MailNetOptions& opt);
  ~MailTransport();
  MailTransport(const MailTransport&) = delete;
  MailTransport& operator=(const MailTransport&) = delete;

  // One line of at most 4096 stored bytes, CR dropped; end of stream is no failure.
  LineRead read_plain_line(std::string& line);
  bool write_all(const void* data, size_t n);
  // Sets up TLS for `host` (a DNS name or an IP address) and runs the handshake,
  // which checks the certificate chain and the name.
  std::expected<void, TlsFailure> start_tls(const std::string& host, const MailNetOptions& opt);

  // Reads up to n bytes: >0 read, 0 end of stream, -1 failure.
  ssize_t read_some(void* buf, size_t n);
  bool timed_out() const { return timed_out_; }
  // The answer went on past its time bound (timed_out() is then true as well).
  bool over_time() const { return over_time_; }
  AnswerRefusal refusal() const { return refusal_; }
  // The size of the refused literal, as the server announced it.
  uint64_t refused_literal_bytes() const { return refused_literal_; }
  size_t literal_max() const { return literal_max_; }
  size_t answer_max() const { return answer_max_; }
  int64_t answer_time_ms() const { return answer_time_.count(); }
  // IMAP answers carry literals: from now on each is checked at its announcement.
  void watch_literals() { watch_literals_ = true; }
  bool peer_closed() const { return peer_closed_; }
  bool tls_active() const { return session_ != nullptr; }
  // Why the server's certificate was refused, when the handshake failed on it.
  const std::string& certificate_problem() const { return cert_problem_; }
  // The last whole line received (line end removed): after a refused command,
  // the server's tagged answer with its status and response code.
  const std::string& last_line() const { return last_line_; }

  // A stream for the IMAP and SMTP clients over this transport; the transport
  // must outlive it.
  _mailstream* new_stream();

 private:
  MailTransport(int fd, const MailNetOptions& opt)
      : fd_(fd),
        io_timeout_ms_(opt.io_timeout_ms),
        window_(opt.progress_window_ms),
        window_bytes_(opt.progress_bytes),
        literal_max_(opt.literal_max_bytes),
        answer_max_(opt.answer_max_bytes),
        answer_time_(opt.answer_deadline_ms) {
    restart_window();
    start_answer();
  }
  // The client's turn ended: the server's answer starts with a fresh bound.
  void start_answer();
  // Counts and checks the bytes handed to the client; false once refused.
  bool admit(const char* p, size_t n);
  bool scan_literals(const char* p, size_t n);
  // Waits until the socket is ready or the window or the read time-out runs
  // out (false).
  bool wait_ready(short events);
  void restart_window();
  // Bytes moved in either direction; a send that begins the client's turn
  // gives the server a fresh window for its answer.
  void note_progress(size_t n, bool sent);
  void note_received(const char* p, size_t n);
  ssize_t raw_recv(void* buf, size_t n);
  ssize_t raw_send(const void* buf, size_t n);
  static ssize_t pull(gnutls_transport_ptr_t p, void* buf, size_t n);
  static ssize_t push(gnutls_transport_ptr_t p, const void* buf, size_t n);

  int fd_ = -1;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t session_ = nullptr;
  int io_timeout_ms_ = 45000;
  std::chrono::milliseconds window_;
  size_t window_bytes_ = 0;
  std::chrono::steady_clock::time_point window_end_;
  size_t moved_in_window_ = 0;
  bool clients_turn_ = true;
  bool timed_out_ = false;
  bool over_time_ = false;
  bool peer_closed_ = false;
  size_t literal_max_ = kMailLiteralMaxBytes;
  size_t answer_max_ = kMailAnswerMaxBytes;
  std::chrono::milliseconds answer_time_;
  std::chrono::steady_clock::time_point answer_end_;
  size_t answer_bytes_ = 0;
  bool watch_literals_ = false;
  uint64_t literal_left_ = 0;  // bytes of the current literal still to come
  std::string line_tail_;      // the last bytes of the line being received
  AnswerRefusal refusal_ = AnswerRefusal::None;
  uint64_t refused_literal_ = 0;
  std::string cert_problem_;
  std::string partial_line_;
  std::string last_line_;
};

// True when host is a dotted IPv4 or an IPv6 literal.
bool mail_host_is_ip(const std::string& host);

}  // namespace korvane
