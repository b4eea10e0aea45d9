// Stopping and starting daemons: real `ps` on processes the test started, fake `pgrep` (a real
// one would find the daemons of everybody else on this machine).
#include "core/daemon_control.hpp"

#include "core/daemon_control_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>

namespace vantor::core::test {
namespace {

using vantor::testing::read_file;

// Fixture for stop_daemon: it starts real processes named tvk, so the real ps sees a daemon of
// ours, and it writes the pid, version and socket files that stopping must remove.
class StopDaemon : public DaemonControlTest {
protected:
  // A script named tvk, like an installed daemon, that keeps running for a while.
  // `on_term` is its SIGTERM trap: empty to ignore it, nothing to die of it.
  pid_t start_fake_tvk(const std::optional<std::string>& on_term) {
    const fs::path dir = env.root() / "tvk-bin";
    fs::create_directories(dir);
    const fs::path path = dir / "tvk";
    std::string body = "#!/bin/sh\n";
    if (on_term) {
      body += "trap '" + *on_term + "' TERM\n";
    }
    // This runs 300 rounds of 0.05s, so the script lives about 15 seconds unless a signal ends it
    // sooner.
    body += "i=0\nwhile [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done\n";
    env.write_file(path, body);
    fs::permissions(path, fs::perms::owner_all);
    const pid_t pid = start_child({path.string()});
    // Waits until the process table names the child tvk, so no check sees it under a name it had
    // before the script took over.
    EXPECT_TRUE(wait_for_comm(pid, "tvk"));
    return pid;
  }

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

  // This is what the fake pgrep should have recorded: one line of arguments per search, both
  // limited to the effective uid, first for vorn-vantor serve and then for vk-vantor serve.
  std::string pgrep_calls() const {
    const auto uid = std::to_string(::geteuid());
    return "-u " + uid + " -f vorn-vantor serve\n-u " + uid + " -f vk-vantor serve\n";
  }
};

// With the pid file gone and pgrep printing nothing, there is nothing to signal. The other files
// go without any pause, yet both searches still run.
TEST_F(StopDaemon, NothingFoundRemovesTheFilesAtOnce) {
  silent_pgrep();
  write_daemon_files();
  remove_pid_file(env.config_dir());
  stop_daemon(control());
  expect_files_removed();
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(recorded("pgrep"), pgrep_calls());
}

TEST_F(StopDaemon, PidFileNamingNoDaemonOfOursSignalsNothing) {
  silent_pgrep();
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
  // No trap is set, so SIGTERM ends the script by its default action.
  const pid_t daemon = start_fake_tvk(std::nullopt);
  silent_pgrep();
  write_daemon_files();
  write_pid_file(std::to_string(daemon) + "\n");
  EXPECT_TRUE(is_daemon_running(control())); // real ps names the script tvk

  stop_daemon(control());
  int status = 0;
  // The test itself reaps the daemon, and the status shows that SIGTERM ended it rather than a
  // later SIGKILL.
  ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  children.clear();
  expect_files_removed();
  ASSERT_FALSE(sleeps.empty());
  // The full wait before SIGKILL is 20 pauses of 100ms followed by one of 200ms (see the next
  // test). A daemon that obeys SIGTERM ends the polling early, so fewer than 21 pauses are
  // recorded, the last still being 200ms.
  EXPECT_LT(sleeps.size(), 21u);
  EXPECT_EQ(sleeps.back(), 200ms);
  for (const auto& line : logs()) {
    EXPECT_EQ(line.find("SIGKILL"), std::string::npos) << line;
  }
}

TEST_F(StopDaemon, DaemonIgnoringSigtermIsKilledOnceEach) {
  // The trap appends TERM to a file on each SIGTERM and keeps the script running, so only SIGKILL
  // can end it.
  const pid_t daemon = start_fake_tvk("echo TERM >> " + (env.root() / "terms").string());
  const pid_t sleeper = start_child({"/bin/sleep", "30"});
  ASSERT_TRUE(wait_for_comm(sleeper, "sleep"));
  // The fake pgrep switches on $4, the pattern after -u, the uid and -f. The vorn search prints
  // the daemon with a trailing \r, this process, a junk line and a blank line. The other search
  // prints the daemon padded with spaces, then sleeper.
  const pid_t self = ::getpid();
  // Both patterns and the pid file name the daemon; the first also us, junk and a "\r".
  env.write_script("pgrep", fmt::format("#!/bin/sh\necho \"$@\" >> \"$REC/pgrep\"\n"
                                        "case \"$4\" in\n"
                                        "  vorn*) printf '{0}\\r\\n{1}\\nnot-a-pid\\n\\n' ;;\n"
                                        "  *) printf ' {0} \\n{2}\\n' ;;\n"
                                        "esac\n",
                                        daemon, self, sleeper));
  write_daemon_files();
  write_pid_file(std::to_string(daemon));

  // The daemon is named three times, by the pid file and by both searches, yet it must get exactly
  // one SIGTERM; self and sleeper must get nothing.
  stop_daemon(control());
  int status = 0;
  ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  children.erase(std::find(children.begin(), children.end(), daemon));

  EXPECT_EQ(recorded("pgrep"), pgrep_calls());
  EXPECT_EQ(wait_for_file(env.root() / "terms"), "TERM\n"); // one SIGTERM, though named 3 times
  EXPECT_TRUE(alive(sleeper));
  // 20 pauses of 100ms make up the 2s named in the warning; SIGKILL follows, then a final pause of
  // 200ms.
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

// The descriptor is opened without O_CLOEXEC, so only a close at exec keeps it out of the daemon.
// The fake daemon lists its descriptors and records field 6 of its /proc stat line, the session
// id.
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
  // Start polls with at most 50 pauses (see StartWaitIsBounded); a daemon that comes up ends the
  // wait sooner.
  EXPECT_LT(sleeps.size(), 50u);
  const auto lines = logs();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DEBUG vantor::core::daemon: Starting daemon in background"),
            lines.end());
  EXPECT_EQ(lines.back(), "DEBUG vantor::core::daemon: Daemon started");
}

TEST_F(DaemonControlTest, StartWaitIsBounded) {
  // Start never sees this daemon as ready, so it uses the whole bound: 50 pauses of 100ms, 5s in
  // all.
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
  // A path that does not exist fails at resolving, for both start and spawn, before any Starting
  // line is logged.
  executable = env.root() / "missing";
  start_daemon(control());
  spawn_daemon(control());
  // A file without the execute bit is resolved, then fails with Permission denied. Start logs that
  // as a warning after announcing itself; spawn logs it only at debug level.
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
  // spawn_daemon has already returned, so the arguments the fake daemon writes have to be polled
  // for.
  EXPECT_EQ(wait_for_file(env.root() / "daemon-args"), "serve --foreground\n");
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "DEBUG vantor::core::daemon: Daemon spawn initiated (no wait)"}));
}

// What the daemon step does in each situation.
struct DecisionCase {
  std::string name;
  bool cycle; // the background cycle; else ensure_daemon_current
  // Whether the pid file names a live process; ps_naming makes every process count as ours.
  bool running;
  bool port_answers;
  std::optional<std::string> version;
  // Expected outcome: stop_daemon runs, which shows up as pgrep being called.
  bool stops;
  bool starts;
  std::vector<std::string> logs; // besides those of stopping and starting
};

void PrintTo(const DecisionCase& c, std::ostream* out) { *out << c.name; }

class DaemonStepDecision : public DaemonControlTest,
                           public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DaemonStepDecision, StopsAndStartsOnlyWhenNeeded) {
  const auto& c = GetParam();
  silent_pgrep();
  ps_naming("vorn-vantor"); // every process looks like a daemon of ours
  std::optional<Listener> listener;
  if (c.port_answers) {
    listener.emplace();
    port = listener->port();
  }
  // The sleep process outlives the test body, so it passes as a running daemon.
  if (c.running) {
    const pid_t stand_in = start_child({"/bin/sleep", "30"});
    write_pid_file(std::to_string(stand_in));
  }
  if (c.version) {
    write_version_file(*c.version);
  }
  executable = fake_daemon(true);
  if (c.cycle) {
    start_or_cycle_daemon(control());
  } else {
    ensure_daemon_current(control());
  }

  // stop_daemon always runs both pgrep searches (see NothingFoundRemovesTheFilesAtOnce), so any
  // pgrep record means a stop was attempted.
  EXPECT_EQ(recorded("pgrep") != "", c.stops);
  const std::string args = c.starts ? wait_for_file(env.root() / "daemon-args") : "";
  EXPECT_EQ(args, c.starts ? "serve --foreground\n" : "");
  std::vector<std::string> decisions;
  for (const auto& line : logs()) {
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

// ensure_daemon_current leaves the daemon alone only when it runs, its port answers and the
// version file names our version. Otherwise it stops and starts, logging kRestarting when the
// version differs or the file is missing. The cycle restarts only for another version and ignores
// a silent port. It does not spawn when the port is already served, and it spawns without stopping
// when nothing is there.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonStepDecision,
    ::testing::Values(
        DecisionCase{"EnsureNoneRunning", false, false, false, std::nullopt, true, true, {}},
        DecisionCase{"EnsurePortSilent", false, true, false, "0.16.2", true, true, {}},
        DecisionCase{"EnsureCurrent", false, true, true, "0.16.2", false, false, {}},
        DecisionCase{"EnsureOtherVersion", false, true, true, "0.15.0", true, true, {kRestarting}},
        DecisionCase{"EnsureNoVersion", false, true, true, std::nullopt, true, true, {kRestarting}},
        DecisionCase{"CycleCurrent", true, true, false, "0.16.2", false, false, {}},
        DecisionCase{"CycleOtherVersion", true, true, true, "0.15.0", true, true, {kCycling}},
        DecisionCase{
            "CyclePortServed", true, false, true, std::nullopt, false, false, {kPortServed}},
        DecisionCase{
            "CycleNoneRunning", true, false, false, std::nullopt, false, true, {kSpawning}}),
    [](const auto& param_info) { return param_info.param.name; });

} // namespace
} // namespace vantor::core::test
