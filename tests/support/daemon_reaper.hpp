// For end-to-end tests whose command starts the daemon: a free port for it, and the daemon
// stopped by its pid when the test ends.
#pragma once

#include "support/test_env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace vantor::testing {

// A port nobody listens on right now.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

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
