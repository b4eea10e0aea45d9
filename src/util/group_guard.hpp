// What leads a run's own process group (ProcessGroup::New in util/process.hpp); for
// util/process.cpp alone.
#pragma once

#include "util/fd.hpp"

#include <sys/types.h>

namespace vantor::util {

// The leader of a child's own group, a process of ours that runs no program: it holds the read
// end of a pipe whose write end only we hold. When we end, however we end (SIGKILL, a crash),
// the pipe's end of file tells it, and it kills its whole group. While it lives the group's id
// cannot be given to anybody else.
class GroupGuard {
public:
  GroupGuard() = default;
  ~GroupGuard() { release(); }
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;

  // False, with errno set, when it cannot be started.
  bool start();

  // The group's id: the guard's pid; -1 before start().
  pid_t group() const { return pid_; }

  // The run is over, its group ended as the run decided: the guard goes without a signal.
  void release();

private:
  [[noreturn]] static void guard(int watched);

  pid_t pid_ = -1;
  Fd write_end_;
};

} // namespace vantor::util
