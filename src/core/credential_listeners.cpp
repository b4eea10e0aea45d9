#include "core/credential_listeners.hpp"

#include "util/file_lock.hpp"
#include "util/socket_table.hpp"

#include <arpa/inet.h>
#include <boost/system/system_error.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

namespace vantor::core {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

[[noreturn]] void throw_errno(int error) {
  throw boost::system::system_error(error, boost::system::system_category());
}

enum class Family { V4, V6 };
enum class Sharing { Alone, WithGroup };

// A TCP socket bound to 127.0.0.1 (or ::1, for IPv6 only) at `port`, close-on-exec and
// non-blocking.
int bound_socket(Family family, std::uint16_t port, Sharing sharing) {
  const int fd = ::socket(family == Family::V4 ? AF_INET : AF_INET6,
                          SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    throw_errno(errno);
  }
  const int one = 1;
  int failed = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (failed == 0 && sharing == Sharing::WithGroup) {
    failed = ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  if (failed == 0 && family == Family::V4) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    failed = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else if (failed == 0) {
    failed = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    if (failed == 0) {
      failed = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
  }
  if (failed != 0) {
    const int error = errno;
    ::close(fd);
    throw_errno(error);
  }
  return fd;
}

// A machine without IPv6, or whose loopback interface has no ::1: nobody can bind it.
bool without_loopback6(const boost::system::system_error& e) {
  return e.code().value() == EADDRNOTAVAIL || e.code().value() == EAFNOSUPPORT;
}

// Whether ::1 can be bound at `port`; throws address_in_use when someone else holds it.
bool loopback6_free(std::uint16_t port) {
  try {
    ::close(bound_socket(Family::V6, port, Sharing::Alone));
    return true;
  } catch (const boost::system::system_error& e) {
    if (without_loopback6(e)) {
      return false;
    }
    throw;
  }
}

// Held while the daemon serves the port: a file in the daemon's private directory, named after
// the port, so that no other user can take it.
int lock_port(const std::filesystem::path& lock_dir, std::uint16_t port) {
  const int fd = util::hold_file_lock(lock_dir / fmt::format("credential-port-{}.lock", port));
  if (fd < 0) {
    throw_errno(errno == EWOULDBLOCK ? EADDRINUSE : errno);
  }
  return fd;
}

ino_t inode_of(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

} // namespace

tcp::acceptor bind_credential_listener(const asio::any_io_executor& executor, std::uint16_t port) {
  const int fd = bound_socket(Family::V4, port, Sharing::Alone);
  if (::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    throw_errno(error);
  }
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    throw boost::system::system_error(ec);
  }
  return acceptor;
}

CredentialListeners::~CredentialListeners() { close(); }

CredentialListeners::CredentialListeners(CredentialListeners&& other) noexcept
    : port_(other.port_), lock_(std::exchange(other.lock_, -1)),
      sockets_(std::exchange(other.sockets_, {})), sockets6_(std::exchange(other.sockets6_, {})) {}

CredentialListeners& CredentialListeners::operator=(CredentialListeners&& other) noexcept {
  if (this != &other) {
    close();
    port_ = other.port_;
    lock_ = std::exchange(other.lock_, -1);
    sockets_ = std::exchange(other.sockets_, {});
    sockets6_ = std::exchange(other.sockets6_, {});
  }
  return *this;
}

void CredentialListeners::close() {
  for (auto* list : {&sockets_, &sockets6_}) {
    for (const int fd : *list) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    list->clear();
  }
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
  sockets_[index] = -1;
  return acceptor;
}

std::vector<int> CredentialListeners::neighbours(std::size_t index) const {
  std::vector<int> copies;
  const auto copy = [&](int fd) {
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
      const int error = errno;
      for (const int each : copies) {
        ::close(each);
      }
      throw_errno(error);
    }
    copies.push_back(duplicate);
  };
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if (i != index && sockets_[i] >= 0) {
      copy(sockets_[i]);
    }
  }
  for (const int fd : sockets6_) {
    copy(fd);
  }
  return copies;
}

void CredentialListeners::listen_all() {
  for (auto* list : {&sockets_, &sockets6_}) {
    for (const int fd : *list) {
      if (::listen(fd, SOMAXCONN) != 0) {
        throw_errno(errno);
      }
    }
  }
}

bool CredentialListeners::alone_on_port() const {
  const auto listeners = util::loopback_listeners(port_);
  if (!listeners) {
    return true; // nothing to tell by
  }
  std::vector<ino_t> ours;
  for (const auto* list : {&sockets_, &sockets6_}) {
    for (const int fd : *list) {
      ours.push_back(inode_of(fd));
    }
  }
  return std::all_of(listeners->begin(), listeners->end(), [&](const util::TcpSocket& s) {
    return std::find(ours.begin(), ours.end(), s.inode) != ours.end();
  });
}

CredentialListeners bind_credential_listeners(std::uint16_t port, std::size_t count,
                                              const std::filesystem::path& lock_dir) {
  CredentialListeners group;
  count = std::max<std::size_t>(count, 1);
  bool ipv6 = true;
  if (port != 0) {
    if (!lock_dir.empty()) {
      group.lock_ = lock_port(lock_dir, port);
    }
    // Anyone else on the port, on either address, also a socket that would let this group join
    // it.
    ::close(bound_socket(Family::V4, port, Sharing::Alone));
    ipv6 = loopback6_free(port);
  }
  for (std::size_t i = 0; i < count; ++i) {
    group.sockets_.push_back(
        bound_socket(Family::V4, group.port_ == 0 ? port : group.port_, Sharing::WithGroup));
    if (group.port_ == 0) {
      sockaddr_in address{};
      socklen_t size = sizeof address;
      if (::getsockname(group.sockets_.back(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw_errno(errno);
      }
      group.port_ = ntohs(address.sin_port);
      if (group.lock_ < 0 && !lock_dir.empty()) {
        group.lock_ = lock_port(lock_dir, group.port_);
      }
    }
  }
  for (std::size_t i = 0; ipv6 && i < count; ++i) {
    try {
      group.sockets6_.push_back(bound_socket(Family::V6, group.port_, Sharing::WithGroup));
    } catch (const boost::system::system_error& e) {
      // Only a port the system chose can find IPv6 missing here; it was looked for otherwise.
      if (!without_loopback6(e) || i != 0) {
        throw;
      }
      ipv6 = false;
    }
  }
  group.listen_all();
  // A daemon of another directory of this user that probed the port at the same moment may
  // have joined the group; the kernel lists it once it listens. Whoever finds the other there
  // leaves, so that never two serve the port (and now and then neither does).
  if (port != 0 && !group.alone_on_port()) {
    throw_errno(EADDRINUSE);
  }
  return group;
}

} // namespace vantor::core
