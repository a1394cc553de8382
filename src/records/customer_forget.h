// Forgetting a customer: everything the store holds about the person (linked
// conversations with their messages and the rows that hang off them, linked
// bookings, file chunks and facts, aliases, declines, the row itself and its
// tombstones) goes in one transaction with one action-log row.
#pragma once
#include <cstdint>
#include <string>

#include "kernel/app_error.h"
#include "store/db_state.h"

namespace korvane {

// The total number of rows deleted.
Result<int64_t> db_forget_customer(DbState& s, const std::string& id);

}  // namespace korvane
