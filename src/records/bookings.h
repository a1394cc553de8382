// Bookings: the business's appointments and blocked-out times, saved whole
// by the caller's id, listed by a half-open day range or by customer, with
// the reminder and no-show marks kept apart from the base columns.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

struct BookingRow {
  std::string id;
  std::string kind;
  std::optional<std::string> customer;
  std::string service;
  std::string date;
  int64_t start_min = 0;
  int64_t dur = 0;
  std::optional<std::string> source;
  std::optional<std::string> note;
  std::string status;
  std::optional<std::string> conversation_id;
  int64_t created_ms = 0;
  bool reminded = false;
  bool no_show = false;
  std::optional<std::string> custom_notes;
  std::optional<std::string> customer_id;
};
bool read_record(const Json& v, BookingRow& out, std::string& err);
void to_json(Json& j, const BookingRow& r);

Status db_save_booking(DbState& s, const BookingRow& b);
Result<std::vector<BookingRow>> db_list_bookings(DbState& s, const std::string& from_date, const std::string& to_date);
Result<std::vector<BookingRow>> db_list_bookings_by_customer(DbState& s, const std::string& customer_id);
Status db_update_booking_meta(DbState& s, const std::string& id, bool reminded, bool no_show,
                              const std::optional<std::string>& custom_notes);

}  // namespace korvane
