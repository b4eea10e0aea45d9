// Drives run_picker in a child process on a pseudo-terminal, as a user at a terminal would, with
// standard output on a pipe (as under the shell wrapper) that must stay empty.
#include "tui/picker.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vantor::tui {
namespace {

using namespace std::chrono_literals;
using plugin::Context;
using Clock = std::chrono::steady_clock;

std::vector<Context> contexts() {
  return {Context{"aws", "1/A", "alpha", {}, {}, {}, "eu-west-1"},
          Context{"aws", "2/B", "beta", {}, {"dangerous"}, {}, ""},
          Context{"gcp", "proj", "gamma", {}, {}, {}, ""}};
}

std::vector<Context> substring(std::string_view pattern, const std::vector<Context>& all) {
  std::vector<Context> out;
  for (const auto& c : all) {
    if (c.display_name.find(pattern) != std::string::npos) {
      out.push_back(c);
    }
  }
  return out;
}

// Runs the picker in the child and reports what it returned on `report`.
[[noreturn]] void picker_child(int report) {
  std::string outcome;
  try {
    const auto chosen = run_picker(contexts(), std::string("1/A"), substring);
    outcome = chosen ? "chosen " + chosen->id : "cancelled";
  } catch (const TerminalError& error) {
    outcome = std::string("error ") + error.what();
  }
  [[maybe_unused]] auto n = ::write(report, outcome.data(), outcome.size());
  ::_exit(0);
}

// Appends what arrives on fd until `needle` is in `collected`, the stream ends or time is up.
bool read_until(int fd, std::string& collected, std::string_view needle,
                std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  while (collected.find(needle) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      return collected.find(needle) != std::string::npos;
    }
    collected.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_all(int fd) {
  std::string out;
  read_until(fd, out, std::string_view("\x01\x02never", 7), 5s);
  return out;
}

int wait_for(pid_t pid, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the picker did not end";
      return status;
    }
    std::this_thread::sleep_for(5ms);
  }
  return status;
}

struct PtyRun {
  pid_t pid = -1;
  int master = -1;
  int stdout_read = -1;
  int report_read = -1;
  std::string screen;
};

PtyRun start_picker() {
  int out_pipe[2];
  int report_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(report_pipe, O_CLOEXEC), 0);
  winsize ws{};
  ws.ws_row = 12;
  ws.ws_col = 40;
  PtyRun run;
  run.pid = ::forkpty(&run.master, nullptr, nullptr, &ws);
  if (run.pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    picker_child(report_pipe[1]);
  }
  ::close(out_pipe[1]);
  ::close(report_pipe[1]);
  run.stdout_read = out_pipe[0];
  run.report_read = report_pipe[0];
  EXPECT_TRUE(read_until(run.master, run.screen, "Search: _")) << run.screen;
  return run;
}

void expect_restored(const PtyRun& run) {
  // Entered, then left the alternate screen, cursor shown again.
  const auto entered = run.screen.find("\x1b[?1049h");
  const auto left = run.screen.rfind("\x1b[?1049l\x1b[?25h");
  ASSERT_NE(entered, std::string::npos);
  ASSERT_NE(left, std::string::npos);
  EXPECT_LT(entered, left);
}

void close_run(PtyRun& run) {
  ::close(run.master);
  ::close(run.stdout_read);
  ::close(run.report_read);
}

TEST(PickerPty, KeysChooseOrCancel) {
  struct Case {
    std::string keys;
    std::string outcome;
  };
  const std::vector<Case> cases{
      {"\x1b[B\r", "chosen 2/B"},
      {"gam\r", "chosen proj"},
      {"zz\r\x7f\x7f\x1b[B\x1b[B\x1b[B\r", "chosen proj"},
      {"\x03\x1b", "cancelled"},
  };
  for (const auto& c : cases) {
    PtyRun run = start_picker();
    ASSERT_EQ(::write(run.master, c.keys.data(), c.keys.size()),
              static_cast<ssize_t>(c.keys.size()));
    std::string report;
    EXPECT_TRUE(read_until(run.report_read, report, c.outcome)) << report;
    const int status = wait_for(run.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(report, c.outcome);
    run.screen += read_all(run.master);
    expect_restored(run);
    EXPECT_EQ(read_all(run.stdout_read), "") << c.keys;
    close_run(run);
  }
}

TEST(PickerPty, SigtermRestoresTheTerminalThenEndsTheProcess) {
  PtyRun run = start_picker();
  termios raw{};
  ASSERT_EQ(::tcgetattr(run.master, &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);

  ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
  EXPECT_TRUE(read_until(run.master, run.screen, "\x1b[?1049l\x1b[?25h")) << run.screen;
  termios after{};
  ASSERT_EQ(::tcgetattr(run.master, &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), ICANON | ECHO);
  const int status = wait_for(run.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  expect_restored(run);
  EXPECT_EQ(read_all(run.report_read), "");
  EXPECT_EQ(read_all(run.stdout_read), "");
  close_run(run);
}

TEST(PickerPty, WithoutATerminalFailsAndWritesNothing) {
  int out_pipe[2];
  int report_pipe[2];
  ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report_pipe, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid(); // no controlling terminal any more
    ::dup2(out_pipe[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDERR_FILENO);
    picker_child(report_pipe[1]);
  }
  ::close(out_pipe[1]);
  ::close(report_pipe[1]);
  const int status = wait_for(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_all(report_pipe[0]), "error no terminal to show the picker on (cannot open "
                                      "/dev/tty: No such device or address)");
  EXPECT_EQ(read_all(out_pipe[0]), "");
  ::close(out_pipe[0]);
  ::close(report_pipe[0]);
}

} // namespace
} // namespace vantor::tui
