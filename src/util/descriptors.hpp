// The process's open file descriptors: their limit, and closing them in a new child.
#pragma once

#include <cstddef>

namespace vantor::util {

// Raises the soft limit on open descriptors to the hard limit, so that a long-lived server is
// not the first to run out. Returns the soft limit in force afterwards (also when raising
// failed).
std::size_t raise_descriptor_limit();

// The soft limit on open descriptors now.
std::size_t descriptor_limit();

enum class Closing {
  Now,
  OnExec, // marked close-on-exec, so that they stay open until the program is executed
};

// Closes every descriptor from `first` up, for a child between fork and exec: it makes only
// async-signal-safe calls. close_range where the kernel has it and lets us call it (a seccomp
// filter may refuse it); else one by one, as /proc/self/fd lists them, or, without /proc, up
// to the soft limit.
void close_descriptors_from(unsigned first, Closing how = Closing::Now) noexcept;

// For tests: from now on, this process and the children it forks take close_range to fail with
// `error` (ENOSYS: the kernel lacks it; EPERM: a filter refuses it); 0 ends that.
void fail_close_range_for_tests(int error) noexcept;

} // namespace vantor::util
