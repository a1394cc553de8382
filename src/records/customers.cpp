/*
 * Creates customers, attaches aliases to them and finds them again by id or alias. An alias passes
 * customer_alias_check before the database is touched, then alias_holder decides whether the pair
 * of kind and value is free, and only then is it inserted under an id hashed from that pair. Reads
 * of a single customer go through db_get_customer_resolved, which swaps a tombstone for its
 * survivor, while adding an alias looks at the row itself so that it can refuse a tombstone.
 * Writes check and insert within one transaction, so the holder that was found still counts when
 * the insert runs.
 */
#include "records/customers.h"

#include <cstdio>

#include "common/lookalike.h"
#include "common/utf8.h"
#include "kernel/helpers.h"
#include "store/row_reader.h"

namespace korvane {

// merged_into is written as null for a live customer, so the key is present either way.
void to_json(Json& j, const CustomerRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["display_name"] = r.display_name;
  j["created_ms"] = r.created_ms;
  j["merged_into"] = json_or_null(r.merged_into);
}

void to_json(Json& j, const CustomerAliasRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["customer_id"] = r.customer_id;
  j["kind"] = r.kind;
  j["value"] = r.value;
  j["raw"] = json_or_null(r.raw);
  j["source"] = r.source;
  j["created_ms"] = r.created_ms;
}

namespace {

constexpr const char* kSelectCustomer = "SELECT id, display_name, created_ms, merged_into FROM customers WHERE id = ?1";
constexpr const char* kSelectHolder = "SELECT customer_id FROM customer_aliases WHERE kind = ?1 AND value = ?2";
constexpr const char* kInsertAlias =
    "INSERT INTO customer_aliases (id, customer_id, kind, value, raw, source, created_ms) VALUES (?1, ?2, ?3, ?4, "
    "?5, ?6, ?7)";

// Columns are read by position, so the SELECT in kSelectCustomer and the one in db_list_customers
// must both keep the order id, display_name, created_ms, merged_into.
CustomerRow read_customer(RowReader& r) {
  return CustomerRow{r.text(0), r.text(1), r.i64(2), r.opt_text(3)};
}

bool is_blank(std::string_view s) { return trim_unicode_space(s).empty(); }

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

Result<std::optional<CustomerRow>> select_customer(Sqlite& db, const std::string& id) {
  auto st = db.prepare(kSelectCustomer);
  if (!st) return fail(st.error());
  st->bind_all(id);
  return collect_first<CustomerRow>(*st, read_customer);
}

// The customer id holding (kind, value), if any.
Result<std::optional<std::string>> alias_holder(Sqlite& db, const std::string& kind, const std::string& value) {
  auto st = db.prepare(kSelectHolder);
  if (!st) return fail(st.error());
  st->bind_all(kind, value);
  return collect_first<std::string>(*st, [](RowReader& r) { return r.text(0); });
}

Status insert_alias(Sqlite& db, const std::string& customer_id, const std::string& kind, const std::string& value,
                    const std::optional<std::string>& raw, const std::string& source, int64_t now) {
  auto st = db.prepare(kInsertAlias);
  if (!st) return fail(st.error());
  st->bind_all(customer_alias_id(kind, value), customer_id, kind, value, raw, source, now);
  return st->run();
}

}  // namespace

// Only the whole text is judged: "S12-345 67D" shrinks to nine characters and matches, while the
// same token with a word in front is too long. Bytes outside ASCII are kept and counted one by
// one, so a look-alike letter fails here and is left to hides_identity_card.
bool alias_is_nric_shaped(std::string_view text) {
  std::string k;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '-') continue;
    k += c;
  }
  if (k.size() != 9) return false;
  switch (k[0]) {
    case 'F': case 'G': case 'M': case 'S': case 'T':
    case 'f': case 'g': case 'm': case 's': case 't':
      break;
    default:
      return false;
  }
  // Positions 1 to 7 are the digits. The length test above guarantees that k[8] exists.
  for (size_t i = 1; i <= 7; ++i)
    if (!ascii_digit(k[i])) return false;
  return ascii_letter(k[8]);
}

// Checks run in the order kind, blank value, card shape, and the first failure gives the message.
// It needs no database, so callers run it before they open a transaction.
std::optional<std::string> customer_alias_check(std::string_view kind, std::string_view value,
                                                const std::optional<std::string>& raw) {
  if (kind != "phone" && kind != "handle" && kind != "name") {
    return "alias refused: unknown kind '" + std::string(kind) + "'";
  }
  if (is_blank(value)) return std::string("alias refused: empty canonical value");
  // The shape rule alone misses a number written with look-alike letters, invisible characters or
  // punctuation around it; the folded reading catches those.
  auto nric = [](std::string_view t) { return alias_is_nric_shaped(t) || hides_identity_card(t); };
  // The raw spelling is tested as well as the canonical value, since both are stored in the alias
  // row.
  if (nric(value) || (raw && nric(*raw))) {
    return std::string("alias refused: NRIC-shaped tokens are never stored as identity");
  }
  return std::nullopt;
}

// The id depends on nothing but kind and value, so the same pair gets the same id on each run.
// Changing the seed, the separator or the order of the feeds would give new ids to pairs that are
// already stored.
std::string customer_alias_id(std::string_view kind, std::string_view value) {
  uint32_t h = 0x811c9dc5u;
  auto feed = [&h](std::string_view s) {
    // Reading bytes as unsigned char keeps those above 0x7f from being sign-extended before the
    // XOR. The multiplication wraps modulo 2^32, as the hash requires.
    for (unsigned char c : s) {
      h ^= c;
      h *= 16777619u;
    }
  };
  feed(kind);
  feed("::");
  feed(value);
  char buf[12];
  // Zero padding keeps the length fixed: a hash of 0xabc becomes "al-00000abc". Eight digits and
  // the terminator fit the twelve-byte buffer.
  std::snprintf(buf, sizeof buf, "%08x", h);
  return std::string("al-") + buf;
}

// Takes the open connection instead of DbState, so db_upsert_customer can call it inside its own
// transaction.
Result<std::optional<CustomerRow>> db_get_customer_resolved(Sqlite& db, const std::string& id) {
  auto row = select_customer(db, id);
  // An error, a missing row and a live customer are all returned as they are; only a tombstone
  // goes on to the second read.
  if (!row || !*row || !(*row)->merged_into) return row;
  // Merges re-point older tombstones, so one step reaches a live customer.
  std::string survivor = *(*row)->merged_into;
  return select_customer(db, survivor);
}

// The alias decides, not the id. When someone already holds it, that customer is returned and the
// given id, display name, raw spelling and source are ignored, so an existing name is not updated.
// Otherwise the customer and its first alias are inserted together.
Result<CustomerRow> db_upsert_customer(DbState& s, const std::string& id, const std::string& display_name,
                                       const std::string& alias_kind, const std::string& alias_value,
                                       const std::optional<std::string>& alias_raw, const std::string& source) {
  int64_t now = now_unix_ms();
  return with_db(s, [&](Sqlite& db) -> Result<CustomerRow> {
    if (is_blank(display_name)) return fail(AppError::db("customer refused: empty display name"));
    if (auto why = customer_alias_check(alias_kind, alias_value, alias_raw)) return fail(AppError::db(*why));
    auto txn = Txn::begin(db);
    if (!txn) return fail(txn.error());
    auto holder = alias_holder(db, alias_kind, alias_value);
    if (!holder) return fail(holder.error());
    if (*holder) {
      auto found = db_get_customer_resolved(db, **holder);
      if (!found) return fail(found.error());
      // An alias whose customer row cannot be found is reported as an error, because creating a
      // second customer would leave the alias with its old holder.
      if (!*found) return fail(AppError::db("sqlite: Query returned no rows"));
      if (auto ok = txn->commit(); !ok) return fail(ok.error());
      return **found;
    }
    {
      auto st = db.prepare("INSERT INTO customers (id, display_name, created_ms, merged_into) VALUES (?1, ?2, ?3, NULL)");
      if (!st) return fail(st.error());
      st->bind_all(id, display_name, now);
      if (auto ok = st->run(); !ok) return fail(ok.error());
    }
    // Both inserts share one commit, so a failed alias insert does not leave a customer without an
    // alias. They also share the time taken at the start.
    if (auto ok = insert_alias(db, id, alias_kind, alias_value, alias_raw, source, now); !ok) return fail(ok.error());
    if (auto ok = txn->commit(); !ok) return fail(ok.error());
    return CustomerRow{id, display_name, now, std::nullopt};
  });
}

Status db_add_customer_alias(DbState& s, const std::string& customer_id, const std::string& kind,
                             const std::string& value, const std::optional<std::string>& raw,
                             const std::string& source) {
  int64_t now = now_unix_ms();
  return with_db(s, [&](Sqlite& db) -> Status {
    if (auto why = customer_alias_check(kind, value, raw)) return fail(AppError::db(*why));
    auto txn = Txn::begin(db);
    if (!txn) return fail(txn.error());
    // Uses select_customer, not the resolving read: that one would return the survivor and hide
    // that customer_id names a tombstone.
    auto owner = select_customer(db, customer_id);
    if (!owner) return fail(owner.error());
    if (!*owner) return fail(AppError::db("alias refused: no such customer"));
    if ((*owner)->merged_into) return fail(AppError::db("alias refused: customer is merged (a tombstone takes no aliases)"));
    auto holder = alias_holder(db, kind, value);
    if (!holder) return fail(holder.error());
    if (*holder) {
      if (**holder != customer_id) {
        return fail(AppError::db("alias refused: this " + kind + " already belongs to another customer"));
      }
      // Nothing was written on this path, so it needs no commit.
      return {};  // already this customer's: the stored alias stays as it was
    }
    if (auto ok = insert_alias(db, customer_id, kind, value, raw, source, now); !ok) return fail(ok.error());
    return txn->commit();
  });
}

Result<std::vector<CustomerRow>> db_list_customers(DbState& s) {
  return with_db(s, [&](Sqlite& db) -> Result<std::vector<CustomerRow>> {
    // NOCASE folds ASCII letters only, and id settles the order of equal names. Tombstones are
    // left out, so a merged customer shows up only as its survivor.
    auto st = db.prepare(
        "SELECT id, display_name, created_ms, merged_into FROM customers WHERE merged_into IS NULL ORDER BY "
        "display_name COLLATE NOCASE ASC, id ASC");
    if (!st) return fail(st.error());
    return collect_rows<CustomerRow>(*st, read_customer);
  });
}

Result<std::optional<CustomerRow>> db_get_customer(DbState& s, const std::string& id) {
  return with_db(s, [&](Sqlite& db) { return db_get_customer_resolved(db, id); });
}

// Kind and value are compared as given, with no canonicalising here, so the caller must pass the
// value in the form in which it was stored.
Result<std::optional<CustomerRow>> db_lookup_customer_by_alias(DbState& s, const std::string& kind,
                                                               const std::string& value) {
  return with_db(s, [&](Sqlite& db) -> Result<std::optional<CustomerRow>> {
    auto holder = alias_holder(db, kind, value);
    if (!holder) return fail(holder.error());
    if (!*holder) return std::optional<CustomerRow>{};
    return db_get_customer_resolved(db, **holder);
  });
}

// The id is not resolved. A merge moves aliases to the winner, so a tombstone's id gives an empty
// list, as does an unknown id.
Result<std::vector<CustomerAliasRow>> db_list_customer_aliases(DbState& s, const std::string& customer_id) {
  return with_db(s, [&](Sqlite& db) -> Result<std::vector<CustomerAliasRow>> {
    auto st = db.prepare(
        "SELECT id, customer_id, kind, value, raw, source, created_ms FROM customer_aliases WHERE customer_id = ?1 "
        "ORDER BY created_ms ASC, id ASC");
    if (!st) return fail(st.error());
    st->bind_all(customer_id);
    return collect_rows<CustomerAliasRow>(*st, [](RowReader& r) {
      return CustomerAliasRow{r.text(0), r.text(1), r.text(2), r.text(3), r.opt_text(4), r.text(5), r.i64(6)};
    });
  });
}

}  // namespace korvane
