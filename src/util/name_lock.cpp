/*
 * Binds a Unix stream socket to an abstract-namespace name and returns it; the bound descriptor is
 * the lock.
 */
#include "util/name_lock.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vantor::util {

int hold_abstract_name(std::string_view name) {
  sockaddr_un address{};
  // sun_path[0] stays 0: the abstract namespace.
  if (name.size() + 1 > sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length stops at the name's last byte: abstract names are not NUL-terminated, so the
  // leading zero and the name are all the kernel compares.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

} // namespace vantor::util
