// The listening sockets of the credential endpoint: one port on 127.0.0.1, and a lock that keeps
// every other daemon of this program off it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantor::core {

// A listener on 127.0.0.1 at `port` with address reuse and a backlog of SOMAXCONN, close-on-exec.
// Port 0 takes a free one. Throws boost::system::system_error.
boost::asio::ip::tcp::acceptor
bind_credential_listener(const boost::asio::any_io_executor& executor, std::uint16_t port);

// The listening sockets of one endpoint, one per serving thread, all on one port (each thread
// accepts on its own socket; the kernel spreads connections over them). Sharing the port is
// limited to this group: a lock named after the port keeps every other daemon out, and the port
// is probed before the group binds, so another program holding it is seen too.
class CredentialListeners {
public:
  CredentialListeners() = default;
  ~CredentialListeners();
  CredentialListeners(CredentialListeners&& other) noexcept;
  CredentialListeners& operator=(CredentialListeners&& other) noexcept;
  CredentialListeners(const CredentialListeners&) = delete;
  CredentialListeners& operator=(const CredentialListeners&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t size() const { return sockets_.size(); }
  // Hands the socket over to an acceptor on `executor`.
  boost::asio::ip::tcp::acceptor take(std::size_t index,
                                      const boost::asio::any_io_executor& executor);
  // Copies (close-on-exec descriptors, the caller's to close) of the group's other sockets
  // still held, so that the thread of socket `index` can take connections the kernel queued
  // for a busy one.
  std::vector<int> neighbours(std::size_t index) const;

private:
  friend CredentialListeners bind_credential_listeners(std::uint16_t port, std::size_t count);
  void close();
  std::uint16_t port_ = 0;
  int lock_ = -1;
  std::vector<int> sockets_;
};

// `count` listeners on 127.0.0.1 at `port` (0: a free one). A port held by anyone else, another
// daemon of this program included, throws boost::system::system_error with address_in_use;
// other failures throw it with their own code.
CredentialListeners bind_credential_listeners(std::uint16_t port, std::size_t count);

} // namespace vantor::core
