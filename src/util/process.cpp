/*
 * Runs a child process through posix_spawn and supervises it to the end. run_process checks the
 * spec, opens pipes and the null device, builds the spawn file actions and attributes, spawns,
 * closes its copies of the child's pipe ends and hands over to supervise. supervise is one poll
 * loop over the stdin, stdout and stderr pipes, the child's process descriptor, the cancel
 * descriptor and the hang-up watch. Each pass updates exited, drain_end and stop_end, and these
 * decide when finish signals and reaps the child. peek_exit sees the exit without reaping, so the
 * child's id stays taken until finish waits for it.
 */
#include "util/process.hpp"

#include "util/group_guard.hpp"
#include "util/spawn_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

extern char** environ;

namespace vantor::util {

namespace {

using Clock = std::chrono::steady_clock;

// ORs O_NONBLOCK into the current flags, so reads and writes in the poll loop return EAGAIN
// instead of blocking on a full or empty pipe.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A status that is neither an exit nor a signal death leaves both fields unset.
void record_status(ProcessResult& result, int status) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
}

// Drains what is readable now, keeping at most `limit` bytes in `into`; closes the descriptor
// at end of file.
void read_available(Fd& fd, std::string& into, std::size_t limit, bool& truncated) {
  char buffer[16384];
  // Keeps reading until EAGAIN or the descriptor closes, so one readiness event drains the whole
  // pipe and not just one buffer.
  while (fd.open()) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      // room is zero once into holds limit bytes, so later data is read and dropped but still
      // marks truncation; for example, limit 10, 8 held and 5 read: 2 kept, truncated set.
      const std::size_t room = limit - std::min(limit, into.size());
      const auto got = static_cast<std::size_t>(n);
      into.append(buffer, std::min(room, got));
      truncated = truncated || got > room;
    } else if (n == 0) {
      // Closing at end of file takes the stream out of later polls and makes streams_open false
      // once both are closed.
      fd.reset();
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else {
      // Any other read error is treated like end of file.
      fd.reset();
    }
  }
}

class Child {
public:
  // If pidfd_open fails there is no process descriptor, and supervise then finds the exit by
  // polling.
  Child(pid_t pid) : pid_(pid) {
    pidfd_ = Fd(above_stdio(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
  }
  pid_t pid() const { return pid_; }
  // -1 when the kernel offers no process descriptors; then we poll with a short period.
  int pidfd() const { return pidfd_.get(); }

private:
  pid_t pid_;
  Fd pidfd_;
};

struct Pipes {
  Fd in_write;
  Fd out_read;
  Fd err_read;
};

// The spec's settings as supervise uses them: an absolute deadline, a raw cancel pointer whose
// owner outlives the run, and the group id to signal.
struct Supervision {
  std::optional<Clock::time_point> deadline;
  ProcessCancel* cancel = nullptr;
  bool own_group = false;
  // The child's group (the guard's id) when it has one of its own.
  pid_t group = -1;
  // The largest possible string size, so by default nothing is dropped.
  std::size_t capture_limit = std::string().max_size();
  std::optional<std::chrono::milliseconds> drain_after_exit;
  std::optional<std::chrono::milliseconds> stop_grace;
  // -1 means no hang-up watch; supervise also stops watching on POLLNVAL.
  int hangup_fd = -1;
};

// Sees whether the child has exited without reaping it.
Spawned<bool> peek_exit(pid_t pid, ProcessResult& result) {
  // Zeroed so that when WNOHANG finds nothing to report, si_pid stays 0 and the check below reads
  // it as still running.
  siginfo_t info{};
  int r;
  do {
    // WNOWAIT leaves the child a zombie, so its id cannot be reused before finish reaps it.
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    return SpawnError{SpawnError::Kind::WaitFailed, errno};
  }
  if (info.si_pid != pid) {
    return false;
  }
  if (info.si_code == CLD_EXITED) {
    result.exit_code = info.si_status;
  } else {
    result.term_signal = info.si_status;
  }
  return true;
}

// Rounds up so that a wait never ends just short of the time point: 1.2 ms left gives 2. A time
// point already passed gives 0, which makes poll return at once.
int millis_until(Clock::time_point until) {
  const auto left = until - Clock::now();
  return left <= Clock::duration::zero()
             ? 0
             : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// -1 is poll's "no limit", so it gives way to any finite bound: earlier(-1, 500) is 500,
// earlier(300, 500) is 300.
int earlier(int wait_ms, int other_ms) {
  return wait_ms < 0 ? other_ms : std::min(wait_ms, other_ms);
}

bool hung_up(short revents) { return (revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0; }

// Feeds stdin, collects stdout and stderr, and reaps the child, all bounded by the deadline,
// the cancel token and the hang-up watch.
std::optional<SpawnError> supervise(const Child& child, Pipes& pipes, std::string_view input,
                                    const Supervision& how, ProcessResult& result) {
  ProcessCancel* const cancel = how.cancel;
  // Kept as a local copy because a descriptor that poll reports as invalid is dropped for the rest
  // of the loop, while how stays const.
  int hangup_fd = how.hangup_fd;
  std::size_t written = 0;
  // With no input, closing at once gives the child end of file instead of an idle pipe.
  if (pipes.in_write.open() && input.empty()) {
    pipes.in_write.reset();
  }
  for (Fd* fd : {&pipes.in_write, &pipes.out_read, &pipes.err_read}) {
    if (fd->open()) {
      set_nonblocking(fd->get());
    }
  }
  bool exited = false;
  std::optional<Clock::time_point> drain_end;
  // Set once the child (or what it left in its group) is being ended.
  std::optional<Clock::time_point> stop_end;
  // When the stop began while the child still ran, its exit ends the wait at once. Otherwise the
  // grace period is spent waiting for the group to close the streams.
  bool stopping_a_running_child = false;
  // A negative id sends the signal to the whole process group.
  auto signal_child = [&](int sig) { ::kill(how.own_group ? -how.group : child.pid(), sig); };
  // With a grace period, SIGTERM goes out now and stop_end lies at the end of the grace. Without
  // one, stop_end is now, so the next pass calls finish, which sends SIGKILL.
  auto begin_stop = [&] {
    stopping_a_running_child = !exited;
    if (how.stop_grace) {
      signal_child(SIGTERM);
      stop_end = Clock::now() + *how.stop_grace;
    } else {
      stop_end = Clock::now();
    }
  };
  auto streams_open = [&] { return pipes.out_read.open() || pipes.err_read.open(); };
  // Ends whatever is left and reaps the child (the guard pins the group's id meanwhile).
  auto finish = [&]() -> std::optional<SpawnError> {
    // After a stop, SIGKILL also goes to the child's own group when the child has exited, because
    // other members may remain. A lone child that has already exited is not signalled.
    if (stop_end && (how.own_group || !exited)) {
      signal_child(SIGKILL);
    }
    int status = 0;
    // This is the only place the child is reaped; the zombie kept by peek_exit is cleared here.
    if (wait_blocking(child.pid(), status) < 0) {
      return SpawnError{SpawnError::Kind::WaitFailed, errno};
    }
    // Keeps the status peek_exit already recorded.
    if (!exited) {
      record_status(result, status);
    }
    return std::nullopt;
  };
  // A cancel or a hang-up: the one who wanted the run is gone.
  auto abandon = [&] {
    result.cancelled = true;
    if (!exited || how.own_group) {
      begin_stop();
    } else {
      pipes.out_read.reset();
      pipes.err_read.reset();
    }
  };

  while (true) {
    if (stop_end) {
      // During a stop, the loop ends at stop_end, or earlier once the child has exited and either
      // it was running when the stop began or both streams have closed.
      const bool waited_enough = exited && (stopping_a_running_child || !streams_open());
      if (waited_enough || Clock::now() >= *stop_end) {
        return finish();
      }
    } else if (exited && !streams_open()) {
      return finish();
    }
    if (exited) {
      // Nobody reads the rest of the input any more.
      pipes.in_write.reset();
    }
    int wait_ms = -1;
    if (stop_end) {
      wait_ms = millis_until(*stop_end);
    } else {
      // Once the child has exited within its time, the drain (when there is one) bounds the
      // rest: it did not time out.
      const bool deadline_applies = how.deadline && !(exited && how.drain_after_exit);
      if (deadline_applies && Clock::now() >= *how.deadline) {
        result.timed_out = true;
        begin_stop();
        // Loops again so that the stop branch sets the wait before the next poll.
        continue;
      }
      if (drain_end && Clock::now() >= *drain_end) {
        if (how.own_group) {
          begin_stop();
          continue;
        }
        // Whatever still holds the streams open runs on without us reading them.
        pipes.out_read.reset();
        pipes.err_read.reset();
        continue;
      }
      if (deadline_applies) {
        wait_ms = millis_until(*how.deadline);
      }
      if (drain_end) {
        wait_ms = earlier(wait_ms, millis_until(*drain_end));
      }
      // Checking the flag also covers a token whose fd() is -1, which poll cannot watch.
      if (cancel != nullptr && cancel->cancelled()) {
        abandon();
        continue;
      }
    }
    if (!exited && child.pidfd() < 0) {
      // Without a process descriptor, an exit is noticed only by peek_exit, so poll wakes at least
      // every 10 ms.
      wait_ms = earlier(wait_ms, 10);
    }

    // There is one slot for each watched descriptor. add skips closed or unused ones and returns
    // -1 for them, so fired() is false for those slots.
    pollfd fds[6];
    nfds_t count = 0;
    auto add = [&](int fd, short events) -> int {
      if (fd < 0) {
        return -1;
      }
      fds[count] = pollfd{fd, events, 0};
      return static_cast<int>(count++);
    };
    // Once a stop has begun, cancel and hang-up are no longer watched: the run is already ending.
    const bool watching = !stop_end;
    const int in_slot = add(pipes.in_write.get(), POLLOUT);
    const int out_slot = add(pipes.out_read.get(), POLLIN);
    const int err_slot = add(pipes.err_read.get(), POLLIN);
    const int child_slot = add(exited ? -1 : child.pidfd(), POLLIN);
    const int cancel_slot = add(watching && cancel != nullptr ? cancel->fd() : -1, POLLIN);
    // POLLRDHUP asks for the peer's hang-up; POLLHUP and POLLERR are reported even without asking.
    const int hangup_slot = add(watching ? hangup_fd : -1, POLLRDHUP);

    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      // errno is saved first because finish makes further system calls.
      const int error_number = errno;
      if (!stop_end) {
        stop_end = Clock::now();
      }
      // Even on a failed poll, the child is killed and reaped before the error is reported.
      // finish's own result is ignored in favour of poll's error.
      finish();
      return SpawnError{SpawnError::Kind::WaitFailed, error_number};
    }
    auto fired = [&](int slot) { return slot >= 0 && fds[slot].revents != 0; };

    if (fired(in_slot)) {
      // Writes until the pipe is full, and written keeps the offset so that later passes go on
      // from there.
      while (written < input.size()) {
        const ssize_t n =
            write_no_sigpipe(pipes.in_write.get(), input.data() + written, input.size() - written);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        } else {
          // The child closed its standard input; the rest is dropped.
          written = input.size();
        }
      }
      // Closing after the last byte gives the child end of file on its standard input.
      if (written >= input.size()) {
        pipes.in_write.reset();
      }
    }
    if (fired(out_slot)) {
      read_available(pipes.out_read, result.out, how.capture_limit, result.out_truncated);
    }
    if (fired(err_slot)) {
      read_available(pipes.err_read, result.err, how.capture_limit, result.err_truncated);
    }
    // Without a process descriptor this check runs on every pass.
    if (!exited && (child.pidfd() < 0 || fired(child_slot))) {
      const Spawned<bool> ended = peek_exit(child.pid(), result);
      if (!ended) {
        return ended.error();
      }
      if (ended.value()) {
        exited = true;
        // A run that is already stopping is bounded by stop_end, so no drain is started.
        if (how.drain_after_exit && !stop_end) {
          drain_end = Clock::now() + *how.drain_after_exit;
        }
      }
    }
    if (!stop_end && fired(cancel_slot)) {
      abandon();
    }
    if (!stop_end && fired(hangup_slot)) {
      // A descriptor that is not open stops the watch instead of ending the run.
      if ((fds[hangup_slot].revents & POLLNVAL) != 0) {
        hangup_fd = -1;
      } else if (hung_up(fds[hangup_slot].revents)) {
        abandon();
      }
    }
  }
}

} // namespace

RunResult run_process(const ProcessSpec& spec) {
  // An empty argv is reported as a program that was not found.
  if (spec.argv.empty()) {
    return SpawnError{SpawnError::Kind::NotFound, ENOENT};
  }
  // The token of the innermost CancelScope on this thread, if any. If it is already cancelled,
  // nothing is started and only cancelled is set.
  const std::shared_ptr<ProcessCancel> cancel = current_process_cancel();
  if (cancel && cancel->cancelled()) {
    ProcessResult abandoned;
    abandoned.cancelled = true;
    return abandoned;
  }
  auto program = resolve_program(spec.argv[0], spec.env);
  if (!program) {
    return program.error();
  }

  Fd null_fd;
  const bool needs_null = spec.stdin_mode == Input::Null || spec.stdout_mode == Output::Null ||
                          spec.stderr_mode == Output::Null;
  // A single null descriptor serves every stream set to Null.
  if (needs_null && !(null_fd = open_null()).open()) {
    return start_error(errno);
  }
  Pipes ours;
  Fd in_read;
  Fd out_write;
  Fd err_write;
  // Our ends go into ours. The child's ends are placed on 0 to 2 by the file actions below.
  if (spec.stdin_mode == Input::Text && !make_pipe(in_read, ours.in_write)) {
    return start_error(errno);
  }
  if (spec.stdout_mode == Output::Capture && !make_pipe(ours.out_read, out_write)) {
    return start_error(errno);
  }
  if (spec.stderr_mode == Output::Capture && !make_pipe(ours.err_read, err_write)) {
    return start_error(errno);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (spec.stdin_mode) {
  case Input::Null:
    posix_spawn_file_actions_adddup2(&actions, null_fd.get(), 0);
    break;
  case Input::Text:
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
    break;
  case Input::Inherit:
    break;
  }
  // stdout first: Output::Stderr means our stderr, before the child's own is redirected.
  switch (spec.stdout_mode) {
  case Output::Capture:
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    break;
  case Output::Null:
    posix_spawn_file_actions_adddup2(&actions, null_fd.get(), 1);
    break;
  case Output::Stderr:
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    break;
  case Output::Inherit:
    break;
  }
  switch (spec.stderr_mode) {
  case Output::Capture:
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    break;
  case Output::Null:
    posix_spawn_file_actions_adddup2(&actions, null_fd.get(), 2);
    break;
  case Output::Stderr:
  case Output::Inherit:
    break;
  }
  // Descriptors opened elsewhere without O_CLOEXEC (by libraries, or by other threads racing
  // with us) must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (spec.cwd) {
    posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &signals_to_reset());
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // guard lives until run_process returns, after supervise has reaped the child, so the group id
  // it holds stays valid throughout.
  GroupGuard guard;
  if (spec.group == ProcessGroup::New) {
    if (!guard.start()) {
      const int error_number = errno;
      // Both objects are initialised by now, so this error path must destroy them.
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      return start_error(error_number);
    }
    posix_spawnattr_setpgroup(&attr, guard.group());
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv = c_strings(spec.argv);
  std::vector<char*> envp;
  if (spec.env) {
    envp = c_strings(*spec.env);
  }
  // Taken just before the spawn, so the time spent starting the program counts toward the timeout.
  const std::optional<Clock::time_point> deadline =
      spec.timeout ? std::optional(Clock::now() + *spec.timeout) : std::nullopt;
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.value().c_str(), &actions, &attr, argv.data(),
                             spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) {
    return start_error(rc);
  }
  // Our copies of the child's write ends must close, or the read pipes never reach end of file;
  // the same goes for the read end of the child's stdin.
  in_read.reset();
  out_write.reset();
  err_write.reset();
  null_fd.reset();

  ProcessResult result;
  const Child child(pid);
  Supervision how;
  how.deadline = deadline;
  how.cancel = cancel.get();
  how.own_group = spec.group == ProcessGroup::New;
  how.group = guard.group();
  if (spec.capture_limit) {
    how.capture_limit = *spec.capture_limit;
  }
  how.drain_after_exit = spec.drain_after_exit;
  how.stop_grace = spec.stop_grace;
  how.hangup_fd = spec.end_on_hangup;
  // On a wait failure the partial result is discarded and only the error is returned.
  if (auto failed = supervise(child, ours, spec.stdin_text, how, result)) {
    return *failed;
  }
  return result;
}

} // namespace vantor::util
