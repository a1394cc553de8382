// One-use approval tokens: each binds an operator's approval of one card, in
// one window, to exactly one action (a lane and its canonical text), lives
// 30,000 ms and is spent by its first redeem attempt whatever the outcome.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kernel/app_error.h"

namespace korvane {

inline constexpr int64_t kApprovalTokenLifeMs = 30'000;

struct ApprovalTokenEntry {
  int64_t expires_ms = 0;
  uint32_t window_id = 0;
  std::string card_id;
  uint64_t action_hash = 0;
  // The exact lane and canonical text beside their hash: a redeem compares
  // them byte for byte, so a hash collision can never pass.
  std::string lane;
  std::string canon;
  std::string actor;  // the card's provenance at mint: source_kind ":" source_ref
};

// Fills out with n random bytes; false with err set when the source fails.
using RandomSource = std::function<bool(uint8_t* out, size_t n, std::string& err)>;

struct ActionTokenStore {
  std::function<int64_t()> clock;  // now in Unix ms; tests inject their own
  RandomSource random;             // the operating system's source unless replaced
  std::mutex mu;
  std::unordered_map<std::string, ApprovalTokenEntry> map;

  ActionTokenStore();
};

// 64-bit FNV-1a over the lane, one zero byte, and the canonical text.
uint64_t action_hash(std::string_view lane, std::string_view canon);

// Mints a token for the action; sweeps expired entries first.
// Kind action-token ("token rng: ...") when the random source fails.
Result<std::string> action_token_mint(ActionTokenStore& store, uint32_t window_id, const std::string& card_id,
                                      std::string_view lane, std::string_view canon, const std::string& actor);

// Spends the token and checks it against the action about to run; returns
// the actor recorded at mint. Refusals are kind action-token.
Result<std::string> action_token_redeem(ActionTokenStore& store, const std::string& token, uint32_t window_id,
                                        const std::string& card_id, std::string_view lane, std::string_view canon);

}  // namespace korvane
