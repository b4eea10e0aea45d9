/*
 * Holds the cancellation token and the thread-local scope that installs it. run_process reads the
 * token through current_process_cancel, polls its eventfd, which cancel() makes readable, and
 * checks its atomic flag.
 */
#include "util/process.hpp"
#include "util/spawn_support.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace vantor::util {

namespace {

thread_local std::shared_ptr<ProcessCancel> current_cancel;

} // namespace

std::shared_ptr<ProcessCancel> current_process_cancel() { return current_cancel; }

// cancel() runs in signal handlers.
static_assert(std::atomic<bool>::is_always_lock_free);

ProcessCancel::ProcessCancel() : fd_(above_stdio(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {}

ProcessCancel::~ProcessCancel() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void ProcessCancel::cancel() {
  // The exchange lets only the first call write, so the eventfd is bumped once.
  if (cancelled_.exchange(true)) {
    return;
  }
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }
}

// Scopes nest: each one restores the token it replaced when it is destroyed.
CancelScope::CancelScope(std::shared_ptr<ProcessCancel> token)
    : previous_(std::exchange(current_cancel, std::move(token))) {}

CancelScope::~CancelScope() { current_cancel = std::move(previous_); }

} // namespace vantor::util
