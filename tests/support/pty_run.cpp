/*
 * Runs a program under forkpty on a fixed 30x100 terminal with the TestEnv's environment. A test
 * waits for text with expect, types with send and collects the exit status with wait. all_ holds
 * every byte read by expect and wait, and mark_ advances past each match, so successive expects
 * find output in order.
 */
#include "support/pty_run.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vantor::testing {

using Clock = std::chrono::steady_clock;

PtyRun::PtyRun(const TestEnv& env, const std::vector<std::string>& args)
    : PtyRun(env, VANTOR_TEST_BINARY, args) {}

PtyRun::PtyRun(const TestEnv& env, const std::filesystem::path& program,
               const std::vector<std::string>& args) {
  const std::string path = program.string();
  std::vector<std::string> argv_text{program == VANTOR_TEST_BINARY ? "tvk" : path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = env.envp();
  // The char* arrays point into argv_text and env_text. They are built before the fork, so the
  // child does nothing but execve or _exit.
  std::vector<char*> argv;
  for (auto& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  winsize size{};
  size.ws_row = 30;
  size.ws_col = 100;
  // forkpty puts the child's standard streams on the new terminal; a failure leaves pid_ at -1,
  // which the destructor skips.
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ == 0) {
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

PtyRun::~PtyRun() {
  // wait() sets pid_ to -1 once it has reaped the program, so a finished program is not signalled
  // or waited for again.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) {
    ::close(master_);
  }
}

bool PtyRun::expect(std::string_view needle, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto found = all_.find(needle, mark_);
    if (found != std::string::npos) {
      // Moving mark_ past the match means a repeated needle needs a new occurrence. Example: with
      // all_ "a ok b ok", expect("ok") sets mark_ to 4, and the next expect("ok") finds the match
      // at 7 and sets mark_ to 9.
      mark_ = found + needle.size();
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) {
      // EINTR is retried. Any other error, such as the one after the program closes the terminal,
      // ends the wait with a final search.
      if (n < 0 && errno == EINTR) {
        continue;
      }
      return all_.find(needle, mark_) != std::string::npos;
    }
    all_.append(buffer, static_cast<std::size_t>(n));
  }
}

void PtyRun::send(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n <= 0) {
      return;
    }
    // write may take fewer bytes than offered, so the rest goes next round; an error or a
    // zero-byte write drops the remainder without notice.
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

int PtyRun::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // Keep the terminal drained so that the program never blocks on writing.
    pollfd p{master_, POLLIN, 0};
    // The 20 ms poll also paces the waitpid checks below.
    if (::poll(&p, 1, 20) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) {
        all_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Example: a program ended by SIGKILL (9) yields 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  // pid_ stays set here, so the destructor kills and reaps the program that did not end.
  return -1;
}

} // namespace vantor::testing
