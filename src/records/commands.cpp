// Business records: rows of the command table.
#include "kernel/command.h"
#include "records/bookings.h"
#include "records/calc_sheets.h"
#include "records/calc_templates.h"
#include "records/customer_forget.h"
#include "records/customer_merge.h"
#include "records/customers.h"
#include "records/form_targets.h"
#include "records/shifts.h"
#include "records/staff.h"
#include "store/db_state.h"

namespace korvane {

// Builds the table that ties each command name to the function behind it. The names equal the
// function names but are separate strings, so renaming a function does not rename its command. To
// add a command, include the header that declares its function and add an entry here with one
// descriptor for each parameter.
std::vector<CommandEntry> records_commands() {
  using Text = std::string;
  // One descriptor serves all the entries: it fills the DbState parameter that comes first in the
  // functions, and so it stands ahead of the caller's arguments.
  State<DbState> db{"state"};
  // Descriptors follow the order of the function's parameters, not their names. For
  // db_update_booking_meta, id, reminded, noShow and customNotes land in id, reminded, no_show and
  // custom_notes; swapping the two bool entries would still fit the types but cross the marks. Opt
  // goes with a parameter that may be absent, as customNotes does with its std::optional. Argument
  // names are camelCase, while the fields inside a record such as booking keep the snake_case
  // names that its read_record expects. Limits are passed on as given, and the calc listings
  // themselves raise negative ones to 0.
  return {
      // customers and aliases
      sync_cmd("db_upsert_customer", db_upsert_customer, db, Arg<Text>{"id"}, Arg<Text>{"displayName"},
               Arg<Text>{"aliasKind", TextKind::Identifier}, Arg<Text>{"aliasValue", TextKind::Identifier}, Opt<Text>{"aliasRaw", TextKind::Identifier}, Arg<Text>{"source"}),
      sync_cmd("db_add_customer_alias", db_add_customer_alias, db, Arg<Text>{"customerId"}, Arg<Text>{"kind"},
               Arg<Text>{"value", TextKind::Identifier}, Opt<Text>{"raw", TextKind::Identifier}, Arg<Text>{"source"}),
      sync_cmd("db_list_customers", db_list_customers, db),
      sync_cmd("db_get_customer", db_get_customer, db, Arg<Text>{"id"}),
      sync_cmd("db_lookup_customer_by_alias", db_lookup_customer_by_alias, db, Arg<Text>{"kind"}, Arg<Text>{"value", TextKind::Identifier}),
      sync_cmd("db_list_customer_aliases", db_list_customer_aliases, db, Arg<Text>{"customerId"}),
      // merges, declines and links
      sync_cmd("db_merge_customers", db_merge_customers, db, Arg<Text>{"winner", TextKind::Identifier}, Arg<Text>{"loser", TextKind::Identifier}),
      // replace: the operator chose to move a record linked to someone else.
      sync_cmd("db_link_customer", db_link_customer, db, Arg<Text>{"entity"}, Arg<Text>{"id"},
               Opt<Text>{"customerId"}, Opt<bool>{"replace"}),
      sync_cmd("db_record_merge_decline", db_record_merge_decline, db, Arg<Text>{"a", TextKind::Identifier}, Arg<Text>{"b", TextKind::Identifier}),
      sync_cmd("db_list_merge_declines", db_list_merge_declines, db),
      sync_cmd("db_forget_customer", db_forget_customer, db, Arg<Text>{"id"}),
      sync_cmd("db_list_forgotten_conversations", db_list_forgotten_conversations, db),
      // bookings
      sync_cmd("db_save_booking", db_save_booking, db, Arg<BookingRow>{"booking"}),
      sync_cmd("db_list_bookings", db_list_bookings, db, Arg<Text>{"fromDate"}, Arg<Text>{"toDate"}),
      sync_cmd("db_list_bookings_by_customer", db_list_bookings_by_customer, db, Arg<Text>{"customerId"}),
      sync_cmd("db_update_booking_meta", db_update_booking_meta, db, Arg<Text>{"id"}, Arg<bool>{"reminded"},
               Arg<bool>{"noShow"}, Opt<Text>{"customNotes", TextKind::Long}),
      // staff and the rota
      sync_cmd("db_save_staff", db_save_staff, db, Arg<StaffRow>{"staff"}),
      sync_cmd("db_list_staff", db_list_staff, db),
      sync_cmd("db_save_shift", db_save_shift, db, Arg<ShiftRow>{"shift"}),
      sync_cmd("db_list_shifts", db_list_shifts, db, Arg<Text>{"fromDate"}, Arg<Text>{"toDate"}),
      sync_cmd("db_delete_shift", db_delete_shift, db, Arg<Text>{"id"}),
      sync_cmd("db_mark_shifts_published", db_mark_shifts_published, db, Arg<Text>{"fromDate"}, Arg<Text>{"toDate"},
               Arg<int64_t>{"atMs"}),
      // calculation sheets and templates
      sync_cmd("db_save_calc", db_save_calc, db, Arg<CalcRow>{"calc"}),
      sync_cmd("db_get_calc", db_get_calc, db, Arg<Text>{"id"}),
      sync_cmd("db_list_calc", db_list_calc, db, Arg<int64_t>{"limit"}),
      sync_cmd("db_delete_calc", db_delete_calc, db, Arg<Text>{"id"}),
      sync_cmd("db_save_calc_template", db_save_calc_template, db, Arg<CalcTemplateRow>{"template"}),
      sync_cmd("db_get_calc_template", db_get_calc_template, db, Arg<Text>{"id"}),
      sync_cmd("db_list_calc_templates", db_list_calc_templates, db, Arg<int64_t>{"limit"}),
      sync_cmd("db_delete_calc_template", db_delete_calc_template, db, Arg<Text>{"id"}),
      // desktop form-fill targets
      sync_cmd("db_save_form_target", db_save_form_target, db, Arg<FormTargetRow>{"row"}),
      sync_cmd("db_list_form_targets", db_list_form_targets, db),
      sync_cmd("db_delete_form_target", db_delete_form_target, db, Arg<Text>{"id"}),
  };
}

}  // namespace korvane
