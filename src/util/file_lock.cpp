#include "util/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantor::util {

namespace {

int fail(int fd) {
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

// A lock file nobody else can open: ours, a plain file, for us alone.
bool private_lock_file(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 077) == 0;
}

} // namespace

int hold_file_lock(const std::filesystem::path& path) {
  // Non-blocking, so that a pipe put in its place cannot hold the open up.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0 || !private_lock_file(fd)) {
    // Another file takes its place; a descriptor someone holds on the old one locks nothing.
    if (fd >= 0) {
      ::close(fd);
    }
    ::unlink(path.c_str());
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      return -1;
    }
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return fail(fd);
  }
  return fd;
}

} // namespace vantor::util
