// Against the real peers: probe, listing and reading, the error classes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "kernel/helpers.h"
#include "mail/imap_client.h"
#include "mail/listing.h"
#include "mail/probe.h"
#include "mail/smtp_client.h"
#include "mail_peers.h"
#include "mail_store.h"

using namespace korvane;
using korvane::test::mail_peers;
using korvane::test::text_of;

namespace {

std::string message(const std::string& from, const std::string& to, const std::string& subject,
                    const std::string& extra_headers = "", const std::string& body = "Hello there.\r\n") {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
         "\r\nDate: Thu, 17 Dec 2026 09:00:00 +0000\r\nMessage-ID: <" + subject + "@example.test>\r\n" + extra_headers +
         "\r\n" + body;
}

// The static flag keeps a second call in the same process from adding the three messages again,
// which would turn the one-message reads of Bob and Carol into two.
void seed_once() {
  static bool done = false;
  if (done) return;
  done = true;
  const auto& p = mail_peers();
  p.seed("1700000001.a", message("Bob Builder <BOB@Example.test>", p.user, "hello-bob"));
  p.seed("1700000002.b", message("news@list.test", p.user, "newsletter", "List-Unsubscribe: <mailto:u@list.test>\r\n"));
  // Carol's message packs several parsing cases into one: a comma inside a quoted name, two
  // recipients, a Latin-1 byte (0xE9) and a doubly escaped entity. It is also the one seeded with
  // true, and the listing test expects it to be marked as seen already.
  p.seed("1700000003.c", message("\"Carol, C\" <carol@example.test>", p.user + ", dave@example.test", "from-carol",
                                 "Content-Type: text/html; charset=iso-8859-1\r\n", "<p>Caf\xe9</p><br>ok &amp;lt;\r\n"),
         true);
}

}  // namespace

// Both modes run the same probe with the same password; only the security setting and the two
// ports change, so a failure in one row points at that mode's handshake.
TEST(MailPeers, ProbeSucceedsInBothTlsModes) {
  const auto& p = mail_peers();
  struct Case {
    const char* name;
    const char* security;
    uint16_t imap, smtp;
  } cases[] = {{"implicit TLS", "tls", p.imap_tls, p.smtp_tls},
               {"STARTTLS", "starttls", p.imap_starttls, p.smtp_starttls}};
  for (const auto& c : cases) {
    MailAccount a = p.account();
    a.imap_security = a.smtp_security = c.security;
    a.imap_port = c.imap;
    a.smtp_port = c.smtp;
    auto r = mail_probe_blocking(a, p.password, p.net());
    // Has to be an assertion that stops the test, because the lines below dereference the result.
    // The same goes for the emptiness check before capabilities[0].
    ASSERT_TRUE(r) << c.name << ": " << text_of(r.error());
    EXPECT_TRUE(r->ok && r->imap_ok && r->smtp_ok) << c.name;
    EXPECT_EQ(r->detail, "your mailbox answered and accepted the sign-in, for both reading and sending");
    ASSERT_FALSE(r->capabilities.empty()) << c.name;
    EXPECT_EQ(r->capabilities[0], "IMAP4rev1");
  }
}

// Each row departs from a working account, password or set of network options in a single point,
// so the class at the start of the error can be blamed on that point alone.
TEST(MailPeers, ProbeFailuresAreClassified) {
  const auto& p = mail_peers();
  MailAccount a = p.account();
  struct Case {
    const char* name;
    MailAccount account;
    std::string password;
    MailNetOptions net;
    std::string error_prefix;
  };
  MailAccount closed = a;
  closed.imap_port = p.closed_port;
  MailAccount smtp_closed = a;
  // Only the outgoing port is closed here, so the reading half still works and the error has to
  // name the outgoing server instead of the incoming one.
  smtp_closed.smtp_port = p.closed_port;
  MailAccount smtp_outage = a;
  smtp_outage.smtp_port = p.smtp_auth_outage;
  MailAccount not_tls = a;  // STARTTLS expected on the implicit-TLS port
  not_tls.imap_security = "starttls";
  // The certificate row passes default MailNetOptions, which do not carry the test server's
  // certificate. In the line-break row, "pw\r\nA1 LOGOUT" put on the wire as it stands would end
  // the sign-in line and begin a second command, so the expected outcome is a refusal and not a
  // failed sign-in.
  Case cases[] = {
      {"wrong password", a, "wrong", p.net(), "mail-auth: bad-credentials: the mailbox refused the sign-in."},
      {"untrusted certificate", a, p.password, MailNetOptions(),
       "mail-unreachable: tls: the server's certificate is not trusted (127.0.0.1: it is not signed by an authority "
       "this computer trusts)"},
      {"closed IMAP port", closed, p.password, p.net(),
       "mail-unreachable: bad-host: the mail server did not accept a connection."},
      {"closed SMTP port", smtp_closed, p.password, p.net(),
       "mail-unreachable: bad-host: the outgoing-mail server could not be reached."},
      {"outgoing sign-in briefly unavailable", smtp_outage, p.password, p.net(),
       "mail-unreachable: timeout: the outgoing-mail server says it is briefly unavailable."},
      {"password with a line break", a, "pw\r\nA1 LOGOUT", p.net(),
       "mail: refused: that request could not be expressed as an IMAP command"},
  };
  for (const auto& c : cases) {
    auto r = mail_probe_blocking(c.account, c.password, c.net);
    ASSERT_FALSE(r) << c.name;
    // Only the start is compared: the class and first sentence are fixed here, and whatever text
    // follows them is left open.
    EXPECT_TRUE(text_of(r.error()).starts_with(c.error_prefix)) << c.name << ": " << text_of(r.error());
  }
}

// Separates two troubles on the outgoing side. A negative NOOP gives a successful result whose
// smtp_ok and ok are false while imap_ok stays true; a connection dropped at QUIT makes the whole
// probe an error of kind MailUnreachable.
TEST(MailPeers, NegativeNoopIsReportedNotFailed) {
  const auto& p = mail_peers();
  MailAccount a = p.account();
  a.smtp_port = p.smtp_noop_error;
  auto r = mail_probe_blocking(a, p.password, p.net());
  ASSERT_TRUE(r) << text_of(r.error());
  EXPECT_FALSE(r->ok);
  EXPECT_TRUE(r->imap_ok);
  EXPECT_FALSE(r->smtp_ok);
  EXPECT_EQ(r->detail, "reading works; the outgoing-mail server did not confirm it is ready");
  a.smtp_port = p.smtp_drop_on_quit;
  auto q = mail_probe_blocking(a, p.password, p.net());
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().kind, ErrorKind::MailUnreachable) << text_of(q.error());
}

TEST(MailPeers, ListingAndReadingLeaveNoSeenFlag) {
  seed_once();
  const auto& p = mail_peers();
  // Taken after seeding and before the first session, so a flag set by the list call or by either
  // read shows up as a difference at the end.
  auto before = p.stored("");
  auto list = mail_imap_list(p.account(), p.password, 30, 60, p.net(), now_unix_ms());
  ASSERT_TRUE(list) << text_of(list.error());
  // A lower bound, not an exact count, because other tests put mail into the same mailbox and may
  // have run first.
  ASSERT_GE(list->size(), 3u);
  // Strictly rising UIDs mean oldest first and no message twice; the paging test builds on the
  // same order.
  for (size_t i = 1; i < list->size(); ++i) EXPECT_LT((*list)[i - 1].uid, (*list)[i].uid);
  // Points into the list's own storage, so the list must stay alive and unchanged while bob is in
  // use.
  const MailMeta* bob = nullptr;
  for (auto& m : *list) {
    if (m.subject == "hello-bob") bob = &m;
  }
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->from_address, "bob@example.test");
  EXPECT_EQ(bob->from_display, "Bob Builder");
  EXPECT_FALSE(bob->seen);
  EXPECT_EQ(bob->message_id, "<hello-bob@example.test>");
  EXPECT_GT(bob->size_bytes, 0u);

  auto read = mail_imap_read(p.account(), p.password, "carol@example.test", 365, 20, p.net(),
                             now_unix_ms());
  ASSERT_TRUE(read) << text_of(read.error());
  ASSERT_EQ(read->size(), 1u);
  const MailMessage& carol = (*read)[0];
  EXPECT_EQ(carol.body_kind, "html-stripped");
  // Traced from the seed: <p>, </p> and <br> each become a newline, byte 0xE9 becomes the UTF-8
  // pair C3 A9, and "&amp;lt;" is decoded once to "&lt;". Decoding it twice would give "<" and let
  // message text turn back into markup.
  EXPECT_EQ(carol.body, "\nCaf\xc3\xa9\n\nok &lt;\n");
  EXPECT_EQ(carol.meta.to_addresses, (std::vector<std::string>{p.user, "dave@example.test"}));
  EXPECT_TRUE(carol.meta.seen);

  auto bob_read = mail_imap_read(p.account(), p.password, "bob@example.test", 365, 20, p.net(), now_unix_ms());
  ASSERT_TRUE(bob_read) << text_of(bob_read.error());
  ASSERT_EQ(bob_read->size(), 1u);
  // The seeded body ends in CRLF; a text body comes back with a plain newline.
  EXPECT_EQ((*bob_read)[0].body, "Hello there.\n");
  EXPECT_FALSE((*bob_read)[0].meta.seen);

  // Nothing gained a flag: every message keeps the flags it was seeded with.
  auto after = p.stored("");
  ASSERT_EQ(after.size(), before.size());
  // Each comparison adds 0 or 1, so these are counts of messages whose Maildir flags contain S,
  // the mark for seen. Carol's message counts in both totals; the size check above makes sure that
  // the totals cover equally many messages.
  size_t seen_before = 0, seen_after = 0;
  for (auto& s : before) seen_before += s.flags.find('S') != std::string::npos;
  for (auto& s : after) seen_after += s.flags.find('S') != std::string::npos;
  EXPECT_EQ(seen_after, seen_before);
}

TEST(MailPeers, ReadRefusesAnAddressThatIsNotPlainBeforeConnecting) {
  const auto& p = mail_peers();
  MailAccount a = p.account();
  a.imap_port = p.closed_port;  // a connection attempt would fail differently
  // A space, a double quote, a backslash and a missing @ are tried in turn. Quote and backslash
  // are the two characters with a special meaning inside an IMAP quoted string, so letting them
  // through could change the search itself.
  for (std::string addr : {"a b@example.test", "a\"@example.test", "a\\b@example.test", "nobody"}) {
    auto r = mail_imap_read(a, p.password, addr, 30, 20, p.net(), now_unix_ms());
    ASSERT_FALSE(r) << addr;
    EXPECT_EQ(text_of(r.error()),
              "mail: refused: read refused: that correspondent address is not a plain mailbox address. Refusing to "
              "build a search from it");
  }
}

// An IMAP quoted string holds 7-bit characters only, so a name or password with bytes such as C3
// A4 has to travel in another form. Both TLS modes are tried, since each reaches the sign-in by
// its own path.
TEST(MailPeers, NonAsciiSignInGoesOutAsUtf8NotAQuotedString) {
  const auto& p = mail_peers();
  MailAccount a = p.account();
  a.username = "zo\xc3\xab@example.test";
  for (const char* security : {"tls", "starttls"}) {
    a.imap_security = security;
    a.imap_port = std::string(security) == "tls" ? p.imap_tls : p.imap_starttls;
    // This password has three s where the right one has two. Its refusal shows that the server
    // really compares the bytes, so the success that follows is not just a server accepting
    // anything.
    auto caps = mail_probe_imap(a, "p\xc3\xa4sssw\xc3\xb6rd", p.net());
    ASSERT_FALSE(caps) << security;  // a wrong non-ASCII password is refused as a sign-in
    EXPECT_EQ(caps.error().kind, ErrorKind::MailAuth) << security << ": " << text_of(caps.error());
    caps = mail_probe_imap(a, "p\xc3\xa4ssw\xc3\xb6rd", p.net());
    EXPECT_TRUE(caps) << security << ": " << text_of(caps.error());
  }
}

TEST(MailPeers, SilentServerTimesOutWithTheSentenceOfItsStep) {
  // A port that accepts connections (the kernel's backlog) but never speaks.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value initialisation leaves the port at 0, which makes bind pick a free one. That avoids
  // clashes with other programs, but the number is known only after getsockname has filled addr in
  // again.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  // getsockname reads this as the room available and writes back the size used, so it must be set
  // before the call.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto& p = mail_peers();
  MailAccount a = p.account();
  // The socket address holds the port in network byte order, while the account takes an ordinary
  // number.
  a.imap_port = ntohs(addr.sin_port);
  // The 500 ms read time-out keeps the wait short: both cases below end only by running into a
  // time-out.
  MailNetOptions quick(p.cert_pem, 2000, 500);
  // The socket is equally silent both times, but the client waits for different things. With
  // "starttls" the silence falls in the plain exchange that leads up to encryption, and the
  // sentence says so; with "tls" the general sentence is expected.
  struct Case {
    const char* security;
    std::string error;
  } cases[] = {
      {"starttls", "mail-unreachable: timeout: the mail server stopped answering while the secure connection was being set up"},
      {"tls", "mail-unreachable: timeout: the mail server stopped answering"},
  };
  for (const auto& c : cases) {
    a.imap_security = c.security;
    auto r = mail_probe_imap(a, p.password, quick);
    ASSERT_FALSE(r) << c.security;
    EXPECT_EQ(text_of(r.error()), c.error) << c.security;
  }
  ::close(fd);
}

// The account asks for STARTTLS throughout and only the port changes. A PREAUTH greeting claims
// the session is signed in already, a state in which IMAP no longer allows STARTTLS, so going on
// would mean staying unencrypted. The flood of untagged lines must end in the same error as an
// outright refusal.
TEST(MailPeers, HandMadeStarttlsExchange) {
  const auto& p = mail_peers();
  MailAccount a = p.account();
  a.imap_security = "starttls";
  struct Case {
    const char* name;
    uint16_t port;
    std::string error;  // empty: signed in
  } cases[] = {
      {"PREAUTH greeting", p.imap_preauth,
       "mail: protocol: the incoming-mail server did not greet us as an IMAP server. Check the port"},
      {"STARTTLS refused", p.imap_starttls_no,
       "mail-unreachable: tls: the incoming-mail server refused to start a secure connection. This appliance will not "
       "sign in over a plain one"},
      {"21 untagged lines", p.imap_many_untagged,
       "mail-unreachable: tls: the incoming-mail server refused to start a secure connection. This appliance will not "
       "sign in over a plain one"},
      {"blanks before the greeting, answer in lower case", p.imap_lower_case, ""},
  };
  for (const auto& c : cases) {
    a.imap_port = c.port;
    auto conn = mail_connect(a, p.password, p.net());
    // An empty expected text selects the success branch: leading blank lines and a lower-case
    // answer are tolerated. The other rows compare the full sentence, not just its class.
    if (c.error.empty()) {
      EXPECT_TRUE(conn) << c.name << ": " << text_of(conn.error());
    } else {
      ASSERT_FALSE(conn) << c.name;
      EXPECT_EQ(text_of(conn.error()), c.error) << c.name;
    }
  }
}

TEST(MailPeers, ReadLeavesAMessageOverTheBudgetUnfetched) {
  const auto& p = mail_peers();
  std::string big = "From: Big <big@example.test>\r\nTo: " + p.user +
                    "\r\nSubject: big\r\nDate: Thu, 17 Dec 2026 09:00:00 +0000\r\nMessage-ID: <big@example.test>\r\n\r\n";
  // 3,000,000 bytes lie above the reading budget of 2,097,152 (2 MiB) but below the 3 MiB bound on
  // a single literal, so it is the budget that decides here.
  big += std::string(3'000'000, 'x') + "\r\n";
  p.seed("1700000200.big", big);
  p.seed("1700000201.small", message("Big <big@example.test>", p.user, "small"));
  auto read = mail_imap_read(p.account(), p.password, "big@example.test", 365, 20, p.net(), now_unix_ms());
  ASSERT_TRUE(read) << text_of(read.error());
  // The oversized message still takes its place in the conversation, with subject and size filled
  // in, and does not keep the small one after it from being read.
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].body_kind, "too-large");
  EXPECT_EQ((*read)[0].meta.subject, "big");
  EXPECT_GT((*read)[0].meta.size_bytes, 2'097'152u);
  EXPECT_EQ((*read)[1].body_kind, "text");
  EXPECT_EQ((*read)[1].body, "Hello there.\n");
}

// Three codes lead to three classes: UNAVAILABLE to unreachable, LIMIT to throttled, NOPERM to a
// protocol error. Going by the wording would report a bad password each time. NOPERM arrives on
// EXAMINE, after the sign-in has worked, which is why the cases run a listing and not just a
// probe.
TEST(MailPeers, ResponseCodesDecideBeforeTheServersWords) {
  // Each server's text speaks of sign-in or login; its response code says
  // what actually happened.
  const auto& p = mail_peers();
  struct Case {
    const char* name;
    uint16_t port;
    std::string error;
  } cases[] = {
      {"NO [UNAVAILABLE] Temporary authentication failure", p.imap_unavailable,
       "mail-unreachable: timeout: the mail server says it is briefly unavailable. Checking again in a while"},
      {"NO [LIMIT] Maximum number of connections", p.imap_limit,
       "mail-throttled: throttled: the mail provider is asking us to slow down. Checking less often for a while"},
      {"EXAMINE: NO [NOPERM] Permission denied for this login", p.imap_noperm,
       "mail: protocol: the mail server refused that request"},
  };
  for (const auto& c : cases) {
    MailAccount a = p.account();
    a.imap_port = c.port;
    auto r = mail_imap_list(a, p.password, 30, 60, p.net(), now_unix_ms());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(text_of(r.error()), c.error) << c.name;
  }
}

TEST(MailPeers, ServerThatDripsBytesIsCutOffAtTheProgressWindow) {
  // One byte every 200 ms never trips a 60 s read time-out; too few bytes
  // within the progress window end it.
  const auto& p = mail_peers();
  // The last value is the progress window in milliseconds. At one byte per 200 ms about seven
  // bytes arrive in 1500 ms, while each single read succeeds long before its own 60000 ms run out.
  MailNetOptions drip(p.cert_pem, 5000, 60000, 1500);
  MailAccount a = p.account();
  a.imap_security = "starttls";
  a.imap_port = p.imap_drip;
  auto imap = mail_probe_imap(a, p.password, drip);
  ASSERT_FALSE(imap);
  EXPECT_EQ(text_of(imap.error()),
            "mail-unreachable: timeout: the mail server stopped answering while the secure connection was being set up");
  // Starts again from a fresh account so that the STARTTLS setting and the dripping IMAP port do
  // not carry over to the outgoing half.
  a = p.account();
  a.smtp_port = p.smtp_drip;
  auto tr = mail_smtp_transport(a, p.password, drip);
  // Preparing the transport succeeds even for this server; the failure surfaces in smtp_open, so
  // that is where the sentence is checked.
  ASSERT_TRUE(tr);
  auto smtp = smtp_open(*tr);
  ASSERT_FALSE(smtp);
  EXPECT_EQ(text_of(smtp.error()), "mail-unreachable: timeout: the outgoing-mail server stopped answering");
}

// Default MailNetOptions lack the test certificate, so the correct password must not help. One
// sentence is expected from both protocols in both modes, which lets a user see the same cause
// whichever side fails first.
TEST(MailPeers, UntrustedCertificateIsNamedOnBothSides) {
  const auto& p = mail_peers();
  const std::string want =
      "mail-unreachable: tls: the server's certificate is not trusted (127.0.0.1: it is not signed by an authority "
      "this computer trusts)";
  for (const char* security : {"tls", "starttls"}) {
    MailAccount a = p.account();
    a.imap_security = a.smtp_security = security;
    a.imap_port = std::string(security) == "tls" ? p.imap_tls : p.imap_starttls;
    a.smtp_port = std::string(security) == "tls" ? p.smtp_tls : p.smtp_starttls;
    auto imap = mail_connect(a, p.password, MailNetOptions());
    ASSERT_FALSE(imap) << security;
    EXPECT_EQ(text_of(imap.error()), want) << security;
    auto tr = mail_smtp_transport(a, p.password, MailNetOptions());
    ASSERT_TRUE(tr);
    auto smtp = smtp_open(*tr);
    ASSERT_FALSE(smtp) << security;
    EXPECT_EQ(text_of(smtp.error()), want) << security;
  }
}

TEST(MailPeers, ListingPagesBackPastAFullList) {
  const auto& p = mail_peers();
  for (int i = 0; i < 5; ++i) {
    std::string n = std::to_string(i);
    p.seed("1700000300." + n, message("Pager <pager@example.test>", p.user, "page-" + n));
  }
  // The limit of 200 has to stay above the number of messages in the mailbox. Otherwise this
  // reference list would be cut short while the paged one still reached further back.
  auto all = mail_imap_list(p.account(), p.password, 30, 200, p.net(), now_unix_ms());
  ASSERT_TRUE(all) << text_of(all.error());
  ASSERT_GE(all->size(), 5u);
  std::vector<uint32_t> uids;
  for (auto& m : *all) uids.push_back(m.uid);
  // Pages of two from the newest back: together they are the whole list, in order.
  std::vector<uint32_t> paged;
  // Zero means no upper bound, so the first page holds the newest messages. Later pages end below
  // the given UID, which is itself left out: with UIDs 1 to 5, the values 0, 4 and 2 give {4,5},
  // {2,3} and {1}.
  uint32_t before = 0;
  for (;;) {
    auto page = mail_imap_list(p.account(), p.password, 30, 2, p.net(), now_unix_ms(), before);
    ASSERT_TRUE(page) << text_of(page.error());
    std::vector<uint32_t> got;
    for (auto& m : *page) got.push_back(m.uid);
    // Pages arrive newest first but each is sorted oldest first inside, so putting a whole page in
    // front keeps the full list rising.
    paged.insert(paged.begin(), got.begin(), got.end());
    // A short page is the last one. With an even number of messages the last page is empty, so
    // this check must come before got.front(), which is undefined on an empty vector.
    if (page->size() < 2) break;
    before = got.front();
  }
  EXPECT_EQ(paged, uids);
}

TEST(MailPeers, ReadKeepsOnlyTheCorrespondentsOwnMail) {
  // The server's FROM matches the address anywhere in the header text; only
  // the parsed sender decides what the conversation holds. Inbox mail under
  // the operator's own address is anyone's forgery, not the operator's words,
  // and must not crowd the correspondent's own mail out of a read.
  const auto& p = mail_peers();
  const std::string boss = "boss@company.test";
  // The single message that belongs to the conversation. It is seeded first, so everything after
  // it is newer and competes for the slots of a limited read.
  p.seed("1700000400.a", message("The Boss <" + boss + ">", p.user, "boss-writes"));
  p.seed("1700000401.b", message(p.user, "Boss <" + boss + ">", "under-operator-to-boss"));
  p.seed("1700000402.c", message(p.user, "x@odd.test, " + boss, "under-operator-to-two"));
  struct Stranger {
    const char* name;
    std::string from, to;
  } strangers[] = {
      {"display name", "\"" + boss + "\" <x@odd.test>", p.user},
      {"comment", "x@odd.test (" + boss + ")", p.user},
      {"encoded word", "=?utf-8?q?boss=40company=2Etest?= <y@odd.test>", p.user},
      {"recipient's display name", "z@odd.test", "\"" + boss + "\" <" + p.user + ">"},
      {"forged name of the operator, to the boss", "Alice <mallory@evil.test>", boss},
      {"operator's mail to someone else naming the boss", p.user, "\"" + boss + "\" <w@odd.test>"},
      {"comment after a bare address", "x@odd.test (<" + boss + ">)", p.user},
      {"the comment folded", "x@odd.test\r\n (<" + boss + ">)", p.user},
      {"comment after a named address", "Odd <x@odd.test> (<" + boss + ">)", p.user},
      {"two mailboxes", "<x@odd.test>, <" + boss + ">", p.user},
      {"the operator's address in a comment, to the boss", "Odd <x@odd.test> (<" + p.user + ">)", boss},
  };
  int n = 0;
  for (const auto& s : strangers) {
    // The running number keeps both the stored name and the subject unique, so a stranger that
    // slips through can be told from the subject list.
    p.seed("1700000410." + std::to_string(n), message(s.from, s.to, "stranger-" + std::to_string(n)));
    ++n;
  }
  auto read = mail_imap_read(p.account(), p.password, boss, 365, 20, p.net(), now_unix_ms());
  ASSERT_TRUE(read) << text_of(read.error());
  std::vector<std::string> subjects;
  for (auto& m : *read) subjects.push_back(m.meta.subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"boss-writes"}));
  // The newest of the conversation lies below every stranger's message and every one under the operator's address.
  auto newest = mail_imap_read(p.account(), p.password, boss, 365, 1, p.net(), now_unix_ms());
  // With a limit of 1, filtering has to come before counting. If the newest candidate were taken
  // first and checked afterwards, it would be a stranger's and the read would come back empty.
  ASSERT_TRUE(newest) << text_of(newest.error());
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ((*newest)[0].meta.subject, "boss-writes");
}

// Inbox mail under the operator's own address is not the operator's words: the program stores
// its own sends itself, so only the correspondent's own mail is theirs.
TEST(MailBelonging, OnlyTheCorrespondentsOwnMailBelongs) {
  const std::string own = "me@shop.test", who = "boss@company.test";
  // Sets only the sender and recipient fields; the rest of the record keeps its defaults, as the
  // decision under test needs nothing more.
  auto m = [](std::string from, std::vector<std::string> to, std::vector<std::string> cc = {}) {
    MailMeta x;
    x.from_address = std::move(from);
    x.to_addresses = std::move(to);
    x.cc_addresses = std::move(cc);
    return x;
  };
  // Rows one and two differ only in the recipient and both belong, so the recipient has no say. An
  // empty sender stands for a From without one clear author and must not match.
  struct Case {
    const char* name;
    MailMeta meta;
    bool belongs;
  } cases[] = {
      {"from the correspondent", m(who, {own}), true},
      {"from the correspondent to others", m(who, {"x@y.test"}), true},
      {"under the operator's address to the correspondent", m(own, {who}), false},
      {"under the operator's address, correspondent in Cc", m(own, {"x@y.test"}, {who}), false},
      {"a stranger to the correspondent", m("alice@x.test", {who}), false},
      {"operator to someone else", m(own, {"x@y.test"}), false},
      {"no single sender", m("", {who}), false},
  };
  // The operator's address is not passed in: mail under it is turned down simply because its
  // sender is not the correspondent.
  for (const auto& c : cases) EXPECT_EQ(mail_is_correspondents(c.meta, who), c.belongs) << c.name;
}

TEST(MailPeers, ReadFetchesSeveralBigMessagesWhole) {
  // Three texts just under the reading budget come back whole, over pages.
  const auto& p = mail_peers();
  // Each text has 1,900,000 bytes, under the budget of 2,097,152, but two together make 3,800,000.
  // One fetch within the budget can therefore hold only one of them, and three messages need
  // several.
  for (int i = 0; i < 3; ++i) {
    std::string n = std::to_string(i);
    p.seed("1700000500." + n,
           message("Pages <pages@example.test>", p.user, "big-" + n, "", std::string(1'900'000, 'a' + i) + "\r\n"));
  }
  auto read = mail_imap_read(p.account(), p.password, "pages@example.test", 365, 20, p.net(), now_unix_ms());
  ASSERT_TRUE(read) << text_of(read.error());
  ASSERT_EQ(read->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*read)[i].body_kind, "text") << i;
    // The fetch is whole but the body handed back is cut at 40,000 bytes, followed by an ellipsis
    // of three bytes in UTF-8, which makes 40,003. The kind stays "text", unlike that of a message
    // over the budget.
    EXPECT_EQ((*read)[i].body.size(), 40'000u + std::string("\u2026").size()) << i;
    // The letters a, b and c show that the order survived the paging and that no text ended up
    // under another message.
    EXPECT_EQ((*read)[i].body[0], 'a' + i) << i;
  }
}

TEST(MailPeers, FromWithAnUnknownCharset) {
  // A name in an unknown character set is still its sender's; a From whose
  // only "address" is such an encoded word names no sender at all, rather
  // than a correspondent no read can reach.
  const auto& p = mail_peers();
  // The two messages differ only in the angle brackets. With them the address stands apart from
  // the undecodable name; without them the whole text is taken as a name and the sender stays
  // empty.
  p.seed("1700000600.a", message("=?x-no-such-charset?q?G=F6rel?= <garbled@example.test>", p.user, "garbled-name"));
  p.seed("1700000600.b", message("=?x-no-such-charset?q?G=F6rel?= garbled@example.test", p.user, "garbled-from"));
  auto list = mail_imap_list(p.account(), p.password, 30, 200, p.net(), now_unix_ms());
  ASSERT_TRUE(list) << text_of(list.error());
  std::map<std::string, std::pair<std::string, std::string>> from;
  // Keyed by subject. Looking up a missing subject yields two empty strings, so for "garbled-from"
  // it is the display name, not the empty address, that proves the message was listed.
  for (auto& m : *list) from[m.subject] = {m.from_address, m.from_display};
  // Byte F6 under the unknown character set is read as Latin-1, giving the UTF-8 pair C3 B6.
  EXPECT_EQ(from["garbled-name"], std::make_pair(std::string("garbled@example.test"), std::string("G\xc3\xb6rel")));
  EXPECT_EQ(from["garbled-from"], std::make_pair(std::string(), std::string("G\xc3\xb6rel garbled@example.test")));
  auto read = mail_imap_read(p.account(), p.password, "garbled@example.test", 365, 20, p.net(), now_unix_ms());
  ASSERT_TRUE(read) << text_of(read.error());
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].meta.subject, "garbled-name");
  EXPECT_EQ((*read)[0].body, "Hello there.\n");
}

namespace {

// On Linux ru_maxrss is in KiB and is the highest value reached so far; it never falls when memory
// is freed. A difference between two calls is thus growth beyond the earlier peak, and zero if the
// peak was not passed.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

// A hostile server's answers are bounded: a literal larger than a message
// this program reads is refused from its announcement (a 2 GB one once grew
// the program past 3 GB), and one command's answer is bounded in bytes and
// in time however it arrives. Nothing of a refused answer is returned.
TEST(MailPeers, HostileAnswersAreBoundedInBytesAndTime) {
  const auto& p = mail_peers();
  MailNetOptions tight = p.net();
  // Half the answer's bound, so the flood case can send literals that each pass this check and
  // still exceed 1 MiB together.
  tight.literal_max_bytes = 512 * 1024;
  tight.answer_max_bytes = 1024 * 1024;
  MailNetOptions quick = p.net();
  quick.answer_deadline_ms = 2000;
  struct Case {
    const char* name;
    uint16_t port;
    MailNetOptions net;
    std::string error;
  };
  // The sentences quote the limits in force: 3 MiB from the default options, 1 MiB from tight and
  // 2 seconds from quick. Changing one of those values means changing the text here as well.
  const Case cases[] = {
      {"a literal announced at 2 GB", p.imap_huge, p.net(),
       "mail: refused: the mail server offered one message of 2000000000 bytes, more than the 3 MiB this appliance "
       "reads of a message, so none of it was read or kept. Open it in your mail app"},
      {"literals that together pass the answer's bound", p.imap_flood, tight,
       "mail: refused: the mail server's answer to one request grew past 1 MiB, more than any request of this "
       "appliance needs, so none of it was kept"},
      {"one endless line", p.imap_longline, tight,
       "mail: refused: the mail server's answer to one request grew past 1 MiB, more than any request of this "
       "appliance needs, so none of it was kept"},
      {"an answer trickled above the progress floor", p.imap_trickle, quick,
       "mail-unreachable: timeout: the mail server kept one answer going for over 2 seconds without finishing it, "
       "so the connection was closed"},
  };
  for (const auto& c : cases) {
    MailAccount a = p.account();
    a.imap_port = c.port;
    // Measured afresh for each case, so the growth of one case is not charged to the next.
    const long before = peak_rss_kib();
    auto r = mail_imap_list(a, p.password, 30, 60, c.net, now_unix_ms());
    const long grown_mib = (peak_rss_kib() - before) / 1024;
    // Does not stop the test, so the memory check and the remaining cases still run; the error is
    // read only if there is one.
    EXPECT_FALSE(r) << c.name;
    if (!r) {
      EXPECT_EQ(text_of(r.error()), c.error) << c.name;
    }
    // Holding the announced 2,000,000,000 bytes would take about 1,907 MiB, far above this margin,
    // which leaves room for ordinary buffers.
    EXPECT_LT(grown_mib, 64) << c.name;
  }
  // The same literals under the default bounds are read whole.
  MailAccount a = p.account();
  // The counterpart to the flood case: the same server is accepted once the bounds are wider, so
  // the refusal above came from the size and not from the form of the answer.
  a.imap_port = p.imap_flood;
  auto r = mail_imap_list(a, p.password, 30, 60, p.net(), now_unix_ms());
  ASSERT_TRUE(r) << text_of(r.error());
  EXPECT_EQ(r->size(), 3u);
}
