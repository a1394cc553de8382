// The card bridge's loopback HTTP/1.1 endpoint: one listener per process,
// at most 32 connections, requests framed with fixed limits and routed to a
// write task by the token in their path.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "agent/card_bridge_registry.h"
#include "agent/provider_session.h"

namespace korvane {

inline constexpr size_t kBridgeHeadMax = 16384;
inline constexpr uint64_t kBridgeBodyMax = 8388608;
inline constexpr int kBridgeConnections = 32;

// The port of the process's listener, binding 127.0.0.1:0 and starting the
// accept loop on first use. A failure leaves the slot empty, so the next
// write task tries again; its text is the whole refusal message.
std::expected<uint16_t, std::string> card_bridge_listener_port(CardBridgeRegistry& r);

// Whose process holds the other end of an accepted loopback connection.
enum class PeerOwner { Self, Other, Unknown };
PeerOwner loopback_peer_uid(int fd);

// Serves one accepted connection until it closes (blocking; owns fd).
void card_bridge_serve_connection(int fd, CardBridgeRegistry& r);

// A write task's bridge: the shared listener's port, a registration under a
// fresh token, and a release of that registration alone.
BridgeOpen card_bridge_opener(CardBridgeRegistry& r);

}  // namespace korvane
