// `tvk serve --foreground` of the built program as a child of the test, with its standard
// streams on the null device; stopped by its pid.
#pragma once

#include "support/test_env.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vantor::testing {

// The daemon as our child, stopped by its pid.
class Daemon {
public:
  explicit Daemon(const TestEnv& env) {
    std::vector<std::string> argv_text{VANTOR_TEST_BINARY, "serve", "--foreground"};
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
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Daemon() {
    if (pid_ <= 0 || ended_) {
      return;
    }
    ::kill(pid_, SIGTERM);
    for (int round = 0; round < 100; ++round) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  // Waits (bounded) until the daemon ended by itself; true when it did (it is then reaped).
  bool wait_for_end(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ended_ = true;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

} // namespace vantor::testing
