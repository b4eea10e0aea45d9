// Drives run_picker in a child process on a pseudo-terminal, as a user at a terminal would, with
// standard output on a pipe (as under the shell wrapper) that must stay empty.
#include "tui/picker.hpp"

#include "support/pty.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantor::tui {
namespace {

using namespace std::chrono_literals;
using plugin::Context;
using testing::read_until;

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

struct PtyRun {
  pid_t pid = -1;
  int master = -1;
  int stdout_read = -1;
  int report_read = -1;
  std::string screen;
};

PtyRun start_picker(unsigned short columns = 40, const std::string& drawn = "Search: _") {
  int report_pipe[2];
  EXPECT_EQ(::pipe2(report_pipe, O_CLOEXEC), 0);
  const testing::PtyChild child =
      testing::start_on_pty(12, columns, [&] { picker_child(report_pipe[1]); });
  ::close(report_pipe[1]);
  PtyRun run;
  run.pid = child.pid;
  run.master = child.master;
  run.stdout_read = child.stdout_read;
  run.report_read = report_pipe[0];
  EXPECT_TRUE(read_until(run.master, run.screen, drawn)) << run.screen;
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
    const int status = testing::wait_for_exit(run.pid, 10s, "the picker");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(report, c.outcome);
    run.screen += testing::read_for(run.master, 5s);
    expect_restored(run);
    EXPECT_EQ(testing::read_for(run.stdout_read, 5s), "") << c.keys;
    close_run(run);
  }
}

// However narrow the terminal, started so or resized to it, the picker draws what fits, takes
// keys and gives the terminal back.
TEST(PickerPty, AnyWidthFromOneColumnUp) {
  struct Case {
    unsigned short columns;
    std::optional<unsigned short> resized_to;
  };
  for (const Case& c : std::vector<Case>{{1, {}}, {2, {}}, {3, {}}, {40, 2}, {40, 1}}) {
    SCOPED_TRACE(std::to_string(c.columns) + " -> " + std::to_string(c.resized_to.value_or(0)));
    // A frame is drawn once the cursor is sent home after the alternate screen.
    PtyRun run = start_picker(c.columns, "\x1b[1;1H");
    if (c.resized_to) {
      winsize size{12, *c.resized_to, 0, 0};
      ASSERT_EQ(::ioctl(run.master, TIOCSWINSZ, &size), 0);
      ASSERT_EQ(::kill(run.pid, SIGWINCH), 0);
      // The next frame, drawn for the new size.
      std::string redrawn;
      EXPECT_TRUE(read_until(run.master, redrawn, "\x1b[12;1H")) << redrawn;
      run.screen += redrawn;
    }
    ASSERT_EQ(::write(run.master, "\x1b[B\r", 4), 4);
    std::string report;
    EXPECT_TRUE(read_until(run.report_read, report, "chosen 2/B")) << report;
    const int status = testing::wait_for_exit(run.pid, 10s, "the picker");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    run.screen += testing::read_for(run.master, 5s);
    expect_restored(run);
    close_run(run);
  }
}

// Keys that arrive together are handled before the next frame: typed in one go after the first
// frame, a filter and Enter choose without a frame for each key.
TEST(PickerPty, KeysThatArriveTogetherGetOneFrame) {
  PtyRun run = start_picker();
  const std::string keys = "gam\r";
  ASSERT_EQ(::write(run.master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  std::string report;
  EXPECT_TRUE(read_until(run.report_read, report, "chosen proj")) << report;
  testing::wait_for_exit(run.pid, 10s, "the picker");
  run.screen += testing::read_for(run.master, 5s);
  expect_restored(run);
  EXPECT_EQ(run.screen.find("Search: g"), std::string::npos) << run.screen;
  close_run(run);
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
  const int status = testing::wait_for_exit(run.pid, 10s, "the picker");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  expect_restored(run);
  EXPECT_EQ(testing::read_for(run.report_read, 5s), "");
  EXPECT_EQ(testing::read_for(run.stdout_read, 5s), "");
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
  const int status = testing::wait_for_exit(pid, 10s, "the picker");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing::read_for(report_pipe[0], 5s),
            "error no terminal to show the picker on (cannot open "
            "/dev/tty: No such device or address)");
  EXPECT_EQ(testing::read_for(out_pipe[0], 5s), "");
  ::close(out_pipe[0]);
  ::close(report_pipe[0]);
}

} // namespace
} // namespace vantor::tui
