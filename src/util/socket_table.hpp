// The kernel's tables of TCP sockets (/proc/net/tcp and /proc/net/tcp6): which sockets listen at
// a port and whose they are, as the kernel tells, whoever made them.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vantor::util {

struct TcpSocket {
  bool ipv6 = false;
  // The local address in network order: the first 4 bytes for IPv4, all 16 for IPv6.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  // The kernel's TCP state (0x0A: listening).
  unsigned state = 0;
  uid_t uid = 0;
  // The socket's inode, which names it in /proc/<pid>/fd; 0 for one no process holds yet (a
  // connection not accepted).
  ino_t inode = 0;

  bool listening() const { return state == 0x0A; }
  // A connection to 127.0.0.1 or ::1 reaches it: bound to a loopback address or to any address.
  bool takes_loopback() const;
};

// The entries of the text of /proc/net/tcp (`ipv6` false) or /proc/net/tcp6; lines that are not
// entries (the heading, damaged ones) are left out.
std::vector<TcpSocket> parse_tcp_table(std::string_view text, bool ipv6);

// The sockets of both tables that listen at `port` and take connections to the loopback
// addresses; none when neither table can be read (a table missing for want of IPv6 counts as
// empty).
std::optional<std::vector<TcpSocket>> loopback_listeners(std::uint16_t port);

} // namespace vantor::util
