/*
 * Reads the kernel's TCP tables as text and turns each entry line into a TcpSocket: lines are
 * split on blanks, the local endpoint, state, uid and inode fields are parsed strictly, and a line
 * with any field that does not parse is skipped. loopback_listeners reads the IPv4 table, adds the
 * IPv6 one when it can be read, and keeps only the listening sockets at one port that a loopback
 * connection reaches.
 */
#include "util/socket_table.hpp"

#include "util/fs.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

namespace vantor::util {

namespace {

// Accepts only a whole, non-empty hexadecimal string whose value fits T; a value too large for T,
// such as "10000" for a 16-bit port, fails with result_out_of_range.
template <class T> std::optional<T> parse_hex(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

template <class T> std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Splits on runs of spaces and tabs, so the kernel's column padding yields no empty fields; a last
// field with no blank after it ends at the line's end through the min with npos.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) {
      break;
    }
    const auto end = std::min(line.find_first_of(" \t", at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

// "0100007F:2BA7": the address as the kernel prints it (each 32-bit word of it as a number in
// the machine's byte order), a colon, the port.
bool parse_endpoint(std::string_view text, bool ipv6, TcpSocket& socket) {
  // IPv4 takes 8 hex digits and IPv6 32, then the colon and 4 port digits: 13 characters in all
  // for IPv4, 37 for IPv6.
  const std::size_t digits = ipv6 ? 32 : 8;
  if (text.size() != digits + 5 || text[digits] != ':') {
    return false;
  }
  for (std::size_t word = 0; word < digits / 8; ++word) {
    const auto value = parse_hex<std::uint32_t>(text.substr(word * 8, 8));
    if (!value) {
      return false;
    }
    // The word was parsed as a number in the machine's byte order, so copying its bytes undoes the
    // kernel's printing and leaves the address in network order.
    std::memcpy(socket.address.data() + word * 4, &*value, 4);
  }
  const auto port = parse_hex<std::uint16_t>(text.substr(digits + 1));
  if (!port) {
    return false;
  }
  socket.port = *port;
  return true;
}

// A read that throws counts as an unreadable table.
std::optional<std::string> read_table(const char* path) {
  try {
    return read_file_if_exists(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// 127.0.0.1 or 0.0.0.0.
bool loopback_or_any_v4(const std::uint8_t* a) {
  return (a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1) ||
         (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
}

} // namespace

bool TcpSocket::takes_loopback() const {
  if (!ipv6) {
    return loopback_or_any_v4(address.data());
  }
  constexpr std::array<std::uint8_t, 16> kAny{};
  constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (address == kAny || address == kLoopback) {
    return true;
  }
  // An IPv4 address written as IPv6 (::ffff:127.0.0.1).
  return std::equal(kMapped.begin(), kMapped.end(), address.begin()) &&
         loopback_or_any_v4(address.data() + 12);
}

std::vector<TcpSocket> parse_tcp_table(std::string_view text, bool ipv6) {
  std::vector<TcpSocket> sockets;
  std::size_t at = 0;
  // A last line with no newline still counts; end + 1 then passes the text's size and ends the
  // loop.
  while (at < text.size()) {
    const auto end = std::min(text.find('\n', at), text.size());
    const auto fields = fields_of(text.substr(at, end - at));
    at = end + 1;
    // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout, inode
    if (fields.size() < 10 || fields[0].empty() || fields[0].back() != ':') {
      continue;
    }
    TcpSocket socket;
    socket.ipv6 = ipv6;
    // The state is printed in hexadecimal, uid and inode in decimal; the heading line is already
    // dropped because its first field has no trailing colon.
    const auto state = parse_hex<unsigned>(fields[3]);
    const auto uid = parse_decimal<uid_t>(fields[7]);
    const auto inode = parse_decimal<ino_t>(fields[9]);
    if (!parse_endpoint(fields[1], ipv6, socket) || !state || !uid || !inode) {
      continue;
    }
    socket.state = *state;
    socket.uid = *uid;
    socket.inode = *inode;
    sockets.push_back(socket);
  }
  return sockets;
}

std::optional<std::vector<TcpSocket>> loopback_listeners(std::uint16_t port) {
  const auto v4 = read_table("/proc/net/tcp");
  if (!v4) {
    return std::nullopt;
  }
  std::vector<TcpSocket> found = parse_tcp_table(*v4, false);
  // An unreadable IPv6 table is passed over, so the IPv4 sockets are still returned.
  if (const auto v6 = read_table("/proc/net/tcp6")) {
    const auto more = parse_tcp_table(*v6, true);
    found.insert(found.end(), more.begin(), more.end());
  }
  std::erase_if(found, [&](const TcpSocket& s) {
    return s.port != port || !s.listening() || !s.takes_loopback();
  });
  return found;
}

} // namespace vantor::util
