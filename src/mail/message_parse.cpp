/*
 * Turns raw message bytes into the records the interface shows, and turns those records into JSON.
 * Header text is read twice over: decoded for plain fields, raw for addresses, which then pass
 * through comment removal and the address parser. A whole message is first cut down to its header
 * block for the summary, then parsed in full; one walk over its parts picks the body text, and a
 * second gathers the attachments. Pointers to parts are borrowed from the parsed message, so they
 * must not outlive it. Unreadable text ends in a body kind and a refusal sentence, not in an
 * exception.
 */
#include "mail/message_parse.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "common/plain_text.h"
#include "common/utf8.h"
#include "mail/mail_error.h"

namespace korvane {

namespace {

// Counts containers as well as leaves, so a multipart with 199 children is still read in full and
// one with 200 is cut.
constexpr size_t kMaxParts = 200;
constexpr size_t kMaxAttachments = 50;
// Characters kept of each HTML tag, enough to tell its name; the rest of a long tag is still
// consumed.
constexpr size_t kTagKeep = 64;

template <class T>
struct GUnref {
  // Gives back one reference, so this may only wrap objects the code owns. Parts, headers and byte
  // arrays handed out by library getters are borrowed and must stay bare pointers, or they would
  // be released twice.
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

std::string refusal_text(std::string_view message) { return app_error_text(mail_error(MailClass::Decode, message)); }

const char* kUnparseable =
    "this message could not be parsed as mail (its MIME structure is malformed). The envelope is shown and the text "
    "is not guessed";
const char* kUndecodable =
    "this message's text could not be decoded (an unknown character set or a broken transfer encoding). It is shown "
    "as unreadable rather than as guessed text";
// The 200 is written out by hand and has to follow kMaxParts.
const char* kTooDeep =
    "this message has more parts than can be read (over 200, or nested that deep), and its text was not among the "
    "parts read. The envelope is shown and the text is not guessed";
const char* kOversize =
    "this message is larger than the reading budget, so its body was not fetched. Open it in your mail app";

// The caller owns the returned message and must release it; null means the parser gave up. The
// memory stream copies the bytes, and the message keeps its own references to what it needs, so
// parser and stream can go as soon as this returns.
GMimeMessage* parse_message(std::string_view bytes) {
  mail_gmime_init();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return g_mime_parser_construct_message(parser.get(), nullptr);
}

// The decoded value, repaired to valid UTF-8. A missing object, a missing header and an empty
// header all give an empty string, so callers can chain this without checks but cannot tell the
// three apart.
std::string header(GMimeObject* obj, const char* name) {
  if (!obj) return {};
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  if (!list) return {};
  GMimeHeader* h = g_mime_header_list_get_header(list, name);
  if (!h) return {};
  const char* v = g_mime_header_get_value(h);
  return v ? utf8_repair(v) : std::string();
}

// The header as it stands in the message, unfolded and not decoded: where an
// address sits is read from this, since an encoded word can only ever be
// (part of) a display name and must not be able to look like an address.
std::string raw_header(GMimeObject* obj, const char* name) {
  if (!obj) return {};
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  GMimeHeader* h = list ? g_mime_header_list_get_header(list, name) : nullptr;
  const char* v = h ? g_mime_header_get_raw_value(h) : nullptr;
  if (!v) return {};
  std::string out;
  for (const char* c = v; *c; ++c) {
    if (*c != '\r' && *c != '\n') out += *c;
  }
  return out;  // bytes as received: the parsing below decodes and repairs what it keeps
}

// A part without a type counts as text/plain, which is the MIME default, so a bare old-style
// message still yields a body.
std::string lower_type(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (!ct) return "text/plain";
  gchar* t = g_mime_content_type_get_mime_type(ct);
  std::string s = t ? ascii_lower(t) : "text/plain";
  g_free(t);
  return s;
}

bool is_attachment_disposition(GMimeObject* obj) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(obj);
  return d && g_mime_content_disposition_is_attachment(d);
}

// Direct children only, as borrowed pointers. Anything that is not a multipart has none here, an
// attached message included, so its inner text is not taken for the text of the outer mail.
std::vector<GMimeObject*> sub_parts(GMimeObject* obj) {
  std::vector<GMimeObject*> out;
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) out.push_back(g_mime_multipart_get_part(mp, i));
  }
  return out;
}

// Visits parts last-added-first, at most 200; visit returns false to stop.
// True when parts were left unvisited because the limit was reached.
template <class F>
bool walk(GMimeObject* root, F&& visit) {
  // An explicit stack rather than recursion, so deeply nested mail cannot exhaust the call stack.
  // For a root holding A then B the order is root, B, A.
  std::vector<GMimeObject*> stack{root};
  size_t taken = 0;
  while (!stack.empty() && taken < kMaxParts) {
    GMimeObject* p = stack.back();
    stack.pop_back();
    ++taken;
    if (!visit(p)) return false;
    for (GMimeObject* s : sub_parts(p)) stack.push_back(s);
  }
  // Tested on what is left, not on the count: a message of exactly 200 parts empties the stack and
  // is not reported as cut.
  return !stack.empty();
}

// Whether base64 text is whole: only its alphabet, groups of four, and
// padding only at the very end. The decoder skips what does not belong and
// stops at the first padding or a cut group, handing back repaired or
// shortened text as if it were the message.
bool base64_intact(std::string_view s) {
  // "SGk=" has four characters and one pad and passes; "SGk" fails on the count, "SG=k" on the
  // letter after the pad, "====" on the number of pads. Blanks and line ends are not counted, and
  // empty text is whole.
  size_t count = 0, pads = 0;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pads;
    } else if (pads > 0 || !(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) {
      return false;
    }
    ++count;
  }
  return pads <= 2 && count % 4 == 0;
}

// Only base64 is checked; other encodings pass as intact. The check needs the undecoded stream
// behind the wrapper, because writing the wrapper itself would already run the lenient decoder.
bool transfer_encoding_intact(GMimeDataWrapper* content) {
  if (g_mime_data_wrapper_get_encoding(content) != GMIME_CONTENT_ENCODING_BASE64) return true;
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  if (!raw) return true;
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_stream_reset(raw);
  if (g_mime_stream_write_to_stream(raw, mem.get()) < 0) return false;
  // Rewound again because the real decoding reads this same stream afterwards and would otherwise
  // start at its end.
  g_mime_stream_reset(raw);
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  return base64_intact(std::string_view(reinterpret_cast<const char*>(arr->data), arr->len));
}

// Transfer decoding, then the character set; nothing when either fails.
std::optional<std::string> decode_text(GMimeObject* obj) {
  if (GMIME_IS_MULTIPART(obj)) {
    // A multipart whose parts never begin (no boundary, or one that never
    // appears) holds all its text before the first part.
    const char* pre = g_mime_multipart_get_prologue(GMIME_MULTIPART(obj));
    std::string raw = pre ? pre : "";
    // The text before the first part carries no character set of its own, so it is accepted as
    // UTF-8 or not at all.
    if (!utf8_valid(raw)) return std::nullopt;
    return raw;
  }
  if (!GMIME_IS_PART(obj)) return std::nullopt;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj));
  // A part without content is an empty text, not a failure; the message then shows an empty body
  // instead of a refusal.
  if (!content) return std::string();
  if (!transfer_encoding_intact(content)) return std::nullopt;
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(content, mem.get()) < 0) return std::nullopt;
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  std::string raw(reinterpret_cast<const char*>(arr->data), arr->len);
  const char* cs = g_mime_object_get_content_type_parameter(obj, "charset");
  std::string charset = cs ? ascii_lower(cs) : "";
  // ASCII is a subset of UTF-8, so these share one check and need no conversion. A stray byte,
  // such as a lone 0xE9 under "us-ascii", leads to refusal instead of repair, since repair would
  // alter the text unseen.
  if (charset.empty() || charset == "us-ascii" || charset == "utf-8" || charset == "utf8") {
    if (!utf8_valid(raw)) return std::nullopt;
    return raw;
  }
  const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const char* iconv_name = g_mime_charset_iconv_name(charset.c_str());
  gsize written = 0;
  GError* err = nullptr;
  // Strict conversion: a byte sequence invalid in the declared set makes this return null instead
  // of a substitute character. In ISO-8859-1 the byte 0xE9 becomes the two bytes C3 A9.
  gchar* conv = g_convert(raw.data(), static_cast<gssize>(raw.size()), "UTF-8", iconv_name ? iconv_name : charset.c_str(),
                          nullptr, &written, &err);
  if (!conv) {
    // A character set nobody knows, over text that is plain ASCII: read as
    // the ASCII it is. Any other byte would be a guess. Whether the set is
    // known is asked of the converter itself: GLib reports the first
    // converter it cannot open in a process as failing rather than as not
    // supported (its first look at its alias table overwrites errno).
    if (err) g_error_free(err);
    bool unknown = false;
    if (ascii) {
      GIConv cd = g_iconv_open("UTF-8", iconv_name ? iconv_name : charset.c_str());
      unknown = cd == reinterpret_cast<GIConv>(-1);
      if (!unknown) g_iconv_close(cd);
    }
    if (unknown) return raw;
    return std::nullopt;
  }
  // Built from the written length, since the converted text may itself hold a zero byte.
  std::string out(conv, written);
  g_free(conv);
  return out;
}

// Size by writing the part to a stream that only counts. This is the part as it travels, with its
// headers and transfer encoding, so a base64 attachment reports about a third more than the file
// it holds. A failed write gives 0, and sizes beyond 32 bits stay at the maximum.
uint32_t part_bytes(GMimeObject* obj) {
  GPtr<GMimeStream> null(g_mime_stream_null_new());
  gint64 n = g_mime_object_write_to_stream(obj, nullptr, null.get());
  if (n < 0) return 0;
  return n > 0xffffffffLL ? 0xffffffffu : static_cast<uint32_t>(n);
}

// A null object is allowed: each header then reads as empty and the record keeps just uid, seen
// and size as passed in. Most texts are clipped here, so an overlong header cannot swell the
// record.
MailMeta meta_from(GMimeObject* obj, uint32_t uid, bool seen, uint32_t size) {
  MailMeta m;
  m.uid = uid;
  m.seen = seen;
  m.size_bytes = size;
  // One sender, or none: a From of several mailboxes (or none) names them
  // all in place of a display name and is no one's mail.
  std::string from = raw_header(obj, "From");
  auto senders = mail_parse_mailboxes(from);
  if (senders.size() == 1) {
    m.from_address = mail_clip_text(senders[0].address, 254);
    m.from_display = mail_clip_text(senders[0].display, 200);
  } else if (!senders.empty()) {
    std::string all;
    for (auto& s : senders) all += (all.empty() ? "" : ", ") + s.address;
    m.from_display = mail_clip_text(all, 200);
  } else if (gchar* said = g_mime_utils_header_decode_text(nullptr, from.c_str())) {
    // No mailbox at all: what the header says, as text only.
    m.from_display = mail_clip_text(trim_unicode_space(utf8_repair(said)), 200);
    g_free(said);
  }
  // The library files the message's own Content-Type under its top part.
  std::string ct = header(obj, "Content-Type");
  if (ct.empty() && obj && GMIME_IS_MESSAGE(obj)) ct = header(g_mime_message_get_mime_part(GMIME_MESSAGE(obj)), "Content-Type");
  ct = ascii_lower(ct);
  // An estimate from the top-level type alone, because a summary has only headers to go by. It can
  // be true while the attachment list of the full message turns out empty.
  m.has_attachments = ct.starts_with("multipart/mixed") || ct.starts_with("multipart/related");
  std::string date = header(obj, "Date");
  if (!date.empty()) {
    if (GDateTime* dt = g_mime_utils_header_decode_date(date.c_str())) {
      // Unix seconds to milliseconds. A missing or unreadable date leaves the field at 0.
      m.date_ms = g_date_time_to_unix(dt) * 1000;
      g_date_time_unref(dt);
    }
  }
  m.message_id = mail_clip_text(trim_unicode_space(header(obj, "Message-ID")), 512);
  m.in_reply_to = mail_clip_text(trim_unicode_space(header(obj, "In-Reply-To")), 512);
  m.to_addresses = mail_parse_address_list(raw_header(obj, "To"));
  m.cc_addresses = mail_parse_address_list(raw_header(obj, "Cc"));
  m.subject = mail_clip_text(header(obj, "Subject"), 500);
  // Split at white space, then stripped of commas at both ends, since some senders write the
  // identifiers as a comma list: "<a@x>, <b@x>" gives two entries. A piece must be in angle
  // brackets with something between them, so "<>" and loose words are dropped.
  std::string refs = header(obj, "References");
  size_t i = 0;
  while (i < refs.size()) {
    while (i < refs.size() && is_unicode_space(static_cast<unsigned char>(refs[i]))) ++i;
    size_t j = i;
    while (j < refs.size() && !is_unicode_space(static_cast<unsigned char>(refs[j]))) ++j;
    std::string piece = refs.substr(i, j - i);
    size_t a = piece.find_first_not_of(','), b = piece.find_last_not_of(',');
    piece = a == std::string::npos ? "" : piece.substr(a, b - a + 1);
    if (piece.size() >= 3 && piece.front() == '<' && piece.back() == '>') m.references.push_back(piece);
    i = j;
  }
  m.list_unsubscribe = mail_clip_text(header(obj, "List-Unsubscribe"), 1000);
  m.list_id = mail_clip_text(header(obj, "List-Id"), 300);
  m.precedence = mail_clip_text(header(obj, "Precedence"), 100);
  m.auto_submitted = mail_clip_text(header(obj, "Auto-Submitted"), 100);
  return m;
}

}  // namespace

// The flag makes this callable from several threads at once: later callers wait until the first
// has finished initialising.
void mail_gmime_init() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

void to_json(Json& j, const MailMeta& m) {
  j = Json{{"uid", m.uid},
           {"message_id", m.message_id},
           {"from_address", m.from_address},
           {"from_display", m.from_display},
           {"to_addresses", m.to_addresses},
           {"cc_addresses", m.cc_addresses},
           {"subject", m.subject},
           {"date_ms", m.date_ms},
           {"seen", m.seen},
           {"has_attachments", m.has_attachments},
           {"in_reply_to", m.in_reply_to},
           {"references", m.references},
           {"list_unsubscribe", m.list_unsubscribe},
           {"list_id", m.list_id},
           {"precedence", m.precedence},
           {"auto_submitted", m.auto_submitted},
           {"size_bytes", m.size_bytes}};
}

void to_json(Json& j, const MailAttachment& a) { j = Json{{"name", a.name}, {"mime", a.mime}, {"bytes", a.bytes}}; }

// Relies on the two conversions above for the nested meta and attachments.
void to_json(Json& j, const MailMessage& m) {
  j = Json{{"meta", m.meta}, {"body", m.body}, {"body_kind", m.body_kind}, {"refusal", m.refusal}, {"attachments", m.attachments}};
}

// The limit counts characters, not bytes, so a multi-byte character is never split. With limit 3,
// "abc" stays as it is and "abcd" becomes "abc" plus an ellipsis, so the result can be one
// character longer than the limit. Dropped control characters do not use up the limit.
std::string mail_clip_text(std::string_view text, size_t limit) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = utf8_next(text, i);
    if (kept == limit) {
      out += "\u2026";
      break;
    }
    // Dropping CR turns CR LF into a single LF; tabs and line feeds are the control characters
    // below 0x20 that survive.
    if (c == '\r') continue;
    if (c != '\t' && c != '\n' && (c < 0x20 || c == 0x7f)) continue;
    utf8_append(out, c);
    ++kept;
  }
  return out;
}

namespace {

// The header without its comments: a comment is never a name or an address,
// yet the parser would take one standing after a bare address as the name.
// Quoted strings and backslash escapes are kept as they are; nested comments
// end with their outermost parenthesis.
std::string without_comments(std::string_view v) {
  std::string out;
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // Handled before everything else, so an escaped quote does not toggle the quoted state and an
    // escaped parenthesis neither opens nor closes a comment.
    if (c == '\\' && i + 1 < v.size()) {
      if (depth == 0) out.append(v.substr(i, 2));
      ++i;
    } else if (depth > 0) {
      if (c == '(') ++depth;
      // The blank keeps neighbours apart: "Ann(x)Lee" becomes "Ann Lee", not "AnnLee". In "(a (b)
      // c)" the depth runs 1, 2, 1, 0, so only the last parenthesis gets here.
      if (c == ')' && --depth == 0) out += ' ';
    } else if (c == '"') {
      quoted = !quoted;
      out += c;
    } else if (c == '(' && !quoted) {
      depth = 1;
    } else {
      out += c;
    }
  }
  return out;
}

// Recurses into groups so their members land in the same flat list, in header order. A null list
// counts as empty, and a mailbox with an empty address is skipped, so each collected entry has an
// address.
void collect_mailboxes(InternetAddressList* list, std::vector<MailMailbox>& out) {
  int n = list ? internet_address_list_length(list) : 0;
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      collect_mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      const char* name = internet_address_get_name(a);
      std::string lower = mail_trim_lower(utf8_repair(addr ? addr : ""));
      if (lower.empty()) continue;
      out.push_back({std::move(lower), std::string(trim_unicode_space(utf8_repair(name ? name : "")))});
    }
  }
}

}  // namespace

// Expects the raw header value. Decoding it beforehand would let an encoded display name bring in
// commas or angle brackets that then parse as further addresses.
std::vector<MailMailbox> mail_parse_mailboxes(std::string_view value) {
  mail_gmime_init();
  std::string text = without_comments(value);
  std::vector<MailMailbox> out;
  if (InternetAddressList* list = internet_address_list_parse(nullptr, text.c_str())) {
    collect_mailboxes(list, out);
    g_object_unref(list);
  }
  return out;
}

// A group with a single member counts as one mailbox, since groups are already opened when the
// entries are counted.
std::pair<std::string, std::string> mail_parse_from(std::string_view value) {
  auto boxes = mail_parse_mailboxes(value);
  if (boxes.size() != 1) return {};
  return {std::move(boxes[0].address), std::move(boxes[0].display)};
}

std::vector<std::string> mail_parse_address_list(std::string_view value) {
  std::vector<std::string> out;
  for (auto& b : mail_parse_mailboxes(value)) out.push_back(std::move(b.address));
  return out;
}

// Two passes in a fixed order: tags go first, entities are decoded second. Were it the other way
// round, "&lt;b&gt;" would turn into a tag and vanish instead of showing as "<b>". "<p>Hi &amp;
// bye</p>" becomes a line feed, "Hi & bye" and another line feed.
std::string mail_html_to_text(std::string_view html) {
  std::string pass1;
  // Name of the element whose content is being dropped (head, style or script); empty while text
  // is kept.
  std::string skipping;
  for (size_t i = 0; i < html.size();) {
    if (html[i] != '<') {
      size_t start = i;
      char32_t c = utf8_next(html, i);
      (void)c;
      if (skipping.empty()) pass1.append(html.substr(start, i - start));
      continue;
    }
    ++i;
    std::string kept;
    while (i < html.size() && html[i] != '>') {
      size_t start = i;
      utf8_next(html, i);
      if (kept.size() < kTagKeep) {
        std::string ch(html.substr(start, i - start));
        // Only ASCII letters are lowered, which is all that tag names need for the comparisons
        // below.
        if (ch.size() == 1 && ch[0] >= 'A' && ch[0] <= 'Z') ch[0] = static_cast<char>(ch[0] - 'A' + 'a');
        kept += ch;
      }
    }
    if (i < html.size()) ++i;  // the ">"
    bool closing = !kept.empty() && kept[0] == '/';
    size_t p = kept.find_first_not_of('/');
    std::string name;
    // Reads letters and digits after the leading slashes, so "br/", "/p" and "h1 class=x" give
    // "br", "p" and "h1". A tag such as "<!-- x -->" gives an empty name and just disappears.
    for (size_t k = p == std::string::npos ? kept.size() : p; k < kept.size(); ++k) {
      char c = kept[k];
      if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) break;
      name += c;
    }
    if (!skipping.empty()) {
      // Only the matching closing tag ends the skipping: a style element inside head changes
      // nothing until head itself closes.
      if (closing && name == skipping) skipping.clear();
      continue;
    }
    // Opening and closing tags both count, so "<div>a</div>" puts a line feed on each side of the
    // text.
    static const char* kBreak[] = {"p",  "div", "br", "tr", "li", "h1", "h2", "h3", "h4", "h5", "h6", "table", "blockquote"};
    if (std::find(std::begin(kBreak), std::end(kBreak), name) != std::end(kBreak)) pass1 += '\n';
    else if (name == "td" || name == "th") pass1 += '\t';
    else if ((name == "head" || name == "style" || name == "script") && !closing) skipping = name;
  }
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"},   {"&gt;", ">"},     {"&amp;", "&"}, {"&#39;", "'"},
      {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", " "}, {"&#160;", " "}};
  std::string out;
  size_t i = 0;
  // The window counts characters after "&"; entity names are ASCII, so a
  // window of bytes that ends early only matters for texts that are not entities.
  while (i < pass1.size()) {
    if (pass1[i] != '&') {
      out += pass1[i++];
      continue;
    }
    size_t semi = std::string::npos;
    size_t k = i + 1;
    for (int n = 0; n < 11 && k < pass1.size(); ++n) {
      if (pass1[k] == ';') {
        semi = k;
        break;
      }
      utf8_next(pass1, k);
    }
    if (semi == std::string::npos) {
      out += '&';
      ++i;
      continue;
    }
    std::string ent = pass1.substr(i, semi - i + 1);
    const char* rep = nullptr;
    // An entity outside the table is copied unchanged. Output is not scanned again, so "&amp;lt;"
    // ends as "&lt;" and is not decoded twice.
    for (auto& [e, r] : kEntities) {
      if (ent == e) rep = r;
    }
    out += rep ? rep : ent;
    i = semi + 1;
  }
  return out;
}

MailMeta mail_header_meta(uint32_t uid, bool seen, uint32_t size, std::string_view header_block) {
  size_t end = header_block.find("\r\n\r\n");
  size_t end_lf = header_block.find("\n\n");
  // Whichever blank line comes first ends the headers, in either line-end style. In "Subject: a",
  // LF, LF, "body" the LF pair sits at 10 and the cut falls at 12, so the parser sees no body at
  // all.
  size_t cut = std::min(end == std::string_view::npos ? header_block.size() : end + 4,
                        end_lf == std::string_view::npos ? header_block.size() : end_lf + 2);
  std::string block(header_block.substr(0, cut));
  // A block without its blank line gets one, so that the parser finds an end to the headers.
  if (block.find("\n\n") == std::string::npos && block.find("\r\n\r\n") == std::string::npos) block += "\r\n\r\n";
  GPtr<GMimeMessage> msg(parse_message(block));
  return meta_from(msg ? GMIME_OBJECT(msg.get()) : nullptr, uid, seen, size);
}

// The summary comes from the header block alone, the same way as for a header-only call, so it is
// filled in even when the structure below cannot be parsed.
MailMessage mail_parse_message(uint32_t uid, bool seen, uint32_t size, std::string_view message) {
  MailMessage out;
  out.meta = mail_header_meta(uid, seen, size, message);
  GPtr<GMimeMessage> msg(parse_message(message));
  GMimeObject* root = msg ? g_mime_message_get_mime_part(msg.get()) : nullptr;
  if (!root) {
    out.body_kind = "unparseable";
    out.refusal = refusal_text(kUnparseable);
    return out;
  }
  GMimeObject* plain = nullptr;
  GMimeObject* html = nullptr;
  GMimeObject* partless = nullptr;  // a multipart whose text never made it into a part
  bool cut = walk(root, [&](GMimeObject* p) {
    if (GMIME_IS_MULTIPART(p)) {
      const char* pre = g_mime_multipart_get_prologue(GMIME_MULTIPART(p));
      // Remembered only as a last resort: a multipart without a single part but with text before
      // where the parts should begin. It is used when no text part turns up.
      if (!partless && g_mime_multipart_get_count(GMIME_MULTIPART(p)) == 0 && pre && *pre) partless = p;
      return true;
    }
    // A text file sent as an attachment must not be shown as the message itself.
    if (is_attachment_disposition(p)) return true;
    std::string t = lower_type(p);
    // The first match in walk order wins, which among siblings is the last one.
    if (t == "text/plain" && !plain) plain = p;
    if (t == "text/html" && !html) html = p;
    return true;
  });
  if (!plain && !html) plain = partless;
  if (plain || html) {
    // Plain text is preferred over HTML, and the choice is final: if the plain part cannot be
    // decoded the message is refused, even with an HTML part beside it.
    auto text = decode_text(plain ? plain : html);
    if (!text) {
      out.body_kind = "undecodable";
      out.refusal = refusal_text(kUndecodable);
    } else if (plain) {
      out.body_kind = "text";
      out.body = mail_clip_text(*text, kMailBodyChars);
    } else {
      out.body_kind = "html-stripped";
      out.body = mail_clip_text(mail_html_to_text(*text), kMailBodyChars);
    }
  } else if (cut) {
    // Not "empty": the text may well lie beyond the parts read.
    out.body_kind = "unparseable";
    out.refusal = refusal_text(kTooDeep);
  } else {
    out.body_kind = "empty";
  }
  // The second walk also lists parts that merely carry a file name, inline images for instance. A
  // text part with a name but no attachment disposition can therefore be both the body and an
  // entry here. Returning false at the cap ends the walk early.
  walk(root, [&](GMimeObject* p) {
    if (out.attachments.size() >= kMaxAttachments) return false;
    const char* fn = g_mime_object_get_content_disposition_parameter(p, "filename");
    if (!fn) fn = g_mime_object_get_content_type_parameter(p, "name");
    std::string type = lower_type(p);
    bool attachment = is_attachment_disposition(p) || (fn && !type.starts_with("multipart/"));
    if (attachment) {
      out.attachments.push_back(
          MailAttachment{mail_clip_text(fn ? utf8_repair(fn) : "", 260), mail_clip_text(type, 120), part_bytes(p)});
    }
    return true;
  });
  return out;
}

// Body and attachments stay empty, as only the header summary is at hand.
MailMessage mail_oversize_placeholder(const MailMeta& meta) {
  MailMessage m;
  m.meta = meta;
  m.body_kind = "too-large";
  m.refusal = kOversize;
  return m;
}

}  // namespace korvane
