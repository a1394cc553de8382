/*
 * Signs in to an IMAP server and runs the search, fetch, append and capability requests through
 * libetpan, over the program's own MailTransport. mail_connect opens the connection, secures it
 * and logs in, and returns the ImapConn that the request functions take. A mailbox has to be
 * opened with imap_examine before searching or fetching by UID. Failed requests are turned into an
 * AppError by ImapConn::failure, which asks the transport before it looks at libetpan's code.
 * Results are copied out of libetpan's lists, which are freed before the function returns.
 */
#include "mail/imap_client.h"

#include <libetpan/libetpan.h>

#include <algorithm>
#include <cstring>

#include "common/plain_text.h"
#include "common/utf8.h"
#include "mail/mail_error.h"

namespace korvane {

namespace {

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }
bool all_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Timeout and Refused show the same words but carry different classes, so a server that is slow
// can still be told from one that said no.
AppError connect_failure(ConnectFailure f) {
  switch (f) {
    case ConnectFailure::LookupFailed:
      return mail_error(MailClass::BadHost,
                        "that mail server name could not be looked up. Check the server address, and check this "
                        "computer is online");
    case ConnectFailure::NoAddress: return mail_error(MailClass::BadHost, "that mail server name resolved to no address");
    case ConnectFailure::Timeout:
      return mail_error(MailClass::Timeout, "the mail server did not accept a connection. Check the server address and port");
    case ConnectFailure::Refused:
      return mail_error(MailClass::BadHost, "the mail server did not accept a connection. Check the server address and port");
    case ConnectFailure::NotBounded: break;
  }
  return mail_error(MailClass::BadHost, "the connection could not be time-bounded");
}

// Meant for a result other than Ok: whatever is not a timeout is reported as a dropped connection.
AppError plain_read_failure(LineRead r) {
  if (r == LineRead::Timeout) {
    return mail_error(MailClass::Timeout, "the mail server stopped answering while the secure connection was being set up");
  }
  return mail_error(MailClass::BadHost, "the connection to the mail server dropped while it was being set up");
}

// A bound in the operator's words: "3 MiB", "512 KiB", "100 bytes".
std::string size_words(size_t n) {
  // A unit is used only when it divides evenly, so no bound is rounded: 3145728 gives "3 MiB",
  // 1572864 gives "1536 KiB" and 1500 stays "1500 bytes".
  if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

std::string upper_trimmed(std::string s) {
  s = std::string(trim_unicode_space(s));
  // The cast to unsigned char matters, because toupper is undefined for the negative values a
  // plain char can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The hand-made STARTTLS on the plain connection; the greeting is consumed here.
Status starttls_by_hand(MailTransport& t) {
  std::string line;
  if (auto r = t.read_plain_line(line); r != LineRead::Ok) return fail(plain_read_failure(r));
  size_t lead = line.find_first_not_of(" \t");
  // Only an OK greeting goes on. "* PREAUTH" and "* BYE" end here too; IMAP allows STARTTLS only
  // before the session is authenticated.
  if (lead == std::string::npos || line.compare(lead, 4, "* OK") != 0) {
    return fail(mail_error(MailClass::Protocol,
                           "the incoming-mail server did not greet us as an IMAP server. Check the port"));
  }
  static constexpr char kCmd[] = "s1 STARTTLS\r\n";
  // The size leaves out the literal's closing NUL, which must not go out on the wire.
  if (!t.write_all(kCmd, sizeof kCmd - 1)) {
    return fail(mail_error(MailClass::BadHost, "the connection dropped before it could be secured"));
  }
  // Untagged lines may come before the tagged reply and are skipped, up to 20 of them. A 21st
  // leaves the loop with its "*" line still in hand and so fails the check below, which keeps a
  // talkative server from holding the loop forever.
  int passed = 0;
  for (;;) {
    if (auto r = t.read_plain_line(line); r != LineRead::Ok) return fail(plain_read_failure(r));
    std::string trimmed(trim_unicode_space(line));
    if (trimmed.empty() || trimmed[0] != '*' || passed >= 20) break;
    ++passed;
  }
  // Compared in upper case, so "s1 ok" in any mix of case is accepted. An empty line or a NO or
  // BAD reply ends up in the refusal.
  if (!upper_trimmed(line).starts_with("S1 OK")) {
    return fail(mail_error(MailClass::Tls,
                           "the incoming-mail server refused to start a secure connection. This appliance will not "
                           "sign in over a plain one"));
  }
  return {};
}

// Takes the transport as well, because the details of a rejected certificate are kept there and
// not in the failure code.
AppError tls_failure(TlsFailure f, const MailTransport& t) {
  switch (f) {
    case TlsFailure::Untrusted:
      return mail_untrusted_certificate(t.certificate_problem());
    case TlsFailure::BadName:
      return mail_error(MailClass::Tls, "that mail server name is not a valid name for a secure connection");
    case TlsFailure::Settings: return mail_error(MailClass::Tls, "the secure-connection settings could not be built");
    case TlsFailure::State:
      return mail_error(MailClass::Tls,
                        "the secure connection to the mail server could not be started. The server may not support "
                        "TLS on this port");
    // The handshake is the first exchange of the sign-in: its failure reads
    // as that exchange's input or output failing.
    case TlsFailure::HandshakeTimeout: return mail_imap_error_class(ImapFailure::IoTimeout);
    case TlsFailure::Handshake: break;
  }
  return mail_imap_error_class(ImapFailure::Io);
}

// For search keys that carry no argument of their own, such as UNSEEN: the type is set and the
// other positions are left null or 0. The key belongs to the caller until it is put into a larger
// one.
mailimap_search_key* key_of(int type) {
  return mailimap_search_key_new(type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
}

// libetpan frees the strings inside a search key together with the key, so it must be given a
// malloc copy and not a pointer into a std::string.
char* dup(const std::string& s) { return strdup(s.c_str()); }

// The answer as the server wrote it, without its tag: the status, the
// response code in brackets when there is one, and the text. The client
// keeps only the text, so the code would be lost with it.
std::string tagged_answer(const std::string& line, const char* text) {
  // "a3 NO [AUTHENTICATIONFAILED] Invalid credentials" becomes "NO [AUTHENTICATIONFAILED] Invalid
  // credentials". When nothing follows the tag, the answer is rebuilt from the text libetpan kept,
  // and a null text adds nothing.
  size_t sp = line.find(' ');
  std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
  size_t lead = rest.find_first_not_of(' ');
  rest = lead == std::string::npos ? "" : rest.substr(lead);
  if (!rest.empty()) return rest;
  return std::string("NO ") + (text ? text : "");
}

}  // namespace

// The destructor's body runs before the members are destroyed, so the transport is still there
// while libetpan closes its session.
ImapConn::~ImapConn() {
  if (imap_) mailimap_free(imap_);
}

// Call it right after the failed request, since it reads what the transport and the session
// remember of the last answer. The checks go from the most specific cause to the most general, and
// the first match decides the message.
AppError ImapConn::failure(int code) const {
  // The transport's own bounds come first: libetpan only saw the stream fail.
  switch (t_->refusal()) {
    case AnswerRefusal::Literal:
      return mail_error(MailClass::Refused,
                        "the mail server offered one message of " + std::to_string(t_->refused_literal_bytes()) +
                            " bytes, more than the " + size_words(t_->literal_max()) +
                            " this appliance reads of a message, so none of it was read or kept. Open it in "
                            "your mail app");
    case AnswerRefusal::TooLarge:
      return mail_error(MailClass::Refused,
                        "the mail server's answer to one request grew past " + size_words(t_->answer_max()) +
                            ", more than any request of this appliance needs, so none of it was kept");
    case AnswerRefusal::None: break;
  }
  // An answer that keeps trickling in but exceeds its total time gets its own message, with the
  // bound in whole seconds; the plain input timeout is tested after it.
  if (t_->over_time()) {
    return mail_error(MailClass::Timeout,
                      "the mail server kept one answer going for over " +
                          std::to_string(t_->answer_time_ms() / 1000) +
                          " seconds without finishing it, so the connection was closed");
  }
  if (t_->timed_out()) return mail_imap_error_class(ImapFailure::IoTimeout);
  if (code == MAILIMAP_ERROR_STREAM || code == MAILIMAP_ERROR_PARSE) {
    // A server that hangs up can show as a stream error or, when it stops in the middle of an
    // answer, as a parse error. Both are therefore checked for a closed connection first.
    if (t_->peer_closed()) return mail_imap_error_class(ImapFailure::Closed);
    return mail_imap_error_class(code == MAILIMAP_ERROR_STREAM ? ImapFailure::Io : ImapFailure::Parse);
  }
  // These cases have no server answer to quote. The null tests also guard the line below, which
  // reads the session's response text.
  if (code == MAILIMAP_ERROR_MEMORY || code == MAILIMAP_ERROR_BAD_STATE || !imap_ || !imap_->imap_response) {
    return mail_imap_error_class(ImapFailure::Other);
  }
  return mail_imap_error_class(ImapFailure::BadOrNo, tagged_answer(t_->last_line(), imap_->imap_response));
}

// Each step relies on the one before: connect, STARTTLS when the account asks for it, the TLS
// handshake, the libetpan session, then the login. No step that fails falls back to a weaker one,
// and the password is sent only after TLS is up.
Result<std::unique_ptr<ImapConn>> mail_connect(const MailAccount& a, const std::string& password,
                                               const MailNetOptions& opt) {
  // The cast relies on the port range read_record enforces; 70000 would otherwise wrap round to
  // 4464.
  auto t = MailTransport::connect(a.imap_host, static_cast<uint16_t>(a.imap_port), opt);
  if (!t) return fail(connect_failure(t.error()));
  MailTransport& tr = **t;
  // An exact comparison is enough because check_security has already normalised the value. Any
  // other value goes straight to TLS, not to a plain session.
  bool starttls = a.imap_security == "starttls";
  if (starttls) {
    if (auto s = starttls_by_hand(tr); !s) return fail(s.error());
  }
  if (auto s = tr.start_tls(a.imap_host, opt); !s) return fail(tls_failure(s.error(), tr));
  // A line break would end the command line early and turn the rest of the name or password into a
  // command of its own, so such a login is not attempted.
  if (has_line_break(a.username) || has_line_break(password)) {
    return fail(mail_imap_error_class(ImapFailure::Unexpressible));
  }
  mailimap* imap = mailimap_new(0, nullptr);
  if (!imap) return fail(mail_imap_error_class(ImapFailure::Other));
  tr.watch_literals();
  // From here the connection owns both the transport and the session, so every early return below
  // frees them. tr and imap stay usable, since only the owning pointer moves and not the objects.
  auto conn = std::make_unique<ImapConn>(std::move(*t), imap);
  mailstream* stream = tr.new_stream();
  if (!stream) return fail(mail_imap_error_class(ImapFailure::Other));
  if (starttls) {
    // The greeting was read before STARTTLS; the server sends no other.
    imap->imap_stream = stream;
    // Does by hand what mailimap_connect would have done after reading the greeting. libetpan
    // refuses a login in any other state.
    imap->imap_state = MAILIMAP_STATE_NON_AUTHENTICATED;
    if (!imap->imap_connection_info) imap->imap_connection_info = mailimap_connection_info_new();
  } else {
    int r = mailimap_connect(imap, stream);
    // libetpan reports the kind of greeting through its return code, so these two further codes
    // are successes as well and not failures.
    if (r != MAILIMAP_NO_ERROR && r != MAILIMAP_NO_ERROR_NON_AUTHENTICATED && r != MAILIMAP_NO_ERROR_AUTHENTICATED) {
      return fail(conn->failure(r));
    }
  }
  int r;
  // One byte of 0x80 or above in either text, as in a password with an umlaut, is enough to choose
  // the other branch.
  if (all_ascii(a.username) && all_ascii(password)) {
    r = mailimap_login(imap, a.username.c_str(), password.c_str());
  } else {
    // A quoted string is 7-bit: other text signs in with SASL PLAIN (UTF-8 in base64).
    r = mailimap_authenticate(imap, "PLAIN", a.imap_host.c_str(), nullptr, nullptr, a.username.c_str(),
                              a.username.c_str(), password.c_str(), nullptr);
  }
  if (r != MAILIMAP_NO_ERROR) return fail(conn->failure(r));
  return conn;
}

// The result follows the order and spelling of the table below, not the server's: "IMAP4REV1"
// comes back as "IMAP4rev1". Unknown names are dropped, and a name advertised twice appears once.
std::vector<std::string> imap_known_capabilities(const std::vector<std::string>& advertised) {
  static const char* kKnown[] = {"IMAP4rev1", "IDLE",       "UIDPLUS",    "MOVE",
                                 "LOGINDISABLED", "AUTH=PLAIN", "AUTH=LOGIN", "AUTH=XOAUTH2"};
  std::vector<std::string> out;
  for (const char* k : kKnown) {
    std::string name = k;
    bool found = std::any_of(advertised.begin(), advertised.end(), [&](const std::string& adv) {
      if (name == "IMAP4rev1") return ascii_lower(adv) == "imap4rev1";
      if (name.starts_with("AUTH=")) {
        // The prefix matches in any case but the mechanism must match exactly, so "auth=PLAIN"
        // counts and "AUTH=plain" does not. The size test comes first because substr(5) throws on
        // a shorter string.
        return adv.size() == name.size() && ascii_lower(adv.substr(0, 5)) == "auth=" && adv.substr(5) == name.substr(5);
      }
      return adv == name;
    });
    if (found) out.push_back(name);
  }
  return out;
}

Result<std::vector<std::string>> imap_capability(ImapConn& c) {
  struct mailimap_capability_data* caps = nullptr;
  int r = mailimap_capability(c.imap(), &caps);
  if (r != MAILIMAP_NO_ERROR) return fail(c.failure(r));
  std::vector<std::string> adv;
  if (caps && caps->cap_list) {
    for (clistiter* it = clist_begin(caps->cap_list); it; it = clist_next(it)) {
      auto* cap = static_cast<struct mailimap_capability*>(clist_content(it));
      if (cap->cap_type == MAILIMAP_CAPABILITY_AUTH_TYPE && cap->cap_data.cap_auth_type) {
        // libetpan stores the mechanism without its prefix, which is put back so that
        // imap_known_capabilities can compare whole names.
        adv.push_back(std::string("AUTH=") + cap->cap_data.cap_auth_type);
      } else if (cap->cap_type == MAILIMAP_CAPABILITY_NAME && cap->cap_data.cap_name) {
        adv.push_back(cap->cap_data.cap_name);
      }
    }
  }
  if (caps) mailimap_capability_data_free(caps);
  return imap_known_capabilities(adv);
}

// EXAMINE opens the mailbox read-only, so nothing done while it is open changes flags on the
// server.
Status imap_examine(ImapConn& c, const std::string& mailbox) {
  int r = mailimap_examine(c.imap(), mailbox.c_str());
  if (r != MAILIMAP_NO_ERROR) return fail(c.failure(r));
  return {};
}

// Without an address it finds mail that is unread or recent enough; with one, mail from that
// sender since the date, and below_uid is then not used. UIDs come back in the order the server
// sent them, and no match gives an empty list.
Result<std::vector<uint32_t>> imap_uid_search(ImapConn& c, int day, int month, int year, const std::string& address,
                                              uint32_t below_uid) {
  mailimap_search_key* key;
  auto since = [&] { return mailimap_search_key_new_since(mailimap_date_new(day, month, year)); };
  if (address.empty()) {
    // The two are joined by OR, so an unread message is found however old it is.
    key = mailimap_search_key_new_or(key_of(MAILIMAP_SEARCH_KEY_UNSEEN), since());
    if (below_uid > 0) {
      mailimap_search_key* both = mailimap_search_key_new_multiple_empty();
      // Narrows the search to older messages for paging: with below_uid 500 the range is 1 to 499,
      // so the message already shown is not found again.
      mailimap_search_key_multiple_add(both, mailimap_search_key_new_uid(mailimap_set_new_interval(1, below_uid - 1)));
      mailimap_search_key_multiple_add(both, key);
      key = both;
    }
  } else {
    // Tested before any key is built, so this return has nothing to free.
    if (has_line_break(address)) return fail(mail_imap_error_class(ImapFailure::Unexpressible));
    key = mailimap_search_key_new_multiple_empty();
    mailimap_search_key_multiple_add(key, since());
    mailimap_search_key_multiple_add(key, mailimap_search_key_new_from(dup(address)));
  }
  clist* result = nullptr;
  int r = mailimap_uid_search(c.imap(), nullptr, key, &result);
  // Frees the whole tree, nested keys, dates and the copied address included. It comes before the
  // error check so that a failed search frees it too.
  mailimap_search_key_free(key);
  if (r != MAILIMAP_NO_ERROR) return fail(c.failure(r));
  std::vector<uint32_t> uids;
  if (result) {
    for (clistiter* it = clist_begin(result); it; it = clist_next(it)) uids.push_back(*static_cast<uint32_t*>(clist_content(it)));
    mailimap_search_result_free(result);
  }
  return uids;
}

// Returns what the server sent for the given UIDs, whole messages or only their headers. A UID
// that no longer exists may simply be absent, so match the results by uid and not by position.
Result<std::vector<FetchedMessage>> imap_uid_fetch(ImapConn& c, const std::vector<uint32_t>& uids, bool whole) {
  std::vector<FetchedMessage> out;
  // A UID FETCH needs at least one number in its set, so an empty list is answered without a
  // request.
  if (uids.empty()) return out;
  mailimap_set* set = mailimap_set_new_empty();
  for (uint32_t u : uids) mailimap_set_add_single(set, u);
  mailimap_fetch_type* ft = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_flags());
  mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_rfc822_size());
  mailimap_section* section = whole ? mailimap_section_new(nullptr) : mailimap_section_new_header();
  // The PEEK form leaves the message unread on the server; a plain body fetch would set its Seen
  // flag.
  mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_body_peek_section(section));
  clist* result = nullptr;
  int r = mailimap_uid_fetch(c.imap(), set, ft, &result);
  mailimap_fetch_type_free(ft);
  mailimap_set_free(set);
  if (r != MAILIMAP_NO_ERROR) return fail(c.failure(r));
  for (clistiter* it = result ? clist_begin(result) : nullptr; it; it = clist_next(it)) {
    auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
    FetchedMessage m;
    // A server may add FETCH answers nobody asked for, such as a flag change, and these can come
    // without a UID. They cannot be tied to a request, so they are dropped at the end of the loop.
    bool has_uid = false;
    for (clistiter* ai = clist_begin(att->att_list); ai; ai = clist_next(ai)) {
      auto* item = static_cast<mailimap_msg_att_item*>(clist_content(ai));
      if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC && item->att_data.att_dyn &&
          item->att_data.att_dyn->att_list) {
        for (clistiter* fi = clist_begin(item->att_data.att_dyn->att_list); fi; fi = clist_next(fi)) {
          auto* ff = static_cast<mailimap_flag_fetch*>(clist_content(fi));
          if (ff->fl_type == MAILIMAP_FLAG_FETCH_OTHER && ff->fl_flag && ff->fl_flag->fl_type == MAILIMAP_FLAG_SEEN) {
            m.seen = true;
          }
        }
      } else if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC && item->att_data.att_static) {
        auto* st = item->att_data.att_static;
        if (st->att_type == MAILIMAP_MSG_ATT_UID) {
          m.uid = st->att_data.att_uid;
          has_uid = true;
        } else if (st->att_type == MAILIMAP_MSG_ATT_RFC822_SIZE) {
          m.size = st->att_data.att_rfc822_size;
        } else if (st->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && st->att_data.att_body_section &&
                   st->att_data.att_body_section->sec_body_part) {
          // Built from pointer and length, so a NUL byte inside a message does not cut it short.
          m.section = std::string(st->att_data.att_body_section->sec_body_part,
                                  st->att_data.att_body_section->sec_length);
        }
      }
    }
    if (has_uid) out.push_back(std::move(m));
  }
  if (result) mailimap_fetch_list_free(result);
  return out;
}

// Writes a mailbox name in IMAP's modified UTF-7. Printable ASCII stays as it is, and other
// characters are collected as UTF-16 and written in base64 between "&" and "-": "Entwürfe" becomes
// "Entw&APw-rfe".
std::string imap_utf7_encode(const std::string& utf8) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::string out;
  std::u16string run;
  auto flush = [&] {
    if (run.empty()) return;
    out += '&';
    uint32_t bits = 0;
    int nbits = 0;
    for (char16_t u : run) {
      for (int shift : {8, 0}) {
        bits = (bits << 8) | ((u >> shift) & 0xff);
        nbits += 8;
        // At most 4 bits are left over from the previous byte, so 12 are waiting at most, and
        // older bits shifted out at the top are no longer needed.
        while (nbits >= 6) {
          nbits -= 6;
          out += kB64[(bits >> nbits) & 0x3f];
        }
      }
    }
    // Pads the last digit with zero bits. The 16 bits of "ü" (0x00FC) give "A" and "P" with 4 bits
    // left, which are filled up to 110000 and written as "w".
    if (nbits > 0) out += kB64[(bits << (6 - nbits)) & 0x3f];
    out += '-';
    run.clear();
  };
  for (size_t i = 0; i < utf8.size();) {
    char32_t c = utf8_next(utf8, i);
    if (c >= 0x20 && c <= 0x7e) {
      // Closes the pending run first, or the encoded characters would land after this one.
      flush();
      out += static_cast<char>(c);
      // "&" opens an encoded run, so a literal one is written as "&-": "A&B" becomes "A&-B".
      if (c == '&') out += '-';
    } else if (c >= 0x10000) {
      // Splits the character into a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D and
      // 0xDE00.
      c -= 0x10000;
      run += static_cast<char16_t>(0xd800 + (c >> 10));
      run += static_cast<char16_t>(0xdc00 + (c & 0x3ff));
    } else {
      run += static_cast<char16_t>(c);
    }
  }
  // A name that ends in an encoded character still has its run open here.
  flush();
  return out;
}

// Files a copy of a message already marked as read, so it does not turn up as new mail. No date is
// given, which leaves the server to use its own time. The flag list stays ours and is freed
// whether or not the append worked.
Status imap_append(ImapConn& c, const std::string& mailbox, const std::string& message) {
  mailimap_flag_list* flags = mailimap_flag_list_new_empty();
  mailimap_flag_list_add(flags, mailimap_flag_new_seen());
  std::string name = imap_utf7_encode(mailbox);
  int r = mailimap_append(c.imap(), name.c_str(), flags, nullptr, message.data(), message.size());
  mailimap_flag_list_free(flags);
  if (r != MAILIMAP_NO_ERROR) return fail(c.failure(r));
  return {};
}

// The result is ignored: the session is over either way, and ImapConn's destructor releases what
// is left.
void imap_logout(ImapConn& c) { mailimap_logout(c.imap()); }

}  // namespace korvane
