// The listening sockets of the credential endpoint: one port on 127.0.0.1 and ::1 (where the
// machine has IPv6), and a lock that keeps every other daemon of this configuration directory
// off it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace vantor::core {

// A listener on 127.0.0.1 at `port` with address reuse and a backlog of SOMAXCONN, close-on-exec.
// Port 0 takes a free one. Throws boost::system::system_error.
boost::asio::ip::tcp::acceptor
bind_credential_listener(const boost::asio::any_io_executor& executor, std::uint16_t port);

// The listening sockets of one endpoint, one per serving thread on each loopback address, all on
// one port (each thread accepts on its own IPv4 socket and watches the others; the kernel spreads
// connections over them). `localhost` names both addresses, and a client tries ::1 first where
// the hosts file says so: holding both, the daemon leaves neither to another user. Sharing the port
// is limited to this group: a lock named after the port keeps every other daemon of the directory
// out, and the port is probed before the group binds, so another program holding it is seen too.
class CredentialListeners {
public:
  CredentialListeners() = default;
  ~CredentialListeners();
  CredentialListeners(CredentialListeners&& other) noexcept;
  CredentialListeners& operator=(CredentialListeners&& other) noexcept;
  CredentialListeners(const CredentialListeners&) = delete;
  CredentialListeners& operator=(const CredentialListeners&) = delete;

  std::uint16_t port() const { return port_; }
  // The IPv4 sockets, one per serving thread.
  std::size_t size() const { return sockets_.size(); }
  // The IPv6 sockets: as many, or none where the machine has no ::1.
  std::size_t size6() const { return sockets6_.size(); }
  // Hands IPv4 socket `index` over to an acceptor on `executor`.
  boost::asio::ip::tcp::acceptor take(std::size_t index,
                                      const boost::asio::any_io_executor& executor);
  // Copies (close-on-exec descriptors, the caller's to close) of the group's other sockets
  // still held, the IPv6 ones included, so that the thread of socket `index` can take
  // connections the kernel queued for a busy one.
  std::vector<int> neighbours(std::size_t index) const;

private:
  friend CredentialListeners bind_credential_listeners(std::uint16_t port, std::size_t count,
                                                       const std::filesystem::path& lock_dir);
  void close();
  void listen_all();
  // No socket but the group's listens at the port, as the kernel's socket table tells.
  bool alone_on_port() const;
  std::uint16_t port_ = 0;
  int lock_ = -1;
  std::vector<int> sockets_;
  std::vector<int> sockets6_;
};

// `count` listeners on 127.0.0.1 and as many on ::1 at `port` (0: a free one), holding the port's
// lock in `lock_dir` (the daemon's configuration directory; empty: no lock). A port held by
// anyone else on either address, another daemon of this program included, throws
// boost::system::system_error with address_in_use; other failures throw it with their own code.
CredentialListeners bind_credential_listeners(std::uint16_t port, std::size_t count,
                                              const std::filesystem::path& lock_dir = {});

} // namespace vantor::core
