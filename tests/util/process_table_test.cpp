#include "util/process_table.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

namespace vantor::util {
namespace {

struct StatCase {
  std::string text;
  std::optional<std::string> name; // none: not a stat line
  char state = '?';
  std::uint64_t start_time = 0;
};

void PrintTo(const StatCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ProcStat : public ::testing::TestWithParam<StatCase> {};

TEST_P(ProcStat, ReadsNameStateAndStartTime) {
  const auto info = parse_proc_stat(GetParam().text);
  ASSERT_EQ(info.has_value(), GetParam().name.has_value());
  if (info) {
    EXPECT_EQ(info->name, *GetParam().name);
    EXPECT_EQ(info->state, GetParam().state);
    EXPECT_EQ(info->start_time, GetParam().start_time);
  }
}

// Fields 4 to 21 of a real line, then the start time and what follows it.
const std::string kMiddle = "1 2 3 0 -1 4194560 120 0 0 0 1 2 0 0 20 0 1 0 ";

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcStat,
    ::testing::Values(StatCase{"42 (tvk) S " + kMiddle + "123456 2000 300\n", "tvk", 'S', 123456},
                      // A name holding blanks and parentheses ends at the last ")".
                      StatCase{"42 (a) b (c) Z " + kMiddle + "99 0\n", "a) b (c", 'Z', 99},
                      StatCase{"42 () R " + kMiddle + "7", "", 'R', 7},
                      StatCase{"42 (tvk) S 1 2 3", std::nullopt},
                      StatCase{"42 tvk S " + kMiddle + "1", std::nullopt},
                      StatCase{"42 (tvk) SS " + kMiddle + "1", std::nullopt},
                      StatCase{"42 (tvk) S " + kMiddle + "12x", std::nullopt},
                      StatCase{"", std::nullopt}));

TEST(ProcStatus, EffectiveUidIsTheSecondField) {
  EXPECT_EQ(parse_effective_uid("Name:\ttvk\nUid:\t1000\t1001\t1002\t1003\nGid:\t5\t5\t5\t5\n"),
            1001u);
  EXPECT_EQ(parse_effective_uid("Uid:\t0\t0\t0\t0\n"), 0u);
  EXPECT_EQ(parse_effective_uid("Name:\ttvk\nGid:\t5\t5\t5\t5\n"), std::nullopt);
  EXPECT_EQ(parse_effective_uid("Name:\tUid:\nUid:\t1\n"), std::nullopt);
}

struct WayOutCase {
  std::string name;
  char state;
  std::uint32_t flags;
  std::string status; // the extra lines of /proc/<pid>/status
  bool exiting;
  bool gone;
};

void PrintTo(const WayOutCase& c, std::ostream* out) { *out << c.name; }

class WayOut : public ::testing::TestWithParam<WayOutCase> {};

// A daemon killed with many connections open is on its way out long before its entry goes.
TEST_P(WayOut, TellsAProcessOnItsWayOutFromOneThatHasGone) {
  const auto& c = GetParam();
  auto info = parse_proc_stat(fmt::format("42 (tvk) {} 1 2 3 0 -1 {} 120 0 0 0 1 2 0 0 20 0 1 0 "
                                          "123456 2000 300\n",
                                          c.state, c.flags));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->flags, c.flags);
  parse_status_extras("Name:\ttvk\n" + c.status + "Uid:\t1\t1\t1\t1\n", *info);
  EXPECT_EQ(info->exiting(), c.exiting);
  EXPECT_EQ(info->gone(), c.gone);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WayOut,
    ::testing::Values(WayOutCase{"Running", 'S', 4194560,
                                 "Threads:\t9\nShdPnd:\t0000000000000000\n", false, false},
                      // Only other signals pending (SIGTERM).
                      WayOutCase{"TermPending", 'S', 4194560,
                                 "Threads:\t9\nShdPnd:\t0000000000004000\n", false, false},
                      WayOutCase{"KillPending", 'R', 4194560,
                                 "Threads:\t9\nShdPnd:\t0000000000000100\n", true, false},
                      WayOutCase{"Exiting", 'R', 4194564,
                                 "Threads:\t9\nShdPnd:\t0000000000000000\n", true, false},
                      WayOutCase{"DumpingCore", 'D', 4195072,
                                 "Threads:\t9\nShdPnd:\t0000000000000000\n", true, false},
                      // The main thread has ended, the others still close the descriptors.
                      WayOutCase{"MainThreadEnded", 'Z', 4194564, "Threads:\t3\n", true, false},
                      WayOutCase{"Zombie", 'Z', 4194564, "Threads:\t1\n", true, true},
                      WayOutCase{"Dead", 'X', 0, "", true, true}),
    [](const auto& param_info) { return param_info.param.name; });

// A child of the test with the given argument vector and environment, whose program writes a
// line to its standard output once it runs; killed and reaped when it goes.
class Child {
public:
  Child(std::vector<std::string> argv, std::vector<std::string> envp) {
    std::vector<char*> args;
    for (auto& a : argv) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (auto& v : envp) {
      vars.push_back(v.data());
    }
    vars.push_back(nullptr);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(ready[1], 1);
      ::execve(args[0], args.data(), vars.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    // The name changes when exec begins, the environment's place is set a moment later: the
    // program's own output is the sign that both are in place.
    pollfd readable{.fd = ready[0], .events = POLLIN, .revents = 0};
    char byte = 0;
    if (::poll(&readable, 1, 10'000) == 1) {
      (void)::read(ready[0], &byte, 1);
    }
    ::close(ready[0]);
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

private:
  pid_t pid_;
};

TEST(ProcessTable, ReadsAnotherProcess) {
  const std::string marker = "marker-" + std::to_string(::getpid());
  Child child({"/bin/sh", "-c", "echo; while :; do sleep 1; done", marker},
              {"A=1", "EMPTY=", "HOME=/x"});
  const auto info = read_process_info(child.pid());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "sh");
  EXPECT_EQ(info->effective_uid, ::geteuid());
  EXPECT_FALSE(info->ended());
  // The start time names the process: the same on every read, later for a later process.
  EXPECT_EQ(read_process_info(child.pid())->start_time, info->start_time);
  EXPECT_GE(info->start_time, read_process_info(::getpid())->start_time);

  EXPECT_EQ(process_environment(child.pid()),
            (std::vector<std::string>{"A=1", "EMPTY=", "HOME=/x"}));
  EXPECT_EQ(process_cwd(child.pid()), std::filesystem::current_path());

  // Found by the command line joined by spaces, only for its user.
  EXPECT_EQ(find_processes("done " + marker, ::geteuid()), std::vector<pid_t>{child.pid()});
  EXPECT_EQ(find_processes("done  " + marker, ::geteuid()), std::vector<pid_t>{});
  EXPECT_EQ(find_processes(marker, ::geteuid() + 1), std::vector<pid_t>{});
}

TEST(ProcessTable, EndedAndMissingProcesses) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(0);
  }
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  const auto zombie = read_process_info(pid);
  ASSERT_TRUE(zombie);
  EXPECT_TRUE(zombie->ended());
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(read_process_info(pid), std::nullopt);
  EXPECT_EQ(process_environment(pid), std::nullopt);
  EXPECT_EQ(process_cwd(pid), std::nullopt);
  EXPECT_EQ(read_process_info(0), std::nullopt);
  EXPECT_EQ(read_process_info(-1), std::nullopt);
}

} // namespace
} // namespace vantor::util
