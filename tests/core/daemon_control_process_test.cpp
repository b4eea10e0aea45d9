// Stopping and starting daemons, on stand-ins that the process table names like daemons. The
// real daemons of everybody else on this machine are in the same table: a stop must leave them
// alone.
#include "core/daemon_control.hpp"

#include "support/daemon_control_fixture.hpp"
#include "util/process_table.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <regex>

namespace vantor::core::test {
namespace {

using vantor::testing::read_file;

class StopDaemon : public DaemonControlTest {
protected:
  void write_daemon_files() {
    write_pid_file("1");
    write_version_file("0.16.2");
    env.write_file(socket_path(env.config_dir()), "");
  }

  void expect_files_removed() {
    EXPECT_FALSE(fs::exists(daemon_pid_path(env.config_dir())));
    EXPECT_FALSE(fs::exists(daemon_version_path(env.config_dir())));
    EXPECT_FALSE(fs::exists(socket_path(env.config_dir())));
  }

  // The test's environment with the configuration directory moved by `name=value`.
  std::vector<std::string> envp_with(const std::string& name, const std::string& value) const {
    std::vector<std::string> vars;
    for (auto& entry : env.envp()) {
      if (!entry.starts_with(name + "=")) {
        vars.push_back(entry);
      }
    }
    vars.push_back(name + "=" + value);
    return vars;
  }

  bool ended_by(pid_t pid, int signal) {
    int status = 0;
    const bool ended = ::waitpid(pid, &status, 0) == pid;
    std::erase(children, pid);
    return ended && WIFSIGNALED(status) && WTERMSIG(status) == signal;
  }
};

TEST_F(StopDaemon, NothingFoundRemovesTheFilesAtOnce) {
  write_daemon_files();
  remove_pid_file(env.config_dir());
  stop_daemon(control());
  expect_files_removed();
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(StopDaemon, PidFileNamingNoDaemonOfOursSignalsNothing) {
  const pid_t sleeper = start_child({"/bin/sleep", "30"});
  ASSERT_TRUE(wait_for_comm(sleeper, "sleep"));
  const std::vector<std::string> contents = {
      "0", "-1", "1", "letters", "", std::to_string(::getpid()), std::to_string(sleeper)};
  for (const auto& content : contents) {
    write_daemon_files();
    write_pid_file(content);
    stop_daemon(control());
    expect_files_removed();
    EXPECT_TRUE(alive(sleeper)) << content;
    EXPECT_TRUE(sleeps.empty()) << content; // nothing signalled, so nothing to wait for
  }
}

TEST_F(StopDaemon, DaemonThatEndsOnSigterm) {
  const Listener endpoint;
  port = endpoint.port();
  const pid_t daemon = start_stand_in("tvk");
  write_daemon_files();
  write_pid_file(std::to_string(daemon) + "\n");
  EXPECT_TRUE(is_daemon_running(control())); // the process table names the script tvk

  stop_daemon(control());
  int status = 0;
  ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  children.clear();
  expect_files_removed();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_LT(sleeps.size(), 21u);
  EXPECT_EQ(sleeps.back(), 200ms);
  for (const auto& line : logs()) {
    EXPECT_EQ(line.find("SIGKILL"), std::string::npos) << line;
  }
}

TEST_F(StopDaemon, DaemonIgnoringSigtermIsKilledOnceEach) {
  // Named by the pid file and found in the process table as well.
  const pid_t daemon = start_stand_in("vorn-vantor", std::nullopt,
                                      "echo TERM >> " + (env.root() / "terms").string());
  const pid_t sleeper = start_child({"/bin/sleep", "30"});
  ASSERT_TRUE(wait_for_comm(sleeper, "sleep"));
  write_daemon_files();
  write_pid_file(std::to_string(daemon));

  stop_daemon(control());
  EXPECT_TRUE(ended_by(daemon, SIGKILL));
  EXPECT_EQ(wait_for_file(env.root() / "terms"), "TERM\n"); // one SIGTERM, though named twice
  EXPECT_TRUE(alive(sleeper));
  std::vector<std::chrono::milliseconds> expected(20, 100ms);
  expected.push_back(200ms);
  EXPECT_EQ(sleeps, expected);
  std::vector<std::string> warnings;
  for (const auto& line : logs()) {
    if (line.starts_with(" WARN")) {
      warnings.push_back(line);
    }
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{fmt::format(
                          " WARN vantor::core::daemon: daemon {} ignored SIGTERM after 2s — "
                          "sending SIGKILL",
                          daemon)}));
  expect_files_removed();
}

TEST_F(StopDaemon, ADaemonOnItsWayOutIsNotRunningAndIsReplacedOnceGone) {
  // Its port and socket still answer: it is the process table that tells.
  const Listener endpoint;
  port = endpoint.port();
  const UnixListener socket(socket_path(env.config_dir()));
  const pid_t going = start_going_process("tvk");
  write_pid_file(std::to_string(going));
  write_version_file("0.16.2");
  EXPECT_FALSE(is_daemon_running(control()));

  executable = fake_daemon(true);
  start_or_cycle_daemon(control());
  // Stopped and waited for until nothing of it ran any more, then a new one started.
  const auto info = util::read_process_info(going);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->gone());
  EXPECT_EQ(wait_for_file(env.root() / "daemon-args"), "serve --foreground\n");
  const std::string going_line =
      fmt::format("DEBUG vantor::core::daemon: Daemon {} is going — replacing it", going);
  const auto lines = logs();
  EXPECT_NE(std::find(lines.begin(), lines.end(), going_line), lines.end());
}

TEST_F(StopDaemon, OnlyDaemonsOfThisDirectoryAreStopped) {
  // Without a pid file, found by their command lines: ours under both names, also with the
  // directory named by VORN_VANTOR_CONFIG_DIR in another spelling.
  const pid_t ours = start_stand_in("vorn-vantor");
  const pid_t legacy = start_stand_in("vk-vantor");
  const pid_t spelled = start_stand_in(
      "vorn-vantor", envp_with("VORN_VANTOR_CONFIG_DIR",
                               (env.config_dir().parent_path() / "." / "vorn-vantor").string()));
  // Those of other set-ups of the same user.
  const fs::path elsewhere = env.root() / "elsewhere";
  fs::create_directories(elsewhere / "vorn-vantor");
  const pid_t other_home =
      start_stand_in("vorn-vantor", envp_with("XDG_CONFIG_HOME", elsewhere.string()));
  const pid_t other_dir = start_stand_in(
      "vorn-vantor", envp_with("VORN_VANTOR_CONFIG_DIR", (elsewhere / "vorn-vantor").string()));

  stop_daemon(control());
  EXPECT_TRUE(ended_by(ours, SIGTERM));
  EXPECT_TRUE(ended_by(legacy, SIGTERM));
  EXPECT_TRUE(ended_by(spelled, SIGTERM));
  EXPECT_TRUE(alive(other_home));
  EXPECT_TRUE(alive(other_dir));
  expect_files_removed();
}

TEST_F(DaemonControlTest, StartWaitsUntilTheDaemonServes) {
  // A descriptor that would leak into the daemon were it not closed at exec.
  const fs::path leak = env.root() / "leaked-descriptor";
  const int leaked = ::open(leak.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(leaked, 0);
  executable = fake_daemon(true, "ls -l /proc/$$/fd > \"$REC/fds\"\n"
                                 "cut -d' ' -f6 /proc/$$/stat > \"$REC/sid\"\n");
  start_daemon(control());
  ::close(leaked);

  const auto pids = recorded_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(read_pid_file(env.config_dir()), pids[0]);
  EXPECT_EQ(recorded("daemon-args"), "serve --foreground\n");
  // Its own session, standard streams on the null device, nothing else inherited.
  EXPECT_EQ(recorded("sid"), std::to_string(pids[0]) + "\n");
  const std::string fds = recorded("fds");
  EXPECT_NE(fds.find("0 -> /dev/null"), std::string::npos) << fds;
  EXPECT_NE(fds.find("1 -> /dev/null"), std::string::npos) << fds;
  EXPECT_NE(fds.find("2 -> /dev/null"), std::string::npos) << fds;
  EXPECT_EQ(fds.find(leak.string()), std::string::npos) << fds;
  EXPECT_LT(sleeps.size(), 50u);
  const auto lines = logs();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DEBUG vantor::core::daemon: Starting daemon in background"),
            lines.end());
  EXPECT_EQ(lines.back(), "DEBUG vantor::core::daemon: Daemon started");
}

TEST_F(DaemonControlTest, StartWaitIsBounded) {
  executable = fake_daemon(false);
  real_sleep = false;
  start_daemon(control());
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(50, 100ms));

  // A daemon that ends at once (another one holds the port) is not waited for.
  sleeps.clear();
  real_sleep = true;
  executable = env.write_script("quitter", "#!/bin/sh\nexit 0\n");
  start_daemon(control());
  EXPECT_LT(sleeps.size(), 50u);
}

TEST_F(DaemonControlTest, StartFailuresAreLogged) {
  executable = env.root() / "missing";
  start_daemon(control());
  spawn_daemon(control());
  const fs::path not_executable = env.write_file("plain-file", "#!/bin/sh\n");
  executable = not_executable;
  start_daemon(control());
  spawn_daemon(control());
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "DEBUG vantor::core::daemon: Cannot resolve binary path for daemon "
                        "auto-start",
                        "DEBUG vantor::core::daemon: Cannot resolve binary path for daemon "
                        "auto-start",
                        "DEBUG vantor::core::daemon: Starting daemon in background",
                        " WARN vantor::core::daemon: Failed to start daemon: Permission denied",
                        "DEBUG vantor::core::daemon: Failed to spawn daemon: Permission denied",
                    }));
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(DaemonControlTest, SpawnDoesNotWait) {
  executable = fake_daemon(false);
  spawn_daemon(control());
  EXPECT_EQ(wait_for_file(env.root() / "daemon-args"), "serve --foreground\n");
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "DEBUG vantor::core::daemon: Daemon spawn initiated (no wait)"}));
}

// What the daemon step does in each situation.
struct DecisionCase {
  std::string name;
  bool cycle; // the background cycle; else ensure_daemon_current
  bool running;
  bool port_answers; // and the socket (a daemon answers on both)
  std::optional<std::string> version;
  bool stops;
  bool starts;
  std::vector<std::string> logs; // besides those of stopping and starting
  bool endpoint = true;          // a registered provider serves a credential endpoint
};

void PrintTo(const DecisionCase& c, std::ostream* out) { *out << c.name; }

class DaemonStepDecision : public DaemonControlTest,
                           public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DaemonStepDecision, StopsAndStartsOnlyWhenNeeded) {
  const auto& c = GetParam();
  std::optional<Listener> listener;
  if (c.port_answers) {
    listener.emplace();
    port = listener->port();
  }
  std::optional<pid_t> stand_in;
  if (c.running) {
    stand_in = start_named_process("vorn-vantor");
    write_pid_file(std::to_string(*stand_in));
  }
  if (c.version) {
    write_version_file(*c.version);
  }
  // A daemon that answers does so on its socket too.
  std::optional<UnixListener> socket;
  if (c.port_answers) {
    socket.emplace(socket_path(env.config_dir()));
  } else {
    env.write_file(socket_path(env.config_dir()), "");
  }
  executable = fake_daemon(true);
  DaemonControlWorld daemon = control();
  if (!c.endpoint) {
    daemon.credential_port.reset();
  }
  if (c.cycle) {
    start_or_cycle_daemon(daemon);
  } else {
    ensure_daemon_current(daemon);
  }

  // Every stop removes the socket file unless something listens on it (here the test holds the
  // socket of a daemon that answers); nothing here makes it again.
  EXPECT_EQ(!fs::exists(socket_path(env.config_dir())), c.stops && !c.port_answers);
  if (stand_in) {
    EXPECT_EQ(!alive(*stand_in), c.stops);
  }
  const std::string args = c.starts ? wait_for_file(env.root() / "daemon-args") : "";
  EXPECT_EQ(args, c.starts ? "serve --foreground\n" : "");
  std::vector<std::string> decisions;
  for (const auto& line : logs()) {
    if (line.find("is going") != std::string::npos && stand_in) {
      decisions.push_back(std::regex_replace(line, std::regex(std::to_string(*stand_in)), "<pid>"));
      continue;
    }
    if (line.find("Daemon version differs") != std::string::npos ||
        line.find("Credential port already served") != std::string::npos ||
        line.find("Daemon not running") != std::string::npos) {
      decisions.push_back(line);
    }
  }
  EXPECT_EQ(decisions, c.logs);
}

const std::string kRestarting =
    " INFO vantor::core::daemon: Daemon version differs from CLI — restarting onto current build";
const std::string kCycling =
    " INFO vantor::core::daemon: Daemon version differs from CLI — cycling in background";
const std::string kPortServed = "DEBUG vantor::core::daemon: Credential port already served — not "
                                "spawning a duplicate daemon";
const std::string kSpawning =
    "DEBUG vantor::core::daemon: Daemon not running — spawning in background";
const std::string kGoing = "DEBUG vantor::core::daemon: Daemon <pid> is going — replacing it";

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonStepDecision,
    ::testing::Values(
        DecisionCase{"EnsureNoneRunning", false, false, false, std::nullopt, true, true, {}},
        DecisionCase{"EnsurePortSilent", false, true, false, "0.16.2", true, true, {}},
        DecisionCase{"EnsureCurrent", false, true, true, "0.16.2", false, false, {}},
        DecisionCase{"EnsureOtherVersion", false, true, true, "0.15.0", true, true, {kRestarting}},
        DecisionCase{"EnsureNoVersion", false, true, true, std::nullopt, true, true, {kRestarting}},
        DecisionCase{"CycleCurrent", true, true, true, "0.16.2", false, false, {}},
        // Neither its port nor its socket answers: it is going, whatever its version.
        DecisionCase{"CycleSilent", true, true, false, "0.16.2", true, true, {kGoing}},
        DecisionCase{"CycleOtherVersion", true, true, true, "0.15.0", true, true, {kCycling}},
        DecisionCase{
            "CyclePortServed", true, false, true, std::nullopt, false, false, {kPortServed}},
        DecisionCase{
            "CycleNoneRunning", true, false, false, std::nullopt, false, true, {kSpawning}},
        // Without a credential endpoint the port says nothing; the daemon answers on its socket.
        DecisionCase{
            "EnsureNoEndpointCurrent", false, true, true, "0.16.2", false, false, {}, false},
        DecisionCase{"EnsureNoEndpointNoneRunning",
                     false,
                     false,
                     false,
                     std::nullopt,
                     true,
                     true,
                     {},
                     false},
        DecisionCase{"CycleNoEndpointNoneRunning",
                     true,
                     false,
                     false,
                     std::nullopt,
                     false,
                     true,
                     {kSpawning},
                     false}),
    [](const auto& param_info) { return param_info.param.name; });

} // namespace
} // namespace vantor::core::test
