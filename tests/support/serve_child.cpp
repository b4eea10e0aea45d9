/*
 * Starts the test binary as a long-running child with stdin and stdout on /dev/null and stderr on
 * a pipe, optionally with a different open-file limit. wait_for and finish read that pipe into
 * err_ through read_some. finish also reaps the child and stores its status in status_. When
 * status_ is empty, the destructor sends SIGTERM, waits about 5 s, then sends SIGKILL.
 */
#include "support/serve_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace vantor::testing {

using namespace std::chrono_literals;

ServeChild::ServeChild(const TestEnv& env, const std::vector<std::string>& args,
                       std::optional<rlimit> files) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // argv[0] is the full binary path because execve does not search PATH.
  std::vector<std::string> argv_text{std::string(VANTOR_TEST_BINARY)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = env.envp();
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (auto& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  for (auto& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  // The argument and environment arrays are built before the fork, so the child only redirects,
  // sets the limit and execs.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipe_fds[1], 2);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    // The limit is set after the fork, so it applies only to the child and what it execs; a failed
    // setrlimit is not detected.
    if (files) {
      ::setrlimit(RLIMIT_NOFILE, &*files);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent closed its write end, so read_some sees end of stream once the child and anything
  // that inherited its stderr are gone.
  fd_ = pipe_fds[0];
}

ServeChild::~ServeChild() {
  // A status_ set by finish means the child is already reaped and must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGTERM);
    bool ended = false;
    // 100 rounds of 50 ms give the child about 5 s to exit after SIGTERM.
    for (int round = 0; round < 100 && !ended; ++round) {
      ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended) {
        std::this_thread::sleep_for(50ms);
      }
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ::close(fd_);
}

bool ServeChild::wait_for(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (err_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // read_some also returns false at end of stream, so wait_for gives up as soon as stderr
    // closes.
    if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) {
      return false;
    }
  }
  return true;
}

int ServeChild::finish(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // limit bounds only the draining of stderr; reaping below has its own budget of 200 rounds of
    // 50 ms, about 10 s.
    if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) {
      break;
    }
  }
  int raw = 0;
  for (int round = 0; round < 200; ++round) {
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return *status_;
    }
    ::usleep(50'000);
  }
  // status_ stays empty, so the destructor still stops the child.
  return -1;
}

bool ServeChild::read_some(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) {
    return false;
  }
  char buffer[1024];
  const ssize_t n = ::read(fd_, buffer, sizeof buffer);
  // 0 means every holder of the write end has closed it.
  if (n <= 0) {
    return false;
  }
  err_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

} // namespace vantor::testing
