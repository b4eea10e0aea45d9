#include "util/process.hpp"

#include "util/env.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace vantor::util {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

thread_local std::shared_ptr<ProcessCancel> current_cancel;

// The signals whose disposition this program may set to "ignore": `exec` ignores SIGINT and
// SIGQUIT while its child runs, and libraries may ignore SIGPIPE. Caught signals fall back to the
// default at exec by themselves. Every other disposition is the one we were started with and
// passes on untouched (so `nohup` still works through us).
constexpr int kSignalsWeChange[] = {SIGINT, SIGQUIT, SIGPIPE};

// The set a child gets back to the default: those of ours that were not already ignored when this
// process started (a job started in the background keeps its ignored SIGINT in its children).
class InheritedSignals {
public:
  InheritedSignals() {
    sigemptyset(&reset_);
    for (const int sig : kSignalsWeChange) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
        sigaddset(&reset_, sig);
      }
    }
  }
  const sigset_t& to_reset() const { return reset_; }

private:
  sigset_t reset_;
};

// Taken before main() runs, so before anything of ours changed a disposition.
const InheritedSignals inherited_signals;

class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

private:
  int fd_ = -1;
};

SpawnError start_error(int error_number) {
  return {error_number == ENOENT ? SpawnError::Kind::NotFound : SpawnError::Kind::StartFailed,
          error_number};
}

// Keeps our own descriptors clear of 0-2, so that setting up the child's standard streams can
// never overwrite one of them (possible when we were started with a standard stream closed).
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) {
    return fd;
  }
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

Fd open_null() { return Fd(above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC))); }

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  read_end = Fd(above_stdio(fds[0]));
  write_end = Fd(above_stdio(fds[1]));
  return read_end.open() && write_end.open();
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The file to execute for argv[0], searched in the folders of PATH (path_entries).
Spawned<std::string> resolve_program(const std::string& name,
                                     const std::optional<std::vector<std::string>>& env) {
  if (name.empty()) {
    return SpawnError{SpawnError::Kind::NotFound, ENOENT};
  }
  if (name.find('/') != std::string::npos) {
    std::error_code ec;
    fs::path absolute = fs::absolute(name, ec);
    return ec ? name : absolute.string();
  }
  std::string path;
  if (env) {
    path = env_value(*env, "PATH").value_or("/bin:/usr/bin");
  } else if (const char* ours = std::getenv("PATH")) {
    path = ours;
  } else {
    path = "/bin:/usr/bin";
  }
  int failure = ENOENT;
  for (const std::string_view dir : path_entries(path)) {
    std::error_code ec;
    fs::path candidate = fs::absolute(fs::path(dir) / name, ec);
    struct stat st {};
    if (!ec && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        return candidate.string();
      }
      failure = EACCES;
    }
  }
  return SpawnError{failure == ENOENT ? SpawnError::Kind::NotFound : SpawnError::Kind::StartFailed,
                    failure};
}

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) {
    out.push_back(const_cast<char*>(s.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

pid_t wait_blocking(pid_t pid, int& status) {
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

void record_status(ProcessResult& result, int status) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
}

// Writes to a child's standard input without letting a child that stops reading raise SIGPIPE
// in our process: the signal is blocked on this thread for the write and a pending one that the
// write caused is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

// Drains what is readable now, keeping at most `limit` bytes in `into`; closes the descriptor
// at end of file.
void read_available(Fd& fd, std::string& into, std::size_t limit, bool& truncated) {
  char buffer[16384];
  while (fd.open()) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = limit - std::min(limit, into.size());
      const auto got = static_cast<std::size_t>(n);
      into.append(buffer, std::min(room, got));
      truncated = truncated || got > room;
    } else if (n == 0) {
      fd.reset();
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else {
      fd.reset();
    }
  }
}

class Child {
public:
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

struct Supervision {
  std::optional<Clock::time_point> deadline;
  ProcessCancel* cancel = nullptr;
  bool own_group = false;
  // The child's group (the guard's id) when it has one of its own.
  pid_t group = -1;
  std::size_t capture_limit = std::string().max_size();
  std::optional<std::chrono::milliseconds> drain_after_exit;
  std::optional<std::chrono::milliseconds> stop_grace;
  int hangup_fd = -1;
};

// Sees whether the child has exited without reaping it.
Spawned<bool> peek_exit(pid_t pid, ProcessResult& result) {
  siginfo_t info{};
  int r;
  do {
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

int millis_until(Clock::time_point until) {
  const auto left = until - Clock::now();
  return left <= Clock::duration::zero()
             ? 0
             : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

int earlier(int wait_ms, int other_ms) {
  return wait_ms < 0 ? other_ms : std::min(wait_ms, other_ms);
}

bool hung_up(short revents) { return (revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0; }

// Feeds stdin, collects stdout and stderr, and reaps the child, all bounded by the deadline,
// the cancel token and the hang-up watch.
std::optional<SpawnError> supervise(const Child& child, Pipes& pipes, std::string_view input,
                                    const Supervision& how, ProcessResult& result) {
  ProcessCancel* const cancel = how.cancel;
  int hangup_fd = how.hangup_fd;
  std::size_t written = 0;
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
  bool stopping_a_running_child = false;
  auto signal_child = [&](int sig) { ::kill(how.own_group ? -how.group : child.pid(), sig); };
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
    if (stop_end && (how.own_group || !exited)) {
      signal_child(SIGKILL);
    }
    int status = 0;
    if (wait_blocking(child.pid(), status) < 0) {
      return SpawnError{SpawnError::Kind::WaitFailed, errno};
    }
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
      if (cancel != nullptr && cancel->cancelled()) {
        abandon();
        continue;
      }
    }
    if (!exited && child.pidfd() < 0) {
      wait_ms = earlier(wait_ms, 10);
    }

    pollfd fds[6];
    nfds_t count = 0;
    auto add = [&](int fd, short events) -> int {
      if (fd < 0) {
        return -1;
      }
      fds[count] = pollfd{fd, events, 0};
      return static_cast<int>(count++);
    };
    const bool watching = !stop_end;
    const int in_slot = add(pipes.in_write.get(), POLLOUT);
    const int out_slot = add(pipes.out_read.get(), POLLIN);
    const int err_slot = add(pipes.err_read.get(), POLLIN);
    const int child_slot = add(exited ? -1 : child.pidfd(), POLLIN);
    const int cancel_slot = add(watching && cancel != nullptr ? cancel->fd() : -1, POLLIN);
    const int hangup_slot = add(watching ? hangup_fd : -1, POLLRDHUP);

    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error_number = errno;
      if (!stop_end) {
        stop_end = Clock::now();
      }
      finish();
      return SpawnError{SpawnError::Kind::WaitFailed, error_number};
    }
    auto fired = [&](int slot) { return slot >= 0 && fds[slot].revents != 0; };

    if (fired(in_slot)) {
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
    if (!exited && (child.pidfd() < 0 || fired(child_slot))) {
      const Spawned<bool> ended = peek_exit(child.pid(), result);
      if (!ended) {
        return ended.error();
      }
      if (ended.value()) {
        exited = true;
        if (how.drain_after_exit && !stop_end) {
          drain_end = Clock::now() + *how.drain_after_exit;
        }
      }
    }
    if (!stop_end && fired(cancel_slot)) {
      abandon();
    }
    if (!stop_end && fired(hangup_slot)) {
      if ((fds[hangup_slot].revents & POLLNVAL) != 0) {
        hangup_fd = -1;
      } else if (hung_up(fds[hangup_slot].revents)) {
        abandon();
      }
    }
  }
}

} // namespace

std::string SpawnError::message() const { return std::system_category().message(error_number); }

// cancel() runs in signal handlers.
static_assert(std::atomic<bool>::is_always_lock_free);

ProcessCancel::ProcessCancel() : fd_(above_stdio(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {}

ProcessCancel::~ProcessCancel() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void ProcessCancel::cancel() {
  if (cancelled_.exchange(true)) {
    return;
  }
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }
}

CancelScope::CancelScope(std::shared_ptr<ProcessCancel> token)
    : previous_(std::exchange(current_cancel, std::move(token))) {}

CancelScope::~CancelScope() { current_cancel = std::move(previous_); }

namespace {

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
  bool start() {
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

  pid_t group() const { return pid_; }

  // The run is over, its group ended as the run decided: the guard goes without a signal.
  void release() {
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

private:
  // In the forked child: only async-signal-safe calls.
  [[noreturn]] static void guard(int watched) {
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
    ::syscall(SYS_close_range, 1U, ~0U, 0U);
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

  pid_t pid_ = -1;
  Fd write_end_;
};

} // namespace

RunResult run_process(const ProcessSpec& spec) {
  if (spec.argv.empty()) {
    return SpawnError{SpawnError::Kind::NotFound, ENOENT};
  }
  const std::shared_ptr<ProcessCancel> cancel = current_cancel;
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
  if (needs_null && !(null_fd = open_null()).open()) {
    return start_error(errno);
  }
  Pipes ours;
  Fd in_read;
  Fd out_write;
  Fd err_write;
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
  posix_spawnattr_setsigdefault(&attr, &inherited_signals.to_reset());
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  GroupGuard guard;
  if (spec.group == ProcessGroup::New) {
    if (!guard.start()) {
      const int error_number = errno;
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
  const std::optional<Clock::time_point> deadline =
      spec.timeout ? std::optional(Clock::now() + *spec.timeout) : std::nullopt;
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.value().c_str(), &actions, &attr, argv.data(),
                             spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return start_error(rc);
  }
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
  if (auto failed = supervise(child, ours, spec.stdin_text, how, result)) {
    return *failed;
  }
  return result;
}

namespace {

// What the detached start's helpers report back through the pipe. Each message is written in
// one write() below PIPE_BUF, so messages never interleave.
struct Report {
  char tag; // 'P' the started pid, 'E' exec failed, 'F' fork failed
  int value;
};

[[noreturn]] void report_and_exit(int fd, char tag, int value, int status) {
  const Report report{tag, value};
  [[maybe_unused]] const ssize_t n = ::write(fd, &report, sizeof report);
  ::_exit(status);
}

} // namespace

Spawned<pid_t> spawn_detached(const DetachedSpec& spec) {
  if (spec.argv.empty()) {
    return SpawnError{SpawnError::Kind::NotFound, ENOENT};
  }
  auto program = resolve_program(spec.argv[0], spec.env);
  if (!program) {
    return program.error();
  }
  // Everything the children use is prepared here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv = c_strings(spec.argv);
  std::vector<char*> envp = spec.env ? c_strings(*spec.env) : std::vector<char*>{};
  char** const env = spec.env ? envp.data() : environ;
  const char* const path = program.value().c_str();
  const bool new_session = spec.session == Session::New;
  Fd null_fd = open_null();
  if (!null_fd.open()) {
    return start_error(errno);
  }
  Fd report_read;
  Fd report_write;
  if (!make_pipe(report_read, report_write)) {
    return start_error(errno);
  }
  sigset_t none;
  sigemptyset(&none);

  const pid_t helper = ::fork();
  if (helper < 0) {
    return start_error(errno);
  }
  if (helper == 0) {
    const int out = report_write.get();
    const pid_t daemon = ::fork();
    if (daemon < 0) {
      report_and_exit(out, 'F', errno, 1);
    }
    if (daemon > 0) {
      // Exiting hands the grandchild to init, which reaps it.
      report_and_exit(out, 'P', daemon, 0);
    }
    if (new_session) {
      ::setsid();
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (const int sig : kSignalsWeChange) {
      if (sigismember(&inherited_signals.to_reset(), sig) == 1) {
        ::sigaction(sig, &default_action, nullptr);
      }
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int target = 0; target <= 2; ++target) {
      ::dup2(null_fd.get(), target);
    }
    // Everything above 2 closes at exec, the report pipe included (end of file tells the
    // starter that the program runs).
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    ::execve(path, argv.data(), env);
    report_and_exit(out, 'E', errno, 127);
  }

  report_write.reset();
  int status = 0;
  wait_blocking(helper, status);
  std::optional<pid_t> started;
  std::optional<SpawnError> failure;
  Report report{};
  while (true) {
    const ssize_t n = ::read(report_read.get(), &report, sizeof report);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n != static_cast<ssize_t>(sizeof report)) {
      break;
    }
    if (report.tag == 'P') {
      started = report.value;
    } else {
      failure = start_error(report.value);
    }
  }
  if (failure) {
    return *failure;
  }
  if (!started) {
    return SpawnError{SpawnError::Kind::StartFailed, ECHILD};
  }
  return *started;
}

} // namespace vantor::util
