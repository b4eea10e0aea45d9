#include "util/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace vantor::util {

namespace {

std::size_t as_size(rlim_t value) {
  if (value == RLIM_INFINITY || value > std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(value);
}

std::atomic<int> close_range_failure{0};

// Not in <linux/close_range.h> on every system that has the call.
constexpr unsigned kCloseRangeCloexec = 1U << 2;

void close_one(int fd, Closing how) {
  if (how == Closing::OnExec) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  } else {
    ::close(fd);
  }
}

// The layout getdents64 fills in.
struct DirEntry {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Closes what /proc/self/fd lists from `first` up; false when it cannot be read. The listing
// goes by descriptor number, so closing what it has shown does not disturb the rest of it.
bool close_listed(unsigned first, Closing how) {
  const int dir = static_cast<int>(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) {
    return false;
  }
  alignas(DirEntry) char buffer[4096];
  for (;;) {
    const long size = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (size < 0 && errno == EINTR) {
      continue;
    }
    if (size <= 0) {
      break;
    }
    for (long at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const DirEntry*>(buffer + at);
      at += entry->reclen;
      unsigned long fd = 0;
      const char* digit = entry->name;
      for (; *digit >= '0' && *digit <= '9'; ++digit) {
        fd = fd * 10 + static_cast<unsigned long>(*digit - '0');
      }
      if (digit == entry->name || *digit != '\0' || fd < first ||
          fd == static_cast<unsigned long>(dir)) {
        continue; // ".", "..", or ours
      }
      close_one(static_cast<int>(fd), how);
    }
  }
  ::close(dir);
  return true;
}

} // namespace

void close_descriptors_from(unsigned first, Closing how) noexcept {
  const int failure = close_range_failure.load(std::memory_order_relaxed);
  if (failure == 0 && ::syscall(SYS_close_range, first, ~0U,
                                how == Closing::OnExec ? kCloseRangeCloexec : 0U) == 0) {
    return;
  }
  if (close_listed(first, how)) {
    return;
  }
  // No /proc: every number the limit allows, within the kernel's usual ceiling.
  constexpr unsigned kMost = 1U << 20;
  rlimit limit{};
  unsigned end = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    end = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kMost
              ? kMost
              : static_cast<unsigned>(limit.rlim_cur);
  }
  for (unsigned fd = first; fd < end; ++fd) {
    close_one(static_cast<int>(fd), how);
  }
}

void fail_close_range_for_tests(int error) noexcept {
  close_range_failure.store(error, std::memory_order_relaxed);
}

std::size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 1024;
  }
  return as_size(limit.rlim_cur);
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    // Refused (an infinite hard limit beyond the kernel's nr_open): the old limit stays.
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return descriptor_limit();
}

} // namespace vantor::util
