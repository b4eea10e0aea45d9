#include "util/group_guard.hpp"

#include "util/descriptors.hpp"
#include "util/spawn_support.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace vantor::util {

bool GroupGuard::start() {
  Fd read_end;
  if (!make_pipe(read_end, write_end_)) {
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    return false;
  }
  if (pid == 0) {
    guard(read_end.get());
  }
  pid_ = pid;
  // Also here, so that the group exists before the child joins it, whichever runs first.
  ::setpgid(pid_, pid_);
  return true;
}

void GroupGuard::release() {
  if (pid_ < 0) {
    return;
  }
  const char done = 'd';
  [[maybe_unused]] const ssize_t n = write_no_sigpipe(write_end_.get(), &done, 1);
  write_end_.reset();
  int status = 0;
  wait_blocking(pid_, status);
  pid_ = -1;
}

// In the forked child: only async-signal-safe calls.
void GroupGuard::guard(int watched) {
  ::setpgid(0, 0);
  // What a run sends its group to end it is not meant for the guard; SIGKILL reaches it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::sigaction(sig, &ignore, nullptr);
  }
  // Nothing of ours stays open in it (our standard streams least of all: a client waits for
  // their end) but the watched pipe.
  ::dup2(watched, 0);
  close_descriptors_from(1);
  char byte = 0;
  ssize_t n;
  do {
    n = ::read(0, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // We are gone (also when we went before it got here): so is the group.
    ::kill(0, SIGKILL);
  }
  ::_exit(0);
}

} // namespace vantor::util
