/*
 * Opens the credential endpoint's listening sockets on 127.0.0.1. bind_credential_listener makes a
 * single listener. bind_credential_listeners makes a group of SO_REUSEPORT sockets on one port,
 * guarded by a lock on an abstract name. For the group it takes the lock, probes the port with a
 * non-sharing bind, then binds each socket, learning the port from the first one when asked for 0.
 * CredentialListeners owns the raw descriptors until take hands one to an asio acceptor or close
 * ends them, and neighbours hands out duplicates.
 */
#include "core/credential_listeners.hpp"

#include "util/name_lock.hpp"

#include <arpa/inet.h>
#include <boost/system/system_error.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

namespace vantor::core {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Keeps the OS code, such as address_in_use from bind, in the system category.
[[noreturn]] void throw_errno(int error) {
  throw boost::system::system_error(error, boost::system::system_category());
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

enum class Sharing { Alone, WithGroup };

// A TCP socket bound to 127.0.0.1 at `port`, close-on-exec and non-blocking.
int bound_socket(std::uint16_t port, Sharing sharing) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    throw_errno(errno);
  }
  const int one = 1;
  int failed = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Only group sockets set SO_REUSEPORT, so a socket bound Alone fails on a port that any socket
  // already holds, group sockets included.
  if (failed == 0 && sharing == Sharing::WithGroup) {
    failed = ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  const sockaddr_in address = loopback(port);
  if (failed == 0) {
    failed = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  // Each step runs only if the one before succeeded. errno is copied before close, which may
  // change it.
  if (failed != 0) {
    const int error = errno;
    ::close(fd);
    throw_errno(error);
  }
  return fd;
}

// Held while the daemon serves the port.
int lock_port(std::uint16_t port) {
  // The name is per port, so a second daemon on the same port fails here, and errno is reported.
  const int fd = util::hold_abstract_name(fmt::format("vorn-vantor/credential-port/{}", port));
  if (fd < 0) {
    throw_errno(errno);
  }
  return fd;
}

} // namespace

tcp::acceptor bind_credential_listener(const asio::any_io_executor& executor, std::uint16_t port) {
  const int fd = bound_socket(port, Sharing::Alone);
  if (::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    throw_errno(error);
  }
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  // The descriptor is closed here before throwing, so a failed hand-over leaks nothing.
  if (ec) {
    ::close(fd);
    throw boost::system::system_error(ec);
  }
  return acceptor;
}

CredentialListeners::~CredentialListeners() { close(); }

// The moved-from object keeps no lock and no sockets, so its destructor closes nothing.
CredentialListeners::CredentialListeners(CredentialListeners&& other) noexcept
    : port_(other.port_), lock_(std::exchange(other.lock_, -1)),
      sockets_(std::exchange(other.sockets_, {})) {}

CredentialListeners& CredentialListeners::operator=(CredentialListeners&& other) noexcept {
  if (this != &other) {
    // This object's own descriptors are closed before it takes the other's.
    close();
    port_ = other.port_;
    lock_ = std::exchange(other.lock_, -1);
    sockets_ = std::exchange(other.sockets_, {});
  }
  return *this;
}

void CredentialListeners::close() {
  for (const int fd : sockets_) {
    // Entries set to -1 by take now belong to an acceptor and are skipped.
    if (fd >= 0) {
      ::close(fd);
    }
  }
  sockets_.clear();
  if (lock_ >= 0) {
    ::close(std::exchange(lock_, -1));
  }
}

tcp::acceptor CredentialListeners::take(std::size_t index, const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), sockets_.at(index), ec);
  if (ec) {
    throw boost::system::system_error(ec);
  }
  // Marked -1 only after assign succeeded. A failed take leaves the socket with the group, and
  // at() throws out_of_range for a bad index.
  sockets_[index] = -1;
  return acceptor;
}

std::vector<int> CredentialListeners::neighbours(std::size_t index) const {
  std::vector<int> copies;
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if (i == index || sockets_[i] < 0) {
      continue;
    }
    // One call gives a duplicate with close-on-exec already set. On failure, the copies made so
    // far are closed before throwing.
    const int fd = ::fcntl(sockets_[i], F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      const int error = errno;
      for (const int copy : copies) {
        ::close(copy);
      }
      throw_errno(error);
    }
    copies.push_back(fd);
  }
  return copies;
}

CredentialListeners bind_credential_listeners(std::uint16_t port, std::size_t count) {
  CredentialListeners group;
  if (port != 0) {
    // The lock is taken first: if another daemon holds it, lock_port throws before anything is
    // bound. The probe socket is closed at once; it exists only to make bind throw address_in_use.
    group.lock_ = lock_port(port);
    // Anyone else on the port, also a socket that would let this group join it.
    ::close(bound_socket(port, Sharing::Alone));
  }
  // At least one socket is made even when count is 0. For port 0, the first socket binds a free
  // port, and later ones use the port it got.
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    const int fd = bound_socket(group.port_ == 0 ? port : group.port_, Sharing::WithGroup);
    // Stored before listen, so a throw from listen or getsockname leaves the descriptor to the
    // group's destructor.
    group.sockets_.push_back(fd);
    if (::listen(fd, SOMAXCONN) != 0) {
      throw_errno(errno);
    }
    if (group.port_ == 0) {
      sockaddr_in address{};
      socklen_t size = sizeof address;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw_errno(errno);
      }
      group.port_ = ntohs(address.sin_port);
      // With port 0, the lock can only be taken once the kernel has picked the port.
      if (group.lock_ < 0) {
        group.lock_ = lock_port(group.port_);
      }
    }
  }
  return group;
}

} // namespace vantor::core
