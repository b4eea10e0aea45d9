/*
 * Implements the helpers that the child-starting code shares: the program's lookup on PATH, moving
 * new descriptors above 0-2, recording before main which signals children get back to the default,
 * reaping with waitpid, and writing to a pipe with SIGPIPE held back. open_null and make_pipe both
 * rely on above_stdio.
 */
#include "util/spawn_support.hpp"

#include "util/env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vantor::util {

namespace fs = std::filesystem;

namespace {

// The set a child gets back to the default: those of ours that were not already ignored when this
// process started (a job started in the background keeps its ignored SIGINT in its children).
class InheritedSignals {
public:
  InheritedSignals() {
    sigemptyset(&reset_);
    for (const int sig : kSignalsWeChange) {
      struct sigaction current {};
      // sigaction with a null new action only reads the current disposition; a signal whose query
      // fails is left out of the set.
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

} // namespace

const sigset_t& signals_to_reset() { return inherited_signals.to_reset(); }

std::string SpawnError::message() const { return std::system_category().message(error_number); }

SpawnError start_error(int error_number) {
  return {error_number == ENOENT ? SpawnError::Kind::NotFound : SpawnError::Kind::StartFailed,
          error_number};
}

int above_stdio(int fd) {
  if (fd < 0 || fd > 2) {
    return fd;
  }
  // Duplicates to the lowest free descriptor at 3 or above, then closes the original; errno is
  // saved so that a failed duplicate's error survives close. A negative fd, from a failed open or
  // pipe, passes through with its errno.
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

namespace {

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    // Needs the name followed by '=', so PATHX=... is not taken for PATH; the first match wins,
    // and "PATH=" yields an empty value.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

} // namespace

Spawned<std::string> resolve_program(const std::string& name,
                                     const std::optional<std::vector<std::string>>& env) {
  if (name.empty()) {
    return SpawnError{SpawnError::Kind::NotFound, ENOENT};
  }
  // A name with a slash is not searched; when it cannot be made absolute it is returned as given.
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
    // Directories and missing files are skipped; a regular file without execute permission records
    // EACCES but the search goes on, so a later executable still wins and only a search with no
    // executable reports StartFailed with EACCES.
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
    // The pointers are into `strings`, which must outlive the returned vector's use and stay
    // unchanged meanwhile.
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
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE already pending before the write is not this call's to consume.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  // The failed write raised SIGPIPE while it was blocked; taking it with a zero timeout keeps it
  // from being delivered once the old mask returns.
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

} // namespace vantor::util
