// A program on a pseudo-terminal of its own for the benchmarks that type into one, read as a
// terminal would, with the time of what arrives.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr std::uint16_t kRows = 40;
inline constexpr std::uint16_t kColumns = 120;

inline double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A program on a pseudo-terminal of its own, read as a terminal would.
class PtySession {
public:
  PtySession(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::optional<std::filesystem::path>& input) {
    winsize size{};
    size.ws_row = kRows;
    size.ws_col = kColumns;
    started_ = Clock::now();
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) {
      throw std::runtime_error("forkpty failed");
    }
    if (pid_ == 0) {
      if (input) {
        const int fd = ::open(input->c_str(), O_RDONLY);
        ::dup2(fd, STDIN_FILENO);
      }
      std::vector<std::string> args = argv;
      std::vector<std::string> vars = env;
      std::vector<char*> c_args;
      for (auto& a : args) {
        c_args.push_back(a.data());
      }
      c_args.push_back(nullptr);
      std::vector<char*> c_env;
      for (auto& e : vars) {
        c_env.push_back(e.data());
      }
      c_env.push_back(nullptr);
      ::execve(c_args[0], c_args.data(), c_env.data());
      ::_exit(127);
    }
  }
  ~PtySession() {
    if (pid_ > 0 && !finish("\x1b", 1s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }

  // Sends `keys` (Esc ends a picker, "exit\n" a shell) and reads until the program ends;
  // whether it ended within `limit`.
  bool finish(std::string_view keys, std::chrono::milliseconds limit) {
    send(keys);
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      drain(10ms);
    }
    return false;
  }

  // Reads until what arrived since the last settle() holds `needle` `count` times; the time of
  // that read, nothing when `limit` passed first.
  std::optional<Clock::time_point> expect(std::string_view needle, std::size_t count,
                                          std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    std::size_t seen = 0;
    std::size_t from = 0;
    for (;;) {
      for (auto at = output_.find(needle, from); at != std::string::npos;
           at = output_.find(needle, from)) {
        ++seen;
        from = at + needle.size();
      }
      if (seen >= count) {
        return Clock::now();
      }
      if (Clock::now() >= until) {
        return std::nullopt;
      }
      drain(10ms);
    }
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  Clock::time_point started() const { return started_; }

  void send(std::string_view keys) {
    while (!keys.empty()) {
      const ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n <= 0) {
        return;
      }
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until nothing arrives for `quiet` after the first byte, which may take up to
  // `first`: the time of the last byte, `since` when none came. What was read is kept in
  // last_output().
  Clock::time_point settle(Clock::time_point since, std::chrono::milliseconds quiet,
                           std::chrono::milliseconds first = 10s) {
    output_.clear();
    if (!drain(first)) {
      return since;
    }
    Clock::time_point last = Clock::now();
    while (drain(quiet)) {
      last = Clock::now();
    }
    return last;
  }

  const std::string& last_output() const { return output_; }

private:
  // One read within `wait`; whether anything came.
  bool drain(std::chrono::milliseconds wait) {
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) {
      return false;
    }
    char buffer[65536];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) {
      return false;
    }
    const std::string_view got(buffer, static_cast<std::size_t>(n));
    output_.append(got);
    // A program that asks where the cursor is gets an answer.
    if (got.find("\x1b[6n") != std::string_view::npos) {
      send("\x1b[1;1R");
    }
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  Clock::time_point started_;
  std::string output_;
};

} // namespace vantor::bench
