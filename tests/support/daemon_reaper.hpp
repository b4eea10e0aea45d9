// For end-to-end tests whose command starts the daemon: the daemon stopped by its pid when the
// test ends (a free port for it comes from support/loopback.hpp).
#pragma once

#include "support/loopback.hpp"
#include "support/test_env.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace vantor::testing {

// Stops the daemon the command started (found through its pid file) when the test ends.
class DaemonReaper {
  using path = std::filesystem::path;

public:
  explicit DaemonReaper(const TestEnv& env) : pid_file_(env.config_dir() / "daemon.pid") {}
  ~DaemonReaper() {
    using namespace std::chrono_literals;
    // The daemon writes its pid right after binding its port; give it a moment.
    for (int round = 0; round < 100 && !std::filesystem::exists(pid_file_); ++round) {
      std::this_thread::sleep_for(50ms);
    }
    if (!std::filesystem::exists(pid_file_)) {
      return;
    }
    const pid_t pid = std::stoi(read_file(pid_file_));
    if (pid <= 1 || !is_serve(pid)) {
      return;
    }
    ::kill(pid, SIGTERM);
    for (int round = 0; round < 100 && ::kill(pid, 0) == 0 && is_serve(pid); ++round) {
      std::this_thread::sleep_for(50ms);
    }
    if (::kill(pid, 0) == 0 && is_serve(pid)) {
      ::kill(pid, SIGKILL);
    }
  }

  bool started() const { return std::filesystem::exists(pid_file_); }

private:
  static bool is_serve(pid_t pid) {
    std::error_code ec;
    const path cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    if (!std::filesystem::exists(cmdline, ec)) {
      return false;
    }
    return read_file(cmdline).find(std::string("serve\0", 6)) != std::string::npos;
  }
  path pid_file_;
};

} // namespace vantor::testing
