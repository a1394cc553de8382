// Message parsing and the text rules of the records the interface receives.
#include <gtest/gtest.h>

#include "mail/listing.h"
#include "mail/mail_error.h"
#include "mail/message_build.h"
#include "mail/message_parse.h"

using namespace korvane;

// The limit counts characters, and the ellipsis comes on top of it: 600 letters at limit 500 give
// 500 letters plus the mark, while exactly 500 pass unchanged. Three two-byte letters at limit 2
// keep two whole letters, so the cut falls between UTF-8 sequences.
TEST(MailText, ClipCleansAndCuts) {
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"600 characters", std::string(600, 'a'), 500, std::string(500, 'a') + "\u2026"},
      {"exactly the limit", std::string(500, 'a'), 500, std::string(500, 'a')},
      {"CR LF keeps the LF", "a\r\nb", 10, "a\nb"},
      {"controls dropped, tab kept", std::string("a\x01\tb\x7f", 5), 10, "a\tb"},
      {"counts characters, not bytes", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_clip_text(c.in, c.limit), c.want) << c.name;
  EXPECT_EQ(mail_crlf_to_lf("a\r\nb\rc\nd"), "a\nb\rc\nd");
}

// The address is lowercased and the display name loses its quotes. Two mailboxes leave both fields
// empty here, whereas mail_header_meta() lists them in the display name, as a later test shows.
TEST(MailText, FromAndAddressLists) {
  struct Case {
    std::string in, address, display;
  } cases[] = {
      {"Bob Builder <BOB@Example.TEST>", "bob@example.test", "Bob Builder"},
      {"\"Carol C\" <carol@x.test>", "carol@x.test", "Carol C"},
      {"  ann@x.test ", "ann@x.test", ""},
      {"A <a@x> B <b@y>", "", ""},  // two mailboxes: no one sender
  };
  for (const auto& c : cases) {
    auto [addr, display] = mail_parse_from(c.in);
    EXPECT_EQ(addr, c.address) << c.in;
    EXPECT_EQ(display, c.display) << c.in;
  }
  // The comma inside the quoted name does not split the entry, and the empty entries at the end
  // are dropped.
  EXPECT_EQ(mail_parse_address_list("\"Lee, Ann\" <ann@x.test>, bob@y.test,,"),
            (std::vector<std::string>{"ann@x.test", "bob@y.test"}));
}

// Entities are replaced in a single pass: &amp;lt; becomes the four characters &lt;, which are not
// read again as a bracket. The &copy; entity stays as written, and &nbsp; becomes a plain space.
// Opening and closing cell tags each write a tab, so two neighbouring cells end up two tabs apart.
TEST(MailText, HtmlToText) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"br between words", "one<br>two", "one\ntwo"},
      {"head, style and script vanish", "<head><title>x</title></head><style>p{}</style>a<script>bad()</script>b", "ab"},
      {"entities replaced once", "&amp;lt; &copy; &nbsp;x", "&lt; &copy;  x"},
      {"ampersand without semicolon", "fish & chips; ok", "fish & chips; ok"},
      {"cells: opening and closing tags alike", "<tr><td>a</td><td>b</td></tr>", "\n\ta\t\tb\t\n"},
      {"capital tag names", "<P>x</P>", "\nx\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_html_to_text(c.in), c.want) << c.name;
}

namespace {
// Ends without the blank line that closes a header block, so each test can add headers and must
// supply that line itself.
const std::string kHead = "From: a@x.test\r\nTo: me@y.test\r\nSubject: s\r\nMIME-Version: 1.0\r\n";

// Each part brings its own headers, blank line and body. The CR LF before a boundary belongs to
// the boundary, so it does not show up in the expected body text.
std::string multipart(const std::string& type, const std::vector<std::string>& parts) {
  std::string m = kHead + "Content-Type: " + type + "; boundary=\"BB\"\r\n\r\n";
  for (const auto& p : parts) m += "--BB\r\n" + p + "\r\n";
  return m + "--BB--\r\n";
}
}  // namespace

// A plain text part is preferred to HTML wherever it stands, and if it cannot be decoded the HTML
// does not take its place: the kind becomes undecodable and the body stays empty. Base64 has to be
// well formed: the good case has 16 characters for the 11 bytes of "Hello world", while the one
// without padding has 15, which is not a multiple of four.
TEST(MailParse, BodyKinds) {
  const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n\r\nplain text";
  const std::string html = "Content-Type: text/html; charset=utf-8\r\n\r\n<p>html text</p>";
  struct Case {
    const char* name;
    std::string message;
    std::string kind, body;
  } cases[] = {
      {"no Content-Type is plain text", kHead + "\r\nhello", "text", "hello"},
      {"html only", multipart("multipart/alternative", {html}), "html-stripped", "\nhtml text\n"},
      {"plain wins whatever the order", multipart("multipart/alternative", {html, plain}), "text", "plain text"},
      {"latin-1 decoded",
       kHead + "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nCaf=E9",
       "text", "Caf\xc3\xa9"},
      {"unknown charset is undecodable, html not tried",
       multipart("multipart/alternative", {"Content-Type: text/plain; charset=x-unknown-9\r\n\r\n\xff\xfe", html}),
       "undecodable", ""},
      {"undeclared bytes that are not UTF-8", kHead + "\r\ncaf\xe9", "undecodable", ""},
      {"ASCII under an unknown charset reads as ASCII",
       kHead + "Content-Type: text/plain; charset=x-unknown-9\r\n\r\nplain words", "text", "plain words"},
      {"ASCII under a known charset it is not in is still refused",
       kHead + "Content-Type: text/plain; charset=utf-16\r\n\r\nabc", "undecodable", ""},
      {"neither part", multipart("multipart/mixed", {"Content-Type: image/png\r\n\r\nxx"}), "empty", ""},
      // A multipart whose parts never begin still holds the message's text.
      {"multipart without a boundary", kHead + "Content-Type: multipart/mixed\r\n\r\nHello there\r\nline two\r\n",
       "text", "Hello there\nline two\n"},
      {"boundary that never appears",
       kHead + "Content-Type: multipart/alternative; boundary=\"ZZ\"\r\n\r\nJust text\r\n", "text", "Just text\n"},
      {"base64 intact", kHead + "Content-Transfer-Encoding: base64\r\n\r\nSGVsbG8g\r\nd29ybGQ=\r\n", "text",
       "Hello world"},
      // The decoder would skip stray characters, drop a cut group and stop at
      // the first padding, handing back repaired or shortened text.
      {"base64 without its padding", kHead + "Content-Transfer-Encoding: base64\r\n\r\nSGVsbG8gd29ybGQ\r\n",
       "undecodable", ""},
      {"base64 padding inside the text", kHead + "Content-Transfer-Encoding: base64\r\n\r\nSGk=\r\nIHRoZXJl\r\n",
       "undecodable", ""},
      {"base64 with stray characters", kHead + "Content-Transfer-Encoding: base64\r\n\r\nSGVsbG8g!!d29y*bGQ=\r\n",
       "undecodable", ""},
      {"base64 cut after one character of a group", kHead + "Content-Transfer-Encoding: base64\r\n\r\nSGVsbG8gd\r\n",
       "undecodable", ""},
      {"base64 text after the padding", kHead + "Content-Transfer-Encoding: base64\r\n\r\nSGk=x\r\n", "undecodable",
       ""},
  };
  for (const auto& c : cases) {
    auto m = mail_parse_message(7, true, 99, c.message);
    EXPECT_EQ(m.body_kind, c.kind) << c.name;
    EXPECT_EQ(m.body, c.body) << c.name;
    // In this table a refusal text goes with undecodable and no other kind, so a message that
    // simply has no text part is empty, not refused.
    EXPECT_EQ(m.refusal.empty(), c.kind != "undecodable") << c.name;
    EXPECT_EQ(m.meta.uid, 7u);
    EXPECT_TRUE(m.meta.seen);
    EXPECT_EQ(m.meta.size_bytes, 99u);
  }
  auto bad = mail_parse_message(1, false, 0, multipart("multipart/alternative",
                                                       {"Content-Type: text/plain; charset=x-unknown-9\r\n\r\nx\xff"}));
  EXPECT_EQ(bad.refusal,
            "mail: decode: this message's text could not be decoded (an unknown character set or a broken transfer "
            "encoding). It is shown as unreadable rather than as guessed text");
}

// When the part limit is reached before the text is found, the kind is unparseable, so the message
// is not mistaken for an empty one. If the text was among the parts read, the result is normal,
// even though other parts were left out.
TEST(MailParse, MorePartsThanAreReadAreRefusedNotEmpty) {
  const std::string text = "Content-Type: text/plain\r\n\r\nthe text";
  // Wraps the text from the inside out: for depth 2 it is enclosed with boundary B2 first and B1
  // second, so each level has its own boundary. The mail headers go in front last.
  auto nested = [&](int depth) {
    std::string m = text;
    for (int i = depth; i > 0; --i) {
      std::string b = "B" + std::to_string(i);
      m = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + m + "\r\n--" + b + "--\r\n";
    }
    return "From: a@x.test\r\nMIME-Version: 1.0\r\n" + m;
  };
  // The walk from the back would reach the text only after 249 images, which is past the limit.
  // The reversed copy in the table puts the text last, where it is read at once.
  std::vector<std::string> flat(250, "Content-Type: image/png\r\n\r\nxx");
  flat.front() = text;  // the walk takes the last part first
  const std::string too_many =
      "mail: decode: this message has more parts than can be read (over 200, or nested that deep), and its text was "
      "not among the parts read. The envelope is shown and the text is not guessed";
  struct Case {
    const char* name;
    std::string message;
    std::string kind, body, refusal;
  } cases[] = {
      {"nested 150 deep", nested(150), "text", "the text", ""},
      {"nested 250 deep", nested(250), "unparseable", "", too_many},
      {"250 parts, the text last read", multipart("multipart/mixed", flat), "unparseable", "", too_many},
      {"250 parts, the text among those read", multipart("multipart/mixed", {flat.rbegin(), flat.rend()}), "text",
       "the text", ""},
  };
  for (const auto& c : cases) {
    auto m = mail_parse_message(1, false, 0, c.message);
    EXPECT_EQ(m.body_kind, c.kind) << c.name;
    EXPECT_EQ(m.body, c.body) << c.name;
    EXPECT_EQ(m.refusal, c.refusal) << c.name;
  }
}

// Two kinds of part are listed: one with the disposition attachment, even without a file name, and
// an inline image that has a name. The plain text part is the body and is left out.
TEST(MailParse, Attachments) {
  std::vector<std::string> parts{"Content-Type: text/plain\r\n\r\nbody",
                                 "Content-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n\r\nx",
                                 "Content-Type: image/png; name=\"pic.png\"\r\nContent-Disposition: inline\r\n\r\ny"};
  auto m = mail_parse_message(1, false, 0, multipart("multipart/mixed", parts));
  ASSERT_EQ(m.attachments.size(), 2u);
  // The walk takes the last sub-part first.
  EXPECT_EQ(m.attachments[0].name, "pic.png");
  EXPECT_EQ(m.attachments[0].mime, "image/png");
  EXPECT_GT(m.attachments[0].bytes, 0u);
  EXPECT_EQ(m.attachments[1].name, "");
  EXPECT_TRUE(m.meta.has_attachments);

  // 60 parts are offered and the list stops at 50, so its length is not a count of the attachments
  // in the message.
  std::vector<std::string> many;
  for (int i = 0; i < 60; ++i) {
    many.push_back("Content-Type: text/csv\r\nContent-Disposition: attachment; filename=\"f" + std::to_string(i) +
                   ".csv\"\r\n\r\n1");
  }
  EXPECT_EQ(mail_parse_message(1, false, 0, multipart("multipart/mixed", many)).attachments.size(), 50u);
  // The flag is true here with an empty list, because the top-level type is multipart/mixed. That
  // is how a header fetch, which sees no parts, can set it too.
  auto none = mail_parse_message(1, false, 0, multipart("multipart/mixed", {"Content-Type: text/plain\r\n\r\nx"}));
  EXPECT_TRUE(none.meta.has_attachments);
  EXPECT_TRUE(none.attachments.empty());
}

TEST(MailParse, HeaderSummary) {
  std::string h =
      "From: =?UTF-8?B?w4lsaXNl?= <ELISE@X.test>\r\nTo: a@b.test\r\nCc: \"C, D\" <c@d.test>, e@f.test\r\n"
      "Subject: =?ISO-8859-1?Q?caf=E9?=\r\nDate: Tue, 03 Mar 2026 10:00:00 +0100\r\n"
      "Message-ID:  <m1@x>  \r\nReferences: <r1@x>, <r2@x>,<r3@x> <>\r\nList-Id: News <news.x>\r\n"
      "Precedence: bulk\r\nAuto-Submitted: auto-generated\r\n\r\nbody";
  auto m = mail_header_meta(3, false, 10, h);
  EXPECT_EQ(m.from_address, "elise@x.test");
  EXPECT_EQ(m.from_display, "\xc3\x89lise");
  EXPECT_EQ(m.subject, "caf\xc3\xa9");
  // 10:00 at +0100 is 09:00 UTC on 3 March 2026, in milliseconds since 1970.
  EXPECT_EQ(m.date_ms, 1772528400000);
  EXPECT_EQ(m.message_id, "<m1@x>");
  EXPECT_EQ(m.cc_addresses, (std::vector<std::string>{"c@d.test", "e@f.test"}));
  // References are split at white space and lose a trailing comma. The second and third ids have
  // no space between them and stay one entry, and the empty pair of brackets is dropped.
  EXPECT_EQ(m.references, (std::vector<std::string>{"<r1@x>", "<r2@x>,<r3@x>"}));
  EXPECT_EQ(m.precedence, "bulk");
  EXPECT_EQ(mail_header_meta(1, false, 0, "Date: not a date\r\n\r\n").date_ms, 0);
  // A header block alone (as a header fetch returns it) still tells a mixed message.
  EXPECT_TRUE(mail_header_meta(1, false, 0, "Content-Type: Multipart/Mixed; boundary=q\r\n\r\n").has_attachments);
  EXPECT_FALSE(mail_header_meta(1, false, 0, "Content-Type: multipart/alternative; boundary=q\r\n").has_attachments);
  Json j = m;
  // Pins the number of fields in the JSON record, so adding or removing one fails here and the
  // readers of that record can be changed along with it.
  EXPECT_EQ(j.size(), 17u);
  // Made from the header summary alone: the body was not fetched, and the kind and refusal say so
  // where an empty text would mislead.
  auto placeholder = mail_oversize_placeholder(m);
  EXPECT_EQ(placeholder.body_kind, "too-large");
  EXPECT_EQ(placeholder.refusal,
            "this message is larger than the reading budget, so its body was not fetched. Open it in your mail app");
}

// Mailboxes are told apart in the raw header, and decoding touches the display name alone. In the
// second case the decoded name looks like a bracketed address, yet the address stays the real one.
// In the first the encoded word stands as a second entry, so the address is empty and the display
// shows both, still encoded. The raw byte e9, which is not valid UTF-8, is read as Latin-1.
TEST(MailParse, AddressesComeFromTheHeaderNotFromDecodedWords) {
  // An encoded word can only be a display name: decoded first, it could pose
  // as the sender's or a recipient's address.
  struct Case {
    const char* name;
    std::string from, address, display;
  } cases[] = {
      {"encoded word after a bare address", "f-x@odd.test =?utf-8?Q?=3Cboss=40company.test=3E?=", "",
       "f-x@odd.test, =?utf-8?q?=3cboss=40company.test=3e?="},
      {"encoded word as the display name", "=?utf-8?Q?=3Cboss=40company.test=3E?= <f-x@odd.test>", "f-x@odd.test",
       "<boss@company.test>"},
      {"encoded display name", "=?UTF-8?B?w4lsaXNl?= <ELISE@X.test>", "elise@x.test", "\xc3\x89lise"},
      {"encoded word inside quotes", "\"=?utf-8?Q?Ren=C3=A9?=\" <rene@x.test>", "rene@x.test", "Ren\xc3\xa9"},
      {"folded display name", "Bob\r\n Builder <bob@x.test>", "bob@x.test", "Bob Builder"},
      {"bare address with a comment", "ann@x.test (Ann Lee)", "ann@x.test", ""},
      {"unencoded Latin-1 display name", "Ren\xe9 <rene@x.test>", "rene@x.test", "Ren\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto m = mail_header_meta(1, false, 0, "From: " + c.from + "\r\nTo: me@shop.test\r\n\r\n");
    EXPECT_EQ(m.from_address, c.address) << c.name;
    EXPECT_EQ(m.from_display, c.display) << c.name;
  }
  // The first entry would decode to the form of an address, but it is still only an encoded word,
  // so the list holds just the bracketed address of the second entry.
  auto to = mail_header_meta(1, false, 0,
                             "From: a@x.test\r\nTo: =?utf-8?Q?me=40shop.test?=, \"=?utf-8?Q?x?=\" <real@y.test>\r\n\r\n");
  EXPECT_EQ(to.to_addresses, (std::vector<std::string>{"real@y.test"}));
}

// With two mailboxes the address stays empty, so neither can pass for the sender, and the display
// joins both with a comma. With none, the display is the header's own text with encoded words
// decoded. Parentheses open a comment, which may nest or hold an escaped parenthesis, but inside
// quotes they are part of the name.
TEST(MailParse, FromIsTheOneMailboxTheHeaderNames) {
  // Comments, quoted strings, groups and folding as Internet mail writes
  // them: a comment or a second mailbox never becomes the sender.
  struct Case {
    const char* name;
    std::string from, address, display;
  } cases[] = {
      {"comment after a bare address", "x@odd.test (<boss@company.test>)", "x@odd.test", ""},
      {"the comment folded onto a second line", "x@odd.test\r\n (<boss@company.test>)", "x@odd.test", ""},
      {"comment after a named address", "Odd <x@odd.test> (<boss@company.test>)", "x@odd.test", "Odd"},
      {"comment before the address", "(<boss@company.test>) x@odd.test", "x@odd.test", ""},
      {"nested comment", "x@odd.test (a (b) <boss@company.test>)", "x@odd.test", ""},
      {"escaped parenthesis in a comment", "x@odd.test (a \\) <boss@company.test>)", "x@odd.test", ""},
      {"parentheses inside quotes are a name", "\"(Boss) <boss@company.test>\" <x@odd.test>", "x@odd.test",
       "(Boss) <boss@company.test>"},
      {"quoted name with a comma", "\"Boss, The\" <boss@company.test>", "boss@company.test", "Boss, The"},
      {"two mailboxes", "<x@odd.test>, <boss@company.test>", "", "x@odd.test, boss@company.test"},
      {"two bare addresses", "x@odd.test boss@company.test", "", "x@odd.test, boss@company.test"},
      // No mailbox: the header's text shows, as text only.
      {"an empty group", "undisclosed-recipients:;", "", "undisclosed-recipients:;"},
      {"no address at all", "The =?utf-8?q?B=C3=B6ss?=", "", "The B\xc3\xb6ss"},
      {"empty brackets", "Boss <>", "", "Boss <>"},
      {"nothing", "", "", ""},
  };
  for (const auto& c : cases) {
    auto m = mail_header_meta(1, false, 0, "From: " + c.from + "\r\nTo: me@shop.test\r\n\r\n");
    EXPECT_EQ(m.from_address, c.address) << c.name;
    EXPECT_EQ(m.from_display, c.display) << c.name;
  }
  // Members of the group Team count as ordinary recipients, while the group's name and the address
  // inside the comment do not appear. Several mailboxes are normal here, unlike in From.
  auto to = mail_header_meta(
      1, false, 0,
      "From: a@x.test\r\nTo: a@x.test, Team: b@y.test, \"C, c\" <c@z.test>;, (d@w.test) e@v.test\r\n\r\n");
  EXPECT_EQ(to.to_addresses, (std::vector<std::string>{"a@x.test", "b@y.test", "c@z.test", "e@v.test"}));
}

// Builds each message and reads it back with the parser used for received mail, so the two have to
// agree. A subject that already looks like an encoded word is the hard case: sent as it stands it
// would be decoded into other text, so the builder must make its literal characters survive.
TEST(MailBuild, SubjectReadsBackExactlyAsApproved) {
  // Each subject must reach the recipient as the very text approved, and no
  // line of the message may turn into another header.
  std::string long_mixed;
  // 30 copies of a 5-byte piece make 150 bytes, too long for one encoded word, which may be 75
  // characters. The text has to be split without cutting the two-byte letter or losing a space at
  // a seam or at the end.
  for (int i = 0; i < 30; ++i) long_mixed += "=?\xc3\xa9 ";
  const std::string subjects[] = {
      "=?utf-8?Q?Hi=0D=0ABcc:_boss@company.test?=",
      "Re: =?utf-8?B?SGk=?= and more",
      "price =? unknown",
      long_mixed,
      "Plain subject",
      "R\xc3\xa9" "servation confirm\xc3\xa9" "e",
      "",
  };
  for (const auto& subject : subjects) {
    auto built = mail_build_message({"me@shop.test", "ann@x.test", subject, "Body\rwith a lone CR\r\nend", "", ""});
    ASSERT_TRUE(built) << subject;
    EXPECT_EQ(mail_header_meta(1, false, 0, *built).subject, subject) << *built;
    EXPECT_EQ(built->find("\r\nBcc:"), std::string::npos) << *built;
    // Walks the message line by line, stepping over each CR LF. 998 is the longest line Internet
    // mail allows, not counting the CR LF.
    for (size_t at = 0, end; at < built->size(); at = end + 2) {
      end = built->find("\r\n", at);
      // This must stop the test: npos + 2 would wrap round to 1 and the walk would start again
      // near the front.
      ASSERT_NE(end, std::string::npos) << "a line not ended by CR LF in\n" << *built;
      EXPECT_LE(end - at, 998u) << subject;
    }
    for (size_t cr = built->find('\r'); cr != std::string::npos; cr = built->find('\r', cr + 1)) {
      ASSERT_EQ(built->compare(cr, 2, "\r\n"), 0) << "a CR outside a line end in\n" << *built;
    }
    // The line end the message closes with comes back with the text.
    EXPECT_EQ(mail_parse_message(1, false, 0, *built).body, "Body\nwith a lone CR\nend\n") << *built;
  }
}

// Zero means the default, as does no value for the days, and larger requests are cut to a maximum,
// not refused: 1000 days become 365, and 500 messages become 200 when listing and 50 when reading.
TEST(MailListing, LimitsDatesAndUidChoice) {
  EXPECT_EQ(mail_since_days(std::nullopt), 30u);
  EXPECT_EQ(mail_since_days(0), 30u);
  EXPECT_EQ(mail_since_days(1000), 365u);
  EXPECT_EQ(mail_list_limit(0), 60u);
  EXPECT_EQ(mail_list_limit(500), 200u);
  EXPECT_EQ(mail_read_limit(0), 20u);
  EXPECT_EQ(mail_read_limit(500), 50u);
  // 2026-03-05 plus 30 days is 2026-04-04.
  EXPECT_EQ(mail_imap_date_text(mail_search_date(1775260800000LL, 30)), "05-Mar-2026");
  // A time before 1970 is held at the first day and does not give 31 December 1969.
  EXPECT_EQ(mail_imap_date_text(mail_search_date(-5, 0)), "01-Jan-1970");
  std::vector<uint32_t> uids;
  // The list runs from high to low, yet the pick comes back in ascending order. The 60 highest of
  // 250 are 191 to 250, the newest ones, since a mailbox hands out rising uids.
  for (uint32_t u = 250; u >= 1; --u) uids.push_back(u);
  auto picked = mail_pick_uids(uids, 60);
  ASSERT_EQ(picked.size(), 60u);
  EXPECT_EQ(picked.front(), 191u);
  EXPECT_EQ(picked.back(), 250u);
}

// Each text holds the class, the kind and the sentence for the user, so a message sorted into
// another class fails the comparison. A bracketed IMAP code counts in capitals or not: the
// unavailable case mentions authentication but is an outage. ALERT names no cause, so there the
// words decide, and too many login failures means slowing down, not a wrong password. In SMTP, 454
// is likewise an outage although its text speaks of authentication, while 535 is a refused
// sign-in.
TEST(MailErrors, ClassesAndKinds) {
  struct Case {
    AppError e;
    std::string text;
  } cases[] = {
      {mail_imap_error_class(ImapFailure::BadOrNo, "NO [AUTHENTICATIONFAILED] Authentication failed."),
       "mail-auth: bad-credentials: the mailbox refused the sign-in. Check the username and password (Gmail and "
       "Yahoo need an app password, not your normal one)"},
      {mail_imap_error_class(ImapFailure::BadOrNo, "NO [LIMIT] Too many simultaneous connections, login refused"),
       "mail-throttled: throttled: the mail provider is asking us to slow down. Checking less often for a while"},
      {mail_imap_error_class(ImapFailure::BadOrNo, "NO Mailbox is locked"),
       "mail: protocol: the mail server refused that request"},
      // A response code decides before the words of the text.
      {mail_imap_error_class(ImapFailure::BadOrNo, "NO [unavailable] Temporary authentication failure."),
       "mail-unreachable: timeout: the mail server says it is briefly unavailable. Checking again in a while"},
      {mail_imap_error_class(ImapFailure::BadOrNo, "BYE [INUSE] Mailbox in use, try again later"),
       "mail-unreachable: timeout: the mail server says it is briefly unavailable. Checking again in a while"},
      {mail_imap_error_class(ImapFailure::BadOrNo, "NO [CONTACTADMIN] Login disabled for this account"),
       "mail: protocol: the mail server refused that request"},
      {mail_imap_error_class(ImapFailure::BadOrNo, "NO [EXPIRED] The account has expired"),
       "mail-auth: bad-credentials: the mailbox refused the sign-in. Check the username and password (Gmail and "
       "Yahoo need an app password, not your normal one)"},
      {mail_imap_error_class(ImapFailure::BadOrNo, "NO [ALERT] Too many login failures"),
       "mail-throttled: throttled: the mail provider is asking us to slow down. Checking less often for a while"},
      {mail_imap_error_class(ImapFailure::IoTimeout), "mail-unreachable: timeout: the mail server stopped answering"},
      {mail_smtp_error_class(SmtpFailure::NegativeReply, "535 5.7.8 Authentication credentials invalid"),
       "mail-auth: bad-credentials: the outgoing-mail server refused the sign-in. Check the username and password"},
      {mail_smtp_error_class(SmtpFailure::NegativeReply, "421 4.4.2 sending rate exceeded"),
       "mail-throttled: throttled: the mail provider is limiting how much can be sent right now. Nothing was sent"},
      {mail_smtp_error_class(SmtpFailure::NegativeReply, "454 4.7.0 Temporary authentication failure"),
       "mail-unreachable: timeout: the outgoing-mail server says it is briefly unavailable. Nothing was sent; try "
       "again in a while"},
      {mail_smtp_error_class(SmtpFailure::NegativeReply, "452 4.5.3 Too many recipients"),
       "mail-throttled: throttled: the mail provider is limiting how much can be sent right now. Nothing was sent"},
      {mail_smtp_error_class(SmtpFailure::NegativeReply, "550 5.1.1 unknown recipient"),
       "mail: protocol: the outgoing-mail server refused the message. Nothing was sent"},
      {mail_smtp_error_class(SmtpFailure::Other),
       "mail-unreachable: bad-host: the outgoing-mail server could not be reached. Check the server address and port"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_error_text(c.e), c.text);
}
