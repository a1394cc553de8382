/*
 * Carries bookings between JSON, a plain row struct and the SQLite bookings table. A booking comes
 * in through read_record and is stored by an upsert on its id; the two list queries bring rows
 * back through one shared reader, and to_json turns them into output. Saving leaves out reminded,
 * no_show, custom_notes and customer_id: the first three have their own update, and customer_id is
 * only read and filtered on here.
 */
#include "records/bookings.h"

#include "kernel/record_reader.h"
#include "store/row_reader.h"

namespace korvane {

bool read_record(const Json& v, BookingRow& out, std::string& err) {
  RecordReader r(v, "struct BookingRow", err, kNamedRefusals);
  r.text("id", out.id);
  r.text("kind", out.kind);
  r.opt_text("customer", out.customer);
  r.text("service", out.service);
  r.text("date", out.date);
  r.i64("start_min", out.start_min);
  r.i64("dur", out.dur);
  r.opt_text("source", out.source);
  r.opt_text("note", out.note, TextKind::Long);
  r.text("status", out.status);
  r.opt_text("conversation_id", out.conversation_id);
  r.i64("created_ms", out.created_ms);
  // Both marks carry a fallback of false, so a booking that has not been marked yet can still be
  // read.
  r.flag_or("reminded", out.reminded, false);
  r.flag_or("no_show", out.no_show, false);
  r.opt_text("custom_notes", out.custom_notes, TextKind::Long);
  r.opt_text("customer_id", out.customer_id);
  return r.ok();
}

namespace {
// The column order is a contract with read_booking, which reads by position from 0 to 15. The
// trailing space lets each query append its WHERE directly.
constexpr const char* kColumns =
    "SELECT id, kind, customer, service, date, start_min, dur, source, note, status, conversation_id, created_ms, "
    "reminded, no_show, custom_notes, customer_id FROM bookings ";

BookingRow read_booking(RowReader& r) {
  BookingRow b;
  b.id = r.text(0);
  b.kind = r.text(1);
  b.customer = r.opt_text(2);
  b.service = r.text(3);
  b.date = r.text(4);
  b.start_min = r.i64(5);
  b.dur = r.i64(6);
  b.source = r.opt_text(7);
  b.note = r.opt_text(8);
  b.status = r.text(9);
  b.conversation_id = r.opt_text(10);
  b.created_ms = r.i64(11);
  b.reminded = r.flag(12);
  b.no_show = r.flag(13);
  b.custom_notes = r.opt_text(14);
  b.customer_id = r.opt_text(15);
  return b;
}
}  // namespace

void to_json(Json& j, const BookingRow& b) {
  j = Json::object();
  j["id"] = b.id;
  j["kind"] = b.kind;
  j["customer"] = json_or_null(b.customer);
  j["service"] = b.service;
  j["date"] = b.date;
  j["start_min"] = b.start_min;
  j["dur"] = b.dur;
  j["source"] = json_or_null(b.source);
  j["note"] = json_or_null(b.note);
  j["status"] = b.status;
  j["conversation_id"] = json_or_null(b.conversation_id);
  j["created_ms"] = b.created_ms;
  j["reminded"] = b.reminded;
  j["no_show"] = b.no_show;
  j["custom_notes"] = json_or_null(b.custom_notes);
  j["customer_id"] = json_or_null(b.customer_id);
}

// Saving over an existing id replaces every column named after DO UPDATE, created_ms included.
// Passing reminded = true changes nothing in the table, because that column is not in the
// statement.
Status db_save_booking(DbState& s, const BookingRow& b) {
  return with_db(s, [&](Sqlite& db) -> Status {
    // The meta columns and the customer link are not the save's to write.
    auto st = db.prepare(
        "INSERT INTO bookings (id, kind, customer, service, date, start_min, dur, source, note, status, "
        "conversation_id, created_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT(id) DO "
        "UPDATE SET kind=excluded.kind, customer=excluded.customer, service=excluded.service, date=excluded.date, "
        "start_min=excluded.start_min, dur=excluded.dur, source=excluded.source, note=excluded.note, "
        "status=excluded.status, conversation_id=excluded.conversation_id, created_ms=excluded.created_ms");
    if (!st) return fail(st.error());
    st->bind_all(b.id, b.kind, b.customer, b.service, b.date, b.start_min, b.dur, b.source, b.note, b.status,
                 b.conversation_id, b.created_ms);
    return st->run();
  });
}

// The bounds are compared as text, so dates need a form whose text order is also day order. Equal
// bounds give an empty list.
Result<std::vector<BookingRow>> db_list_bookings(DbState& s, const std::string& from_date, const std::string& to_date) {
  return with_db(s, [&](Sqlite& db) -> Result<std::vector<BookingRow>> {
    auto st = db.prepare(std::string(kColumns) + "WHERE date >= ?1 AND date < ?2 ORDER BY date ASC, start_min ASC");
    if (!st) return fail(st.error());
    st->bind_all(from_date, to_date);
    return collect_rows<BookingRow>(*st, read_booking);
  });
}

// Runs latest first, the reverse of the range listing. Bookings without a customer link never
// match, since NULL equals nothing in SQL.
Result<std::vector<BookingRow>> db_list_bookings_by_customer(DbState& s, const std::string& customer_id) {
  return with_db(s, [&](Sqlite& db) -> Result<std::vector<BookingRow>> {
    auto st = db.prepare(std::string(kColumns) + "WHERE customer_id = ?1 ORDER BY date DESC, start_min DESC");
    if (!st) return fail(st.error());
    st->bind_all(customer_id);
    return collect_rows<BookingRow>(*st, read_booking);
  });
}

// All three values are written together, so a caller changing one must pass the current others; an
// empty custom_notes clears the stored note.
Status db_update_booking_meta(DbState& s, const std::string& id, bool reminded, bool no_show,
                              const std::optional<std::string>& custom_notes) {
  return with_db(s, [&](Sqlite& db) -> Status {
    auto st = db.prepare("UPDATE bookings SET reminded = ?2, no_show = ?3, custom_notes = ?4 WHERE id = ?1");
    if (!st) return fail(st.error());
    st->bind_all(id, reminded, no_show, custom_notes);
    return st->run();
  });
}

}  // namespace korvane
