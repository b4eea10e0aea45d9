#include "util/process.hpp"

#include "util/descriptors.hpp"
#include "util/spawn_support.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vantor::util {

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
      if (sigismember(&signals_to_reset(), sig) == 1) {
        ::sigaction(sig, &default_action, nullptr);
      }
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int target = 0; target <= 2; ++target) {
      ::dup2(null_fd.get(), target);
    }
    // Everything above 2 closes at exec, the report pipe included (end of file tells the
    // starter that the program runs).
    close_descriptors_from(3, Closing::OnExec);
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
