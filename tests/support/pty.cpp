/*
 * Drives a child process on a pseudo-terminal. start_on_pty forks with forkpty and sends the
 * child's stdout to a separate pipe, keeping drawn output apart from printed output. read_until
 * and read_for gather from either descriptor against a deadline. wait_for_exit reaps the child, or
 * kills it and records a test failure.
 */
#include "support/pty.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

namespace vantor::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool read_until(int fd, std::string& collected, std::string_view needle,
                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (collected.find(needle) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The time left is recomputed each round, so empty or interrupted polls still respect the
    // overall deadline.
    if (left <= 0ms) {
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of stream or a read error ends the wait; the answer is then whether the needle had
    // already arrived.
    if (n <= 0) {
      return collected.find(needle) != std::string::npos;
    }
    collected.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_for(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  // The needle is one the stream is not expected to carry, so read_until runs until the stream
  // ends or time runs out, keeping everything it read.
  read_until(fd, out, std::string_view("\x01\x02never", 7), timeout);
  return out;
}

int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout, std::string_view what) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    // Checks every 5 ms with WNOHANG. Past the deadline the child is killed and reaped so no
    // zombie remains, and the status returned is the one left by the kill.
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << what << " did not end";
      return status;
    }
    std::this_thread::sleep_for(5ms);
  }
  return status;
}

PtyChild start_on_pty(std::uint16_t rows, std::uint16_t columns,
                      const std::function<void()>& in_child) {
  int out_pipe[2];
  // The pipe is O_CLOEXEC, but dup2 onto STDOUT_FILENO makes a copy without the flag, so a program
  // exec'd by in_child keeps writing to the pipe.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = columns;
  PtyChild child;
  child.pid = ::forkpty(&child.master, nullptr, nullptr, &ws);
  if (child.pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    // The _exit(127) below runs only if in_child returns, for example after a failed exec.
    in_child();
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  // The write end was closed in the parent just above, so this read end sees end of stream once
  // the child and whatever it started are done.
  child.stdout_read = out_pipe[0];
  // A failed forkpty leaves pid at -1 and master unset; the test is marked failed, but the struct
  // is still returned.
  EXPECT_GE(child.pid, 0);
  return child;
}

} // namespace vantor::testing
