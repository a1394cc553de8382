/*
 * Starts the mail servers that the mail tests talk to, and lets tests see what those servers hold.
 * The first mail_peers() call makes a temporary folder, a certificate and a set of loopback ports,
 * launches the server processes and waits until they answer; later calls return the same record.
 * Servers and MailPeers methods meet in that folder: seeding writes maildir files, and the reading
 * methods pick up stored mail, accepted messages and command logs from disk. gtest stops the
 * processes at the end.
 */
#include "mail_peers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace korvane::test {

namespace {

// sin_port stays zero for the bind, so the kernel picks an unused port, and getsockname() writes
// its number back into the same struct. Closing the socket frees the port for a peer to bind, or
// leaves it without a listener in the case of closed_port.
uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A file that cannot be opened reads as an empty string, so a log that does not exist yet means
// nothing was recorded.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Output is drained to its end before pclose() waits, so a talkative command cannot block on a
// full pipe. A non-zero exit status throws, with the captured standard output in the message.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen " + cmd);
  char buf[256];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (pclose(p) != 0) throw std::runtime_error("failed: " + cmd + "\n" + out);
  return out;
}

// A child whose standard input stays open until the peers stop; it prints
// "ready" when it listens.
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
};

// A negative descriptor leaves the child with the parent's own stream. execv() does not search
// PATH, so argv[0] has to be a full path.
pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd) {
  pid_t pid = fork();
  if (pid == 0) {
    // A crashed test binary must not leave its servers behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // dup2() clears close-on-exec on the copy, so of the O_CLOEXEC pipes only descriptors 0 and 1
    // outlive execv().
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  return pid;
}

bool port_open(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

Child spawn_ready(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  pid_t pid = spawn(argv, in[0], out[1]);
  // The parent drops the child's ends. If it kept out[1] open, the read below would not see end of
  // file, and a peer that died early would hang the tests instead of raising the error.
  close(in[0]);
  close(out[1]);
  std::string got;
  char c;
  while (got.find("ready\n") == std::string::npos && read(out[0], &c, 1) == 1) got += c;
  close(out[0]);
  if (got.find("ready") == std::string::npos) throw std::runtime_error("peer did not start: " + argv[1]);
  return {pid, in[1]};
}

class PeersEnv : public ::testing::Environment {
 public:
  MailPeers p;
  std::vector<Child> children;
  pid_t dovecot = -1;

  void start() {
    char tmpl[] = "/tmp/korvane-mail-XXXXXX";
    p.dir = mkdtemp(tmpl);
    // mkdtemp() opens the folder to its owner alone, but seed() hands the maildirs inside it to
    // the mail user.
    fs::permissions(p.dir, fs::perms::all);
    fs::create_directories(p.smtp_out());
    const std::string peers = std::string(KORVANE_SOURCE_DIR) + "/tests/peers/mail/";
    run("bash " + peers + "make_cert.sh " + p.dir.string());
    p.cert_file = p.dir / "cert.pem";
    p.cert_pem = read_file(p.cert_file);
    p.imap_starttls = free_port();
    p.imap_tls = free_port();
    p.smtp_starttls = free_port();
    p.smtp_tls = free_port();
    p.smtp_noop_error = free_port();
    p.smtp_drop_after_data = free_port();
    p.smtp_drop_on_quit = free_port();
    p.smtp_drop_at_mail = free_port();
    p.smtp_drip = free_port();
    p.smtp_auth_outage = free_port();
    p.imap_drip = free_port();
    p.imap_unavailable = free_port();
    p.imap_limit = free_port();
    p.imap_noperm = free_port();
    p.imap_huge = free_port();
    p.imap_trickle = free_port();
    p.imap_flood = free_port();
    p.imap_longline = free_port();
    p.imap_preauth = free_port();
    p.imap_starttls_no = free_port();
    p.imap_many_untagged = free_port();
    p.imap_lower_case = free_port();
    p.imap_record = free_port();
    p.smtp_record = free_port();
    p.closed_port = free_port();
    // Dovecot gets no pipes and so cannot report readiness like the other peers; its two ports are
    // polled instead, with at most 200 pauses of 25 ms, about 5 seconds.
    dovecot = spawn({"/bin/bash", peers + "start_dovecot.sh", p.dir.string(), std::to_string(p.imap_starttls),
                     std::to_string(p.imap_tls), p.user, p.password},
                    -1, -1);
    for (int i = 0; i < 200 && !(port_open(p.imap_tls) && port_open(p.imap_starttls)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!port_open(p.imap_tls)) throw std::runtime_error("dovecot did not start");
    children.push_back(spawn_ready({"/usr/bin/python3", peers + "smtp_peer.py", "--out", p.smtp_out().string(),
                                    "--cert", p.cert_file.string(), "--key", (p.dir / "key.pem").string(), "--user",
                                    p.user, "--password", p.password, "--starttls-port",
                                    std::to_string(p.smtp_starttls), "--tls-port", std::to_string(p.smtp_tls)}));
    // This script takes its ports by position, so their order here must match what it expects;
    // scripted_imap.py below gets name=port pairs.
    children.push_back(spawn_ready({"/usr/bin/python3", peers + "scripted_smtp.py", p.cert_file.string(),
                                    (p.dir / "key.pem").string(), std::to_string(p.smtp_noop_error),
                                    std::to_string(p.smtp_drop_after_data), std::to_string(p.smtp_drop_on_quit),
                                    std::to_string(p.smtp_drop_at_mail), std::to_string(p.smtp_drip),
                                    std::to_string(p.smtp_auth_outage), std::to_string(p.smtp_record)}));
    auto mode = [](const char* name, uint16_t port) { return std::string(name) + "=" + std::to_string(port); };
    children.push_back(spawn_ready({"/usr/bin/python3", peers + "scripted_imap.py", p.cert_file.string(),
                                    (p.dir / "key.pem").string(), mode("preauth", p.imap_preauth),
                                    mode("no", p.imap_starttls_no), mode("many", p.imap_many_untagged),
                                    mode("lower", p.imap_lower_case), mode("drip", p.imap_drip),
                                    mode("unavailable", p.imap_unavailable), mode("limit", p.imap_limit),
                                    mode("noperm", p.imap_noperm), mode("record", p.imap_record),
                                    mode("huge", p.imap_huge), mode("trickle", p.imap_trickle),
                                    mode("flood", p.imap_flood), mode("longline", p.imap_longline)}));
  }

  // Each child is told to stop by end of file on its input and by SIGTERM, then reaped. The folder
  // goes last, since the servers work in it.
  void TearDown() override {
    for (auto& c : children) {
      close(c.stdin_fd);
      kill(c.pid, SIGTERM);
      waitpid(c.pid, nullptr, 0);
    }
    if (dovecot > 0) {
      kill(dovecot, SIGTERM);
      waitpid(dovecot, nullptr, 0);
    }
    std::error_code ec;
    if (!p.dir.empty()) fs::remove_all(p.dir, ec);
  }
};

PeersEnv* g_env = nullptr;

}  // namespace

MailAccount MailPeers::account() const {
  MailAccount a;
  a.address = user;
  a.username = user;
  a.imap_host = "127.0.0.1";
  a.imap_port = imap_tls;
  a.imap_security = "tls";
  a.smtp_host = "127.0.0.1";
  a.smtp_port = smtp_tls;
  a.smtp_security = "tls";
  a.sent_mailbox = "Sent";
  return a;
}

// A maildir keeps flags in the file name after ":2,": the name m1 becomes "m1:2,S" when seen and
// "m1:2," when not. Seeding the same name and state again overwrites the file.
void MailPeers::seed(const std::string& name, const std::string& message, bool seen) const {
  fs::path cur = maildir() / "cur";
  fs::create_directories(maildir() / "new");
  fs::create_directories(maildir() / "tmp");
  fs::create_directories(cur);
  std::ofstream(cur / (name + ":2," + (seen ? "S" : "")), std::ios::binary) << message;
  // The folders and the file were just made by the test's own user, so they are handed over to the
  // mail user; run() throws if that fails.
  run("chown -R mail:mail '" + (dir / "home").string() + "'");
}

// Files come in directory order, which is unspecified, so callers must not rely on positions. A
// folder that does not exist gives an empty list, and a file name without ":2," gives empty flags.
std::vector<MailPeers::Stored> MailPeers::stored(const std::string& folder) const {
  std::vector<Stored> out;
  for (const char* sub : {"cur", "new"}) {
    fs::path d = maildir() / folder / sub;
    if (!fs::exists(d)) continue;
    for (auto& e : fs::directory_iterator(d)) {
      std::string n = e.path().filename().string();
      auto at = n.find(":2,");
      out.push_back({at == std::string::npos ? "" : n.substr(at + 3), read_file(e.path())});
    }
  }
  return out;
}

// Accepted messages are files named by number. Sorting on the integer keeps 10.eml after 2.eml,
// where sorting on names would put it first.
std::vector<std::string> MailPeers::delivered() const {
  std::vector<std::pair<int, std::string>> files;
  for (auto& e : fs::directory_iterator(smtp_out())) {
    if (e.path().extension() == ".eml") files.push_back({std::stoi(e.path().stem().string()), read_file(e.path())});
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (auto& f : files) out.push_back(f.second);
  return out;
}

std::vector<std::vector<std::string>> MailPeers::delivered_to() const {
  std::vector<std::pair<int, std::vector<std::string>>> files;
  for (auto& e : fs::directory_iterator(smtp_out())) {
    if (e.path().extension() != ".eml") continue;
    std::vector<std::string> to;
    // The recipients sit beside the message, one per line: 3.eml goes with 3.rcpt.
    std::istringstream in(read_file(fs::path(e.path()).replace_extension(".rcpt")));
    for (std::string line; std::getline(in, line);) to.push_back(line);
    files.push_back({std::stoi(e.path().stem().string()), to});
  }
  std::sort(files.begin(), files.end());
  std::vector<std::vector<std::string>> out;
  for (auto& f : files) out.push_back(f.second);
  return out;
}

std::vector<std::string> MailPeers::recorded(const std::string& which) const {
  std::vector<std::string> out;
  std::istringstream in(read_file(dir / ("record-" + which + ".log")));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

const MailPeers& mail_peers() {
  if (!g_env) {
    g_env = new PeersEnv;
    ::testing::AddGlobalTestEnvironment(g_env);  // owned by gtest; its TearDown stops the peers
    // Registration with gtest comes first, so that TearDown also cleans up after a start that
    // throws halfway.
    g_env->start();
  }
  return g_env->p;
}

}  // namespace korvane::test
