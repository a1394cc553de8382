// Every text a command takes is bounded by what it is for, through the real
// start-up and router: names and lines, identifiers (ids, hashes, references,
// aliases), and long texts (bodies, contents). The limits hold whatever the
// argument or field is called.
#include <gtest/gtest.h>

#include "common/json.h"
#include "kernel/text_limits.h"
#include "support/invoke.h"

using namespace korvane;
using namespace korvane::test;

namespace {

// Turns s into a JSON string literal. Used for body_json, whose value is itself JSON held in a
// text, so card() encodes it a second time.
std::string quoted(const std::string& s) { return json_dump(Json(s)); }

// One byte past the limit, the shortest text that must be refused. Every character is ASCII, so
// characters and bytes count the same.
std::string over(size_t limit) { return std::string(limit + 1, 'x'); }

// Arguments for db_save_card: a complete card with one field set to value. As the other fields are
// short and filled, a refusal can only be about that field.
std::string card(const std::string& field, const std::string& value) {
  Json c = {{"id", "card-1"},      {"kind", "info"},   {"title", "A card"}, {"source_kind", "manual"},
            {"source_ref", "ref"}, {"status", "open"}, {"hash", "h1"},      {"ts", 1}};
  // Replaces a field listed above or adds one that is not, as with body_json.
  c[field] = value;
  return json_dump(Json{{"card", c}});
}

// Arguments for mail_set_credentials, built like card(): a complete account with one text field
// replaced, next to a short password. The ports are numbers, so they are no fields to pass here.
std::string account(const std::string& field, const std::string& value) {
  Json a = {{"address", "op@example.test"}, {"username", "op"},       {"imap_host", "imap.example.test"},
            {"imap_port", 993},             {"imap_security", "tls"}, {"smtp_host", "smtp.example.test"},
            {"smtp_port", 465},             {"smtp_security", "tls"}, {"sent_mailbox", "Sent"}};
  a[field] = value;
  return json_dump(Json{{"account", a}, {"password", "pw"}});
}

// Spells out the refusal for a text of the given size. For example, 11 bytes against a limit of 10
// gives "a text of 11 bytes is longer than a name or a line of text may be (at most 10 bytes)"
// when what is "a name or a line of text".
std::string too_long(size_t bytes, const char* what, size_t limit) {
  return "a text of " + std::to_string(bytes) + " bytes is longer than " + what + " may be (at most " +
         std::to_string(limit) + " bytes)";
}

}  // namespace

// Rows come in pairs of sides: texts past their limit, which must be refused with the exact size
// and limit, and texts at or under it, which must be taken. Without the second group, a limit set
// too low would go unnoticed.
TEST(TextLimits, EveryTextArgumentIsBoundedByItsKindThroughTheRouter) {
  TempDataHome home;
  // 10 << 20 = 10485760 bytes, the size the refusals must quote.
  const std::string mib10(10 << 20, 'v');
  // These two are a single byte too long, so they catch a limit that is off by one, which the 10
  // MiB texts cannot.
  const std::string id_over = over(kIdentifierMaxBytes), line_over = over(kLineMaxBytes);
  const std::string id_refusal = too_long(mib10.size(), "an identifier", kIdentifierMaxBytes);
  struct Case {
    const char* name;
    std::string call;  // NAME JSON
    std::string want;  // the reply's start: "ok " when taken, else "err " and the refusal
  };
  // The calls run in this order in one batch. The customer c4 is saved by the row just before the
  // alias that is added to it, so keep those two in sequence. No row creates c1: the calls naming
  // it are refused for their text's length. The password row takes the account out of account()'s
  // result, with sent_mailbox set to the value it already has, so that only the password is too
  // long.
  const std::vector<Case> cases = {
      // Identifiers whose names say nothing of it.
      {"an alias value of 10 MiB", "db_add_customer_alias " + json_dump(Json{{"customerId", "c1"}, {"kind", "phone"},
                                                                             {"value", mib10}, {"source", "mail"}}),
       "err invalid args `value` for command `db_add_customer_alias`: " + id_refusal},
      {"a first alias of 10 MiB",
       "db_upsert_customer " + json_dump(Json{{"id", "c2"}, {"displayName", "Ann"}, {"aliasKind", "name"},
                                              {"aliasValue", mib10}, {"source", "mail"}}),
       "err invalid args `aliasValue` for command `db_upsert_customer`: " + id_refusal},
      {"an alias looked up", "db_lookup_customer_by_alias " + json_dump(Json{{"kind", "name"}, {"value", id_over}}),
       "err invalid args `value` for command `db_lookup_customer_by_alias`: " +
           too_long(id_over.size(), "an identifier", kIdentifierMaxBytes)},
      {"a merge-decline id of 10 MiB", "db_record_merge_decline " + json_dump(Json{{"a", mib10}, {"b", "c1"}}),
       "err invalid args `a` for command `db_record_merge_decline`: " + id_refusal},
      {"a merge loser id", "db_merge_customers " + json_dump(Json{{"winner", "c1"}, {"loser", id_over}}),
       "err invalid args `loser` for command `db_merge_customers`: " +
           too_long(id_over.size(), "an identifier", kIdentifierMaxBytes)},
      {"a card's hash of 10 MiB", "db_save_card " + card("hash", mib10),
       "err invalid args `card` for command `db_save_card`: " + id_refusal},
      {"a card's source reference of 10 MiB", "db_save_card " + card("source_ref", mib10),
       "err invalid args `card` for command `db_save_card`: " + id_refusal},
      // Lines: names, titles, addresses.
      {"a display name of 10 MiB",
       "db_upsert_customer " + json_dump(Json{{"id", "c3"}, {"displayName", mib10}, {"aliasKind", "name"},
                                              {"aliasValue", "ann"}, {"source", "mail"}}),
       "err invalid args `displayName` for command `db_upsert_customer`: " +
           too_long(mib10.size(), "a name or a line of text", kLineMaxBytes)},
      {"a mail account's server of 20 MiB", "mail_set_credentials " + account("imap_host", std::string(20 << 20, 'h')),
       "err invalid args `account` for command `mail_set_credentials`: " +
           too_long(20 << 20, "a name or a line of text", kLineMaxBytes) + " for field `imap_host` of struct MailAccount"},
      {"a mail password just over a line",
       "mail_set_credentials " + json_dump(Json{{"account", json_parse(account("sent_mailbox", "Sent"))->at("account")},
                                                {"password", line_over}}),
       "err invalid args `password` for command `mail_set_credentials`: " +
           too_long(line_over.size(), "a name or a line of text", kLineMaxBytes)},
      {"a card's title", "db_save_card " + card("title", line_over),
       "err invalid args `card` for command `db_save_card`: " +
           too_long(line_over.size(), "a name or a line of text", kLineMaxBytes)},
      {"a file name", "export_save_markdown " + json_dump(Json{{"fileName", line_over}, {"content", "x"}}),
       "err invalid args `fileName` for command `export_save_markdown`: " +
           too_long(line_over.size(), "a name or a line of text", kLineMaxBytes)},
      // Long texts: far more room, still a bound.
      {"a mod of 17 MiB", "write_mod " + json_dump(Json{{"fileName", "big.json"}, {"contents", over(kLongTextMaxBytes)}}),
       "err invalid args `contents` for command `write_mod`: " +
           too_long(kLongTextMaxBytes + 1, "a text", kLongTextMaxBytes)},
      // What keeps to its kind is taken.
      {"a display name at a line's limit",
       "db_upsert_customer " + json_dump(Json{{"id", "c4"}, {"displayName", std::string(kLineMaxBytes, 'n')},
                                              {"aliasKind", "name"}, {"aliasValue", "ann"}, {"source", "mail"}}),
       "ok "},
      {"an alias at an identifier's limit",
       "db_add_customer_alias " + json_dump(Json{{"customerId", "c4"}, {"kind", "handle"},
                                                 {"value", std::string(kIdentifierMaxBytes, 'a')}, {"source", "mail"}}),
       "ok "},
      {"a card with a long body", "db_save_card " + card("body_json", quoted(std::string(1 << 20, 'b'))), "ok "},
      {"a mod of 1 MiB", "write_mod " + json_dump(Json{{"fileName", "ok.json"}, {"contents", std::string(1 << 20, ' ')}}),
       "ok "},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.call);
  auto r = invoke_batch(home.path(), lines);
  auto out = lines_of(r.out);
  // Stops here on a mismatch, because out is indexed by case below and one missing line would pair
  // each later reply with the wrong case.
  ASSERT_EQ(out.size(), cases.size()) << r.err.substr(0, 2000);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Compares only the start. For an accepted call that is "ok " and the returned value is left
    // open; for a refused one it is the whole expected refusal. A reply shorter than want simply
    // fails to match.
    EXPECT_EQ(out[i].substr(0, cases[i].want.size()), cases[i].want) << out[i].substr(0, 400);
    // No refusal echoes the text it refused.
    if (out[i].starts_with("err ")) {
      // The comparison above would miss text appended after the expected refusal; this bound
      // catches a megabyte-sized one.
      EXPECT_LT(out[i].size(), 5000u);
    }
  }
}
