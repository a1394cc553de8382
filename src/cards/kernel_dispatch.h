// The card kernel: the one place where a card changes status. A call applies
// one command in one transaction: the append-only `events` ledger, the card
// row, the action-log row and the decision row land together or not at all.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kernel/app_error.h"
#include "store/sqlite.h"

namespace korvane {

namespace kcmd {
struct Propose {
  std::string card_id, hash, source_kind, source_ref, title;
  std::string card_json;  // the CardRowJson text of the new card
};
struct Approve {
  std::string card_id;
};
struct Reject {
  std::string card_id;
};
struct Snooze {
  std::string card_id;
};
struct Retire {
  std::string card_id;
};
struct Act {
  std::string card_id, lane, canon;
};
struct Requeue {
  std::string card_id;
};
}  // namespace kcmd

using KernelCommand =
    std::variant<kcmd::Propose, kcmd::Approve, kcmd::Reject, kcmd::Snooze, kcmd::Retire, kcmd::Act, kcmd::Requeue>;

enum class EventKind : uint8_t {
  CardProposed,
  CardApproved,
  CardRejected,
  CardSnoozed,
  CardRetired,
  ActFired,
  ActFailed,
  CardRequeued,
};
const char* event_kind_name(EventKind k);

// One ledger event; which members are carried depends on the kind.
struct KernelEvent {
  EventKind kind = EventKind::CardProposed;
  std::string card_id;
  std::string hash, source_kind, source_ref, title, card_json;  // card_proposed
  std::string lane;                                             // act_fired, act_failed
  std::string canon, actor;                                     // act_fired
  std::string reason;                                           // act_failed
};

// The event's ledger text: compact JSON, "kind" first, every value a string.
// Fails with the serializer's message (text that is not UTF-8).
std::expected<std::string, std::string> kernel_event_json(const KernelEvent& e);

// What the kernel reads before it decides.
struct CardState {
  std::optional<std::string> status;  // absent: no row has the id
  std::string source_kind, source_ref;
  bool pending_duplicate = false;  // Propose only: a pending card has the hash
};

struct CardTransitionError {
  enum Kind : uint8_t { NoCardRow, DuplicatePending, CardExists, DecidedCard, NotApproved, UnknownStatus };
  Kind kind = NoCardRow;
  std::string card_id;
  std::string hash;    // DuplicatePending
  std::string status;  // DecidedCard, NotApproved, UnknownStatus
  std::string message() const;
};

struct KernelError {
  enum Kind : uint8_t { Refused, InvalidCommand, Db };
  Kind kind = Db;
  CardTransitionError refusal;  // Refused
  std::string message;          // InvalidCommand, Db
  // "refused: …", "invalid command: …" or "db failure: …".
  std::string text() const;
};

struct KernelOutcome {
  bool replayed = false;           // the command id was used before
  std::vector<int64_t> sequences;  // appended events in order (empty: no-op); Replayed: the one earlier sequence
};

using KernelResult = std::expected<KernelOutcome, KernelError>;

// The transition table: the events that follow from a command on a card in
// the given state (none for a no-op), or the refusal. No store access.
std::expected<std::vector<KernelEvent>, CardTransitionError> kernel_transition(const KernelCommand& cmd,
                                                                               const CardState& state);

// Applies one command. The caller holds the DbState connection lock for the
// whole call and has no transaction open. The kernel emits no UI event.
KernelResult kernel_apply_command(Sqlite& db, const KernelCommand& cmd, const std::optional<std::string>& command_id,
                                  int64_t ts);

// Appends one card_decisions row ("approved" or "rejected") for the card.
Status record_card_decision(Sqlite& db, const std::string& card_id, const std::string& decision, int64_t ts);

// The default turn of a kernel failure into the command error: refusals and
// invalid commands as kind act "kernel dispatch refused: …", store failures
// as kind db "kernel dispatch: …".
AppError kernel_error_to_app_error(const KernelError& e);

}  // namespace korvane
