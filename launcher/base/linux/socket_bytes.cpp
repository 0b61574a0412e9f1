// Alone in its file: the kernel's <linux/tcp.h>, whose tcp_info has the byte counters, clashes
// with glibc's <netinet/tcp.h>, which Asio and curl's users pull in.
#include "base/socket_bytes.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace varn {

std::optional<std::uint64_t> socket_bytes_sent(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // An older kernel fills less of the struct.
  if (size < offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent) return std::nullopt;
  return info.tcpi_bytes_sent;
}

}  // namespace varn
