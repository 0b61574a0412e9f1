#pragma once
// What a TCP socket has put on the wire, as the kernel counts it.

#include <cstdint>
#include <optional>

namespace varn {

// Bytes the socket has sent so far, retransmissions included; none when the system does not
// tell (not a TCP socket, an older kernel).
std::optional<std::uint64_t> socket_bytes_sent(int socket);

}  // namespace varn
