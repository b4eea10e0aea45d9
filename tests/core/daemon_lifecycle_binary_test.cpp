// The daemon's life beside commands of the built program: a daemon killed under load followed by
// several commands at once, a damaged daemon.pid, and a daemon without a credential port that
// starts beside a command. Whatever runs at once, one daemon serves the directory, named by its
// pid file, reported by `status` and stopped by `logout`.
#include "core/daemon_control.hpp"
#include "support/exec_world.hpp"
#include "support/run_binary.hpp"
#include "support/serve_child.hpp"
#include "util/process_table.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kNoContext = "No active context. Run: tvk use <pattern>";

// The daemon processes (`serve`) started in this home, gone ones left out.
std::vector<pid_t> daemons_of(const TestEnv& env) {
  std::vector<pid_t> found;
  const std::string home = "HOME=" + env.home().string();
  for (const pid_t pid : util::find_processes(" serve", ::geteuid())) {
    const auto info = util::read_process_info(pid);
    const auto environment = util::process_environment(pid);
    if (info && !info->gone() && environment &&
        std::find(environment->begin(), environment->end(), home) != environment->end()) {
      found.push_back(pid);
    }
  }
  return found;
}

std::optional<pid_t> pid_file_of(const TestEnv& env) {
  return core::read_pid_file(env.config_dir());
}

// Waits (bounded) until `done` holds; false when it never does.
bool eventually(const std::function<bool()>& done) {
  for (int round = 0; round < 400; ++round) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(25ms);
  }
  return done();
}

std::string describe(const TestEnv& env) {
  std::string text = "daemon.pid: ";
  const auto pid = pid_file_of(env);
  text += pid ? std::to_string(*pid) : "<none>";
  text += "; daemons:";
  for (const pid_t each : daemons_of(env)) {
    text += " " + std::to_string(each);
  }
  return text;
}

// A home signed in to the fake portal whose daemon serves the AWS endpoint on a port of its own.
struct DaemonHome {
  CredentialWorld world;
  std::uint16_t port = world.hand_port_to_daemon("auto_reauth = false\n");
  std::string token;

  const TestEnv& env() const { return world.env; }

  bool endpoint_answers() const {
    return http_get(port, "/credentials", "Bearer " + token).ends_with(kNoContext);
  }

  // The one daemon of this home once things have settled: daemon.pid names it, no other daemon
  // process of the home is left, and its endpoint answers.
  std::optional<pid_t> settled() {
    std::optional<pid_t> daemon;
    const bool ok = eventually([&] {
      if (token.empty() && fs::exists(env().config_dir() / "session-token")) {
        token = read_file(env().config_dir() / "session-token");
      }
      daemon = pid_file_of(env());
      return daemon && daemons_of(env()) == std::vector<pid_t>{*daemon} && endpoint_answers();
    });
    return ok ? daemon : std::nullopt;
  }

  // Starts the daemon as a command does and waits for it.
  pid_t start() {
    const BinaryRun status = run_binary(env(), {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    const auto daemon = settled();
    EXPECT_TRUE(daemon) << describe(env());
    return daemon.value_or(-1);
  }

  void expect_status_running() const {
    const BinaryRun status = run_binary(env(), {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("Daemon: running\n"), std::string::npos) << status.out;
  }

  // `logout` ends the daemon, and no daemon of the home is left.
  void expect_logout_stops(pid_t daemon) const {
    const BinaryRun logout = run_binary(env(), {"logout"});
    EXPECT_EQ(logout.status, 0) << logout.err;
    EXPECT_TRUE(eventually([&] { return daemons_of(env()).empty(); })) << describe(env());
    const auto info = util::read_process_info(daemon);
    EXPECT_TRUE(!info || info->gone()) << daemon;
  }
};

// 256 connections to the endpoint, half of them in the middle of a request.
std::vector<int> load(std::uint16_t port) {
  std::vector<int> open;
  for (int i = 0; i < 256; ++i) {
    const int fd = connect_loopback(port);
    if (fd < 0) {
      break;
    }
    if (i % 2 == 0) {
      (void)!::send(fd, "GET /credentials HTTP/1.1\r\nHost: x\r\n", 36, MSG_NOSIGNAL);
    }
    open.push_back(fd);
  }
  return open;
}

struct KillCase {
  std::string name;
  std::vector<std::vector<std::string>> commands;
  int rounds;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledUnderLoadTest : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledUnderLoadTest, CommandsAtOnceLeaveOneDaemonNamedByItsPidFile) {
  const KillCase& c = GetParam();
  DaemonHome home;
  home.world.answer_as_the_portal();
  pid_t daemon = home.start();
  ASSERT_GT(daemon, 0);

  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<int> open = load(home.port);
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    std::vector<BinaryRun> runs(c.commands.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < c.commands.size(); ++i) {
      threads.emplace_back([&, i] { runs[i] = run_binary(home.env(), c.commands[i]); });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    for (const int fd : open) {
      ::close(fd);
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].status, 0) << c.commands[i][0] << "\n" << runs[i].err;
    }
    const auto now = home.settled();
    ASSERT_TRUE(now) << describe(home.env());
    EXPECT_NE(*now, daemon);
    daemon = *now;
    home.expect_status_running();
    EXPECT_EQ(pid_file_of(home.env()), daemon);
  }
  home.expect_logout_stops(daemon);
}

const std::vector<std::string> kStatus = {"status"};
const std::vector<std::string> kCredentialProcess = {"credential-process", "--context",
                                                     "111111111111/Admin"};
const std::vector<std::string> kExec = {"exec", "-c", "111111111111/Admin", "--", "true"};

INSTANTIATE_TEST_SUITE_P(
    Commands, KilledUnderLoadTest,
    ::testing::Values(
        KillCase{"StatusAndCredentialProcess", {kStatus, kCredentialProcess}, 8},
        KillCase{"StatusExecAndCredentialProcess", {kStatus, kExec, kCredentialProcess}, 8}),
    [](const auto& param_info) { return param_info.param.name; });

// A process that is not ours: the test's own, or a child that sleeps.
struct DamageCase {
  std::string name;
  // What daemon.pid holds instead of the daemon's pid; none: it is removed.
  std::function<std::optional<std::string>(pid_t sleeper)> content;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedPidFileTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedPidFileTest, TheServingDaemonIsFoundReportedWrittenAgainAndStopped) {
  DaemonHome home;
  const pid_t daemon = home.start();
  ASSERT_GT(daemon, 0);
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const fs::path pid_file = core::daemon_pid_path(home.env().config_dir());
  const auto damage = [&] {
    if (const auto content = GetParam().content(sleeper)) {
      home.env().write_file(pid_file, *content);
    } else {
      fs::remove(pid_file);
    }
  };

  damage();
  home.expect_status_running();
  // The daemon writes its pid again; nothing replaced it meanwhile.
  EXPECT_TRUE(eventually([&] { return pid_file_of(home.env()) == daemon; }))
      << describe(home.env());
  EXPECT_EQ(daemons_of(home.env()), std::vector<pid_t>{daemon});

  damage();
  home.expect_logout_stops(daemon);
  // Only the daemon was signalled.
  EXPECT_EQ(::kill(sleeper, 0), 0);
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedPidFileTest,
    ::testing::Values(
        DamageCase{"Garbage", [](pid_t) { return std::optional<std::string>("not a pid\n"); }},
        DamageCase{"Missing", [](pid_t) { return std::optional<std::string>(); }},
        DamageCase{"TheTestItself",
                   [](pid_t) { return std::optional<std::string>(std::to_string(::getpid())); }},
        DamageCase{
            "ASleepingProcess",
            [](pid_t sleeper) { return std::optional<std::string>(std::to_string(sleeper)); }}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(DamagedPidFile, NamingTheDaemonOfAnotherDirectoryLeavesThatOneServing) {
  DaemonHome home;
  DaemonHome other;
  const pid_t daemon = home.start();
  const pid_t theirs = other.start();
  ASSERT_GT(daemon, 0);
  ASSERT_GT(theirs, 0);
  const fs::path pid_file = core::daemon_pid_path(home.env().config_dir());

  home.env().write_file(pid_file, std::to_string(theirs));
  home.expect_status_running();
  EXPECT_TRUE(eventually([&] { return pid_file_of(home.env()) == daemon; }))
      << describe(home.env());

  home.env().write_file(pid_file, std::to_string(theirs));
  home.expect_logout_stops(daemon);
  // The other directory's daemon was left alone and still serves.
  EXPECT_EQ(other.settled(), theirs) << describe(other.env());
}

// Waits (bounded) until the child runs the program (its command line is no longer the test's).
bool runs_serve(pid_t pid) {
  return eventually([&] {
    std::error_code ec;
    const fs::path cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    return fs::exists(cmdline, ec) &&
           read_file(cmdline).find(std::string("serve\0", 6)) != std::string::npos;
  });
}

TEST(DaemonWithoutCredentialPort, StartingBesideACommandIsNeverReplaced) {
  TestEnv env;
  env.write_file(env.config_dir() / "initialized.json", "{}\n");
  env.write_file(env.config_dir() / "config.toml",
                 "[providers.aws]\nenabled = false\n\n[providers.gcp]\nauto_reauth = false\n");
  env.write_script("gcloud", "#!/bin/sh\necho 'not signed in' >&2\nexit 1\n");
  env.set("VORN_CLI_DISPATCHED", "1");

  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto daemon = std::make_unique<ServeChild>(env, std::vector<std::string>{"serve"});
    ASSERT_TRUE(runs_serve(daemon->pid()));
    // While it starts: before or after it bound its socket, wrote its pid.
    const BinaryRun status = run_binary(env, {"status"});
    EXPECT_EQ(status.status, 0) << status.err;

    // It was left to come up, and it is the only daemon.
    EXPECT_TRUE(eventually([&] {
      return pid_file_of(env) == daemon->pid() &&
             daemons_of(env) == std::vector<pid_t>{daemon->pid()};
    })) << describe(env);
    EXPECT_EQ(::kill(daemon->pid(), SIGTERM), 0);
    EXPECT_EQ(daemon->finish(), 0) << daemon->err();
    EXPECT_TRUE(daemon->err().ends_with("\nShutting down...\n")) << daemon->err();
    EXPECT_TRUE(eventually([&] { return daemons_of(env).empty(); })) << describe(env);
  }
}

} // namespace
} // namespace vantor::testing
