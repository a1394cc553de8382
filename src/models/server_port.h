// The loopback ports of the local model servers: which sockets listen where
// the program's own connections to 127.0.0.1 arrive, whose they are, and the
// port a new server is given, so that the key and the texts reach only the
// program's own child.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace korvane {

// The socket inodes of the TCP listeners that a connection to 127.0.0.1:port
// reaches: bound to 127.0.0.1 or 0.0.0.0, or to :: (unless IPv6-only) or an
// IPv4-mapped one of those. A listener on 127.0.0.2 or ::1 never does.
// Nothing when the system cannot tell.
std::optional<std::vector<uint64_t>> loopback_listeners(uint16_t port);

// Some listener reaches the port and every one of them is a socket of pid.
bool port_listener_owned_by(pid_t pid, uint16_t port);

// The fixed port when nothing listens where the program's connections to it
// arrive and the server can bind it on 127.0.0.1, else one the system hands
// out free.
uint16_t server_port_to_use(uint16_t fixed);

// Whether the child pid has not ended, without reaping it.
bool child_still_running(pid_t pid);

}  // namespace korvane
