/*
 * Mints and redeems approval tokens held in an in-memory map under the store's mutex. A mint
 * records the window, card, action and actor under a random hexadecimal key; a redeem takes that
 * entry out first and only then compares it with the action at hand. Both read the store's own
 * clock and random source, which the constructor points at the system ones.
 */
#include "cards/action_token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "common/digest.h"
#include "kernel/helpers.h"

namespace korvane {

namespace {

bool os_random(uint8_t* out, size_t n, std::string& err) {
  size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from the bytes already filled.
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = std::strerror(errno);
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

std::string hex(const uint8_t* b, size_t n) { return lower_hex(b, n); }

AppError denied(const char* why) { return AppError::action_token(std::string("native-action denied: ") + why); }

}  // namespace

ActionTokenStore::ActionTokenStore() : clock(now_unix_ms), random(os_random) {}

uint64_t action_hash(std::string_view lane, std::string_view canon) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto feed = [&h](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ull;
  };
  for (char c : lane) feed(static_cast<unsigned char>(c));
  // The zero byte marks where the lane ends: without it lane "ab" with text "c" would hash like
  // lane "a" with text "bc".
  feed(0);
  for (char c : canon) feed(static_cast<unsigned char>(c));
  return h;
}

Result<std::string> action_token_mint(ActionTokenStore& store, uint32_t window_id, const std::string& card_id,
                                      std::string_view lane, std::string_view canon, const std::string& actor) {
  uint8_t bytes[32];
  std::string err;
  if (!store.random(bytes, sizeof bytes, err)) return fail(AppError::action_token("token rng: " + err));
  std::string token = hex(bytes, sizeof bytes);

  ApprovalTokenEntry e;
  e.window_id = window_id;
  e.card_id = card_id;
  e.action_hash = action_hash(lane, canon);
  e.lane = std::string(lane);
  e.canon = std::string(canon);
  e.actor = actor;

  int64_t now = store.clock();
  e.expires_ms = now + kApprovalTokenLifeMs;
  std::lock_guard lk(store.mu);
  // The sweep uses the same bound as redeem: a token minted at 1,000 expires at 31,000, passes at
  // 30,999 and is refused at 31,000.
  std::erase_if(store.map, [now](const auto& kv) { return kv.second.expires_ms <= now; });
  store.map.insert_or_assign(token, std::move(e));
  return token;
}

Result<std::string> action_token_redeem(ActionTokenStore& store, const std::string& token, uint32_t window_id,
                                        const std::string& card_id, std::string_view lane, std::string_view canon) {
  int64_t now = store.clock();
  ApprovalTokenEntry e;
  {
    std::lock_guard lk(store.mu);
    auto node = store.map.extract(token);  // spent from here on, whatever follows
    if (node.empty()) return fail(denied("missing or already-used approval token"));
    e = std::move(node.mapped());
  }
  if (now >= e.expires_ms) return fail(denied("approval token expired"));
  if (window_id != e.window_id) return fail(denied("approval token is for a different window"));
  if (card_id != e.card_id) return fail(denied("approval token is bound to a different approved card"));
  if (action_hash(lane, canon) != e.action_hash || lane != e.lane || canon != e.canon) {
    return fail(denied("approval token is bound to a different action (lane/text mismatch)"));
  }
  return std::move(e.actor);
}

}  // namespace korvane
