/*
 * Tests each piece of daemon control on its own: parsing pid text, the daemon file paths,
 * comparing the version file, the credential port taken from configuration, recognising our daemon
 * in the process table, reading curl output, and the probe that restarts a silent daemon. Fake
 * programs are shell scripts written by the fixture's env that record what they receive under
 * $REC, which recorded() reads back. Listener and TinyServer supply real ports. The probe tests
 * check the messages on err and the recorded pauses together.
 */
#include "core/daemon_control.hpp"

#include "cli/provider_registry.hpp"
#include "support/daemon_control_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace vantor::core::test {
namespace {

using vantor::testing::read_file;

struct PidCase {
  std::string text;
  std::optional<std::int32_t> pid;
};

void PrintTo(const PidCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class PidText : public ::testing::TestWithParam<PidCase> {};

// Surrounding whitespace and a leading sign are allowed, but the digits must fill the rest and fit
// std::int32_t. So "2147483648", one past the maximum, is rejected, as are "12a", "1 2" and
// "0x10".
TEST_P(PidText, ReadsSigned32BitDecimal) {
  EXPECT_EQ(parse_pid(GetParam().text), GetParam().pid) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PidText,
    ::testing::Values(PidCase{"4242\n", 4242}, PidCase{" \t+7\r\n", 7}, PidCase{"-1", -1},
                      PidCase{"0", 0}, PidCase{"2147483647", 2147483647},
                      PidCase{"-2147483648", -2147483647 - 1}, PidCase{"2147483648", std::nullopt},
                      PidCase{"99999999999", std::nullopt}, PidCase{"", std::nullopt},
                      PidCase{"  \n", std::nullopt}, PidCase{"+", std::nullopt},
                      PidCase{"letters", std::nullopt}, PidCase{"12a", std::nullopt},
                      PidCase{"1 2", std::nullopt}, PidCase{"0x10", std::nullopt}));

TEST_F(DaemonControlTest, FilesLiveInTheConfigurationDirectory) {
  const fs::path dir = env.config_dir();
  EXPECT_EQ(daemon_pid_path(dir), dir / "daemon.pid");
  EXPECT_EQ(daemon_version_path(dir), dir / "daemon.version");
  EXPECT_EQ(socket_path(dir), dir / "daemon.sock");

  EXPECT_EQ(read_pid_file(dir), std::nullopt);
  write_pid_file("4242\n");
  EXPECT_EQ(read_pid_file(dir), 4242);

  // Removing is quiet, also when there is nothing to remove.
  remove_pid_file(dir);
  remove_pid_file(dir);
  remove_socket_file(dir);
  remove_version_file(dir);
  EXPECT_FALSE(fs::exists(daemon_pid_path(dir)));
}

struct VersionCase {
  std::optional<std::string> file;
  bool differs;
};

void PrintTo(const VersionCase& c, std::ostream* out) {
  *out << (c.file ? '"' + *c.file + '"' : "no file");
}

class VersionFile : public DaemonControlTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionFile, DiffersUnlessItNamesOurVersion) {
  if (GetParam().file) {
    write_version_file(*GetParam().file);
  }
  EXPECT_EQ(daemon_version_differs(control()), GetParam().differs);
}

// Only 0.16.2, with or without a trailing newline, counts as current. No file, empty or blank
// text, another version and a suffix all differ.
INSTANTIATE_TEST_SUITE_P(Cases, VersionFile,
                         ::testing::Values(VersionCase{std::nullopt, true},
                                           VersionCase{"0.16.2", false},
                                           VersionCase{"0.16.2\n", false}, VersionCase{"", true},
                                           VersionCase{" \n", true}, VersionCase{"0.16.1", true},
                                           VersionCase{"0.16.2-dev", true}));

// An empty configuration gives port 9911, and a port set under providers.aws replaces it. In use
// means something listens: true while the listener is open, false once it is closed.
TEST_F(DaemonControlTest, CredentialPortIsTheConfiguredOne) {
  EXPECT_EQ(daemon_control_world(env.config_dir(), cli::build_registry(Config{}, env.config_dir()))
                .credential_port,
            9911);
  Config config = parse_config("[providers.aws]\nport = 9950\n");
  EXPECT_EQ(daemon_control_world(env.config_dir(), cli::build_registry(config, env.config_dir()))
                .credential_port,
            9950);

  Listener listener;
  DaemonControlWorld c = control();
  c.credential_port = listener.port();
  EXPECT_TRUE(credential_port_in_use(c));
  listener.close();
  EXPECT_FALSE(credential_port_in_use(c));
}

TEST_F(DaemonControlTest, OnlyARegisteredEndpointHasACredentialPort) {
  const Config served = parse_config("[providers.aws]\nport = 9950\n");
  EXPECT_EQ(daemon_control_world(env.config_dir(), cli::build_registry(served, env.config_dir()))
                .credential_port,
            9950);
  // A disabled provider registers no endpoint, so there is no port and the in-use check answers
  // false.
  const Config disabled = parse_config("[providers.aws]\nenabled = false\nport = 9950\n");
  const DaemonControlWorld none =
      daemon_control_world(env.config_dir(), cli::build_registry(disabled, env.config_dir()));
  EXPECT_EQ(none.credential_port, std::nullopt);
  EXPECT_FALSE(credential_port_in_use(none));
}

struct NameCase {
  std::string name; // as the process table keeps it
  bool own;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << '"' << c.name << '"'; }

class ProcessName : public DaemonControlTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ProcessName, ComparesTheLastPathPart) {
  const pid_t child = start_named_process(GetParam().name);
  EXPECT_EQ(is_own_daemon_process(child, control()), GetParam().own);
}

// The name is trimmed and only its last path part is compared. So "/.local/bin/tvk" matches,
// "/tvk/sh" ends in sh and does not, and "tvk2" is no exact match.
INSTANTIATE_TEST_SUITE_P(Cases, ProcessName,
                         ::testing::Values(NameCase{"tvk", true}, NameCase{" vorn-vantor ", true},
                                           NameCase{"vk-vantor", true},
                                           NameCase{"/.local/bin/tvk", true},
                                           NameCase{"bash", false}, NameCase{"tvk2", false},
                                           NameCase{"/tvk/sh", false}, NameCase{"", false}));

// 0, -1 and 1 are never ours, and neither is the test process, whatever its name.
TEST_F(DaemonControlTest, NoProcessNameForReservedIdsOrOurselves) {
  for (const std::int32_t pid : {0, -1, 1, static_cast<std::int32_t>(::getpid())}) {
    EXPECT_FALSE(is_own_daemon_process(pid, control())) << pid;
  }
  // A process that is gone has no name.
  const pid_t child = start_named_process("tvk");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(is_own_daemon_process(child, control()));
}

TEST_F(DaemonControlTest, ProcessOfAnotherUserIsNotOurs) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "starting a process as another user needs root";
  }
  // Started under another uid, it is refused both directly and when the pid file names it.
  const pid_t other = start_named_process("tvk", 65534);
  EXPECT_FALSE(is_own_daemon_process(other, control()));
  write_pid_file(std::to_string(other));
  EXPECT_FALSE(is_daemon_running(control()));
}

TEST_F(DaemonControlTest, RunningNeedsALiveProcessThatIsNamedOurs) {
  // Its credential port answers.
  const Listener endpoint;
  // An answering port decides nothing here; only the pid file and the process it names do.
  port = endpoint.port();
  EXPECT_FALSE(is_daemon_running(control())); // no pid file
  const pid_t daemon = start_named_process("tvk");
  for (const std::string text : {"letters", "", "99999999999", "0", "-1"}) {
    write_pid_file(text);
    EXPECT_FALSE(is_daemon_running(control())) << text;
  }
  write_pid_file(std::to_string(daemon) + "\n");
  EXPECT_TRUE(is_daemon_running(control()));

  write_pid_file(std::to_string(start_named_process("bash")));
  EXPECT_FALSE(is_daemon_running(control()));

  // A process that ended but was not reaped yet has ended all the same.
  write_pid_file(std::to_string(daemon));
  ::kill(daemon, SIGKILL);
  // waitid with WNOWAIT waits for the exit but leaves the child unreaped, so it still has a
  // process entry, yet it must count as not running.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(daemon), &info, WEXITED | WNOWAIT);
  EXPECT_FALSE(is_daemon_running(control()));
}

struct CurlCase {
  std::string output;
  EndpointAnswer answer;
};

void PrintTo(const CurlCase& c, std::ostream* out) { *out << '"' << c.output << '"'; }

class CurlOutput : public DaemonControlTest, public ::testing::WithParamInterface<CurlCase> {};

// The fake curl stores each argument on a line of its own and its standard input, then prints the
// given output as body plus status.
TEST_P(CurlOutput, ReadsTheStatusAndTheReason) {
  env.write_script("curl", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> \"$REC/curl-args\"; "
                           "done\ncat > \"$REC/curl-stdin\"\nprintf '" +
                               GetParam().output + "'\n");
  const EndpointAnswer answer =
      ask_credential_endpoint("http://localhost:9/credentials/1/A", "Bearer s3cret", control());
  EXPECT_EQ(answer, GetParam().answer);
  // With -H @- curl reads the header from standard input, so the token is kept out of the argument
  // list. -w appends a newline and the status code, so the last line holds the status.
  EXPECT_EQ(recorded("curl-args"), "-s\n--max-time\n10\n-H\n@-\n-w\n\n%{http_code}\n"
                                   "http://localhost:9/credentials/1/A\n");
  EXPECT_EQ(recorded("curl-stdin"), "Authorization: Bearer s3cret\n");
}

// The last line, blanks aside, is the status. The text before it is kept as the reason only when
// the status is not 200. "000", curl's code when nothing answered, and empty output both give an
// empty EndpointAnswer.
INSTANTIATE_TEST_SUITE_P(
    Cases, CurlOutput,
    ::testing::Values(CurlCase{"200", {200, ""}}, CurlCase{" 200\\n", {200, ""}},
                      // A 200's body holds credentials: not kept.
                      CurlCase{"{\"SecretAccessKey\":\"x\"}\\n200", {200, ""}},
                      CurlCase{"401", {401, ""}},
                      CurlCase{"Failed to fetch credentials: throttled\\n503",
                               {503, "Failed to fetch credentials: throttled"}},
                      CurlCase{"<html>\\nbad\\n</html>\\n502", {502, "<html>\nbad\n</html>"}},
                      CurlCase{"000", {}}, CurlCase{"", {}}));

// Answers each connection once: 200 when the Authorization header is the expected one, else
// 401.
class TinyServer {
public:
  // Serves two connections, one per request of RealCurlSendsTheHeaderFromStandardInput, reading
  // each request up to the blank line that ends its headers. A failed accept ends the thread
  // early.
  explicit TinyServer(std::string expected) : expected_(std::move(expected)) {
    thread_ = std::thread([this] {
      for (int i = 0; i < 2; ++i) {
        const int client = ::accept(listener_.fd(), nullptr, nullptr);
        if (client < 0) {
          return;
        }
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(client, buffer, sizeof buffer);
          if (n <= 0) {
            break;
          }
          request.append(buffer, static_cast<std::size_t>(n));
        }
        const bool ok =
            request.find("\r\nAuthorization: " + expected_ + "\r\n") != std::string::npos;
        const std::string reply = ok ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"
                                     : "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(client, reply.data(), reply.size());
        ::close(client);
      }
    });
  }
  // Shutting down the listening socket makes a pending accept fail, so the thread returns and join
  // does not hang when fewer than two clients came.
  ~TinyServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }

private:
  Listener listener_;
  std::string expected_;
  std::thread thread_;
};

TEST_F(DaemonControlTest, RealCurlSendsTheHeaderFromStandardInput) {
  if (!fs::exists("/usr/bin/curl")) {
    GTEST_SKIP() << "no curl";
  }
  TinyServer server("Bearer tok-1");
  const std::string url = fmt::format("http://127.0.0.1:{}/credentials/1/A", server.port());
  // The right header gets 200, which means Healthy; a wrong one gets 401, which means Unhealthy. A
  // port with no listener counts as NotResponding.
  EXPECT_EQ(curl_credential_endpoint(url, "Bearer tok-1", control()), ProbeResult::Healthy);
  EXPECT_EQ(curl_credential_endpoint(url, "Bearer other", control()), ProbeResult::Unhealthy);
  EXPECT_EQ(
      curl_credential_endpoint(fmt::format("http://127.0.0.1:{}/x", free_port()), "B", control()),
      ProbeResult::NotResponding);
}

// A 401 is still an answer. The probe reports Unhealthy without a restart, so nothing is printed,
// nothing is waited for and the pid file stays.
TEST_F(DaemonControlTest, ProbeAnswerNeedsNoRestart) {
  env.write_script("curl", "#!/bin/sh\ncat > /dev/null\nprintf 401\n");
  write_pid_file("1");
  EXPECT_EQ(probe_credential_endpoint(9911, "123/Admin", "t", control()), ProbeResult::Unhealthy);
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(fs::exists(daemon_pid_path(env.config_dir()))); // no stop
}

TEST_F(DaemonControlTest, ProbeWithoutCurlRestartsAndWarns) {
  executable = fake_daemon(true);
  // No curl can be found on this PATH. The probe treats that as no response, restarts the daemon,
  // pauses 3s, and warns when the second try fails too.
  env.set("PATH", env.bin_dir().string()); // no curl anywhere
  EXPECT_EQ(probe_credential_endpoint(9911, "123/Admin", "t", control()),
            ProbeResult::NotResponding);
  EXPECT_EQ(err.str(), "Credential endpoint not responding, restarting daemon...\n"
                       "Warning: credential endpoint still not responding after daemon restart\n");
  EXPECT_EQ(recorded("daemon-args"), "serve --foreground\n");
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps.back(), 3s);
}

TEST_F(DaemonControlTest, ProbeSucceedsAfterRestart) {
  executable = fake_daemon(true);
  // 000 the first time, 200 afterwards.
  env.write_script("curl", "#!/bin/sh\ncat > /dev/null\nif [ -e \"$REC/once\" ]; then printf 200; "
                           "else : > \"$REC/once\"; printf 000; fi\n");
  // The first curl call prints 000 and the second 200, so the probe restarts the daemon once,
  // prints only the restart message and reports Healthy.
  EXPECT_EQ(probe_credential_endpoint(9911, "p", "t", control()), ProbeResult::Healthy);
  EXPECT_EQ(err.str(), "Credential endpoint not responding, restarting daemon...\n");
  EXPECT_EQ(recorded("daemon-args"), "serve --foreground\n");
}

TEST_F(DaemonControlTest, InstallDirectoryIsInHome) {
  const char* saved = std::getenv("HOME");
  // HOME is pointed at the test home and restored afterwards; the expected directory is
  // $HOME/.local/bin.
  const std::string old = saved != nullptr ? saved : "";
  ::setenv("HOME", env.home().c_str(), 1);
  EXPECT_EQ(install_bin_dir(), env.home() / ".local" / "bin");
  ::setenv("HOME", old.c_str(), 1);
}

} // namespace
} // namespace vantor::core::test
