// `tvk serve --foreground` from the built program, stopped by a signal as a user would.
#include "core/daemon_control.hpp"
#include "support/daemon_reaper.hpp"
#include "support/loopback.hpp"
#include "support/serve_child.hpp"
#include "support/test_env.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vantor::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::audit_lines;
using testing::free_port;
using testing::http_get;

using DaemonChild = testing::ServeChild;

// A set-up home whose AWS endpoint listens on a port of its own.
std::uint16_t prepare(testing::TestEnv& env) {
  const std::uint16_t port = free_port();
  env.write_file(env.config_dir() / "initialized.json", "{}\n");
  // Nobody is signed in: without auto_reauth = false the refresh loop would start a sign-in at
  // once, and its log lines could land after "Shutting down...". The refusing gcloud keeps the
  // real one (and its browser) out of the test all the same.
  env.write_file(env.config_dir() / "config.toml",
                 "[providers.aws]\nport = " + std::to_string(port) +
                     "\nauto_reauth = false\n\n[providers.gcp]\nauto_reauth = false\n");
  env.write_script("gcloud", "#!/bin/sh\necho 'not signed in' >&2\nexit 1\n");
  return port;
}

std::string body_of(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "<no reply>" : reply.substr(end + 4);
}

class ServeSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(ServeSignalTest, RunsUntilTheSignalAndCleansUp) {
  testing::TestEnv env;
  const std::uint16_t port = prepare(env);
  DaemonChild daemon(env, {"serve", "--foreground"});
  ASSERT_TRUE(daemon.wait_for("Daemon ready. Press Ctrl+C to stop.\n")) << daemon.err();

  const fs::path dir = env.config_dir();
  EXPECT_EQ(testing::read_file(dir / "daemon.pid"), std::to_string(daemon.pid()));
  EXPECT_EQ(testing::read_file(dir / "daemon.version"), "0.16.2");
  EXPECT_EQ(audit_lines(dir), std::vector<std::string>{"DAEMON_START\tdaemon\tstarted"});
  // The endpoint answers on the configured port, with the session token as its password.
  EXPECT_EQ(body_of(http_get(port, "/credentials", "")), "Unauthorized");
  const std::string token = testing::read_file(dir / "session-token");
  EXPECT_EQ(body_of(http_get(port, "/credentials", "Bearer " + token)),
            "No active context. Run: tvk use <pattern>");

  ::kill(daemon.pid(), GetParam());
  EXPECT_EQ(daemon.finish(), 0) << daemon.err();
  EXPECT_NE(daemon.err().find("Starting vorn-vantor daemon...\n"), std::string::npos);
  EXPECT_NE(daemon.err().find("Credential endpoints started\n"), std::string::npos);
  EXPECT_TRUE(daemon.err().ends_with("\nShutting down...\n")) << daemon.err();
  EXPECT_EQ(audit_lines(dir), (std::vector<std::string>{"DAEMON_START\tdaemon\tstarted",
                                                        "DAEMON_STOP\tdaemon\tstopped"}));
  for (const char* name : {"daemon.pid", "daemon.version", "daemon.sock"}) {
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
}

class ServeTwiceTest : public ::testing::TestWithParam<bool> {};

TEST_P(ServeTwiceTest, SecondDaemonFindsThePortTakenAndLeavesTheFilesAlone) {
  const bool same_dir = GetParam();
  testing::TestEnv env;
  const std::uint16_t port = prepare(env);
  DaemonChild first(env, {"serve"});
  ASSERT_TRUE(first.wait_for("Daemon ready. Press Ctrl+C to stop.\n")) << first.err();
  // Without a pid file the second one does not see the first and tries to bind; with a
  // configuration directory of its own it never sees it.
  std::filesystem::remove(env.config_dir() / "daemon.pid");
  testing::TestEnv other_env;
  if (!same_dir) {
    other_env.write_file(other_env.config_dir() / "initialized.json", "{}\n");
    other_env.write_file(other_env.config_dir() / "config.toml",
                         testing::read_file(env.config_dir() / "config.toml"));
    other_env.write_script("gcloud", "#!/bin/sh\necho 'not signed in' >&2\nexit 1\n");
  }
  const testing::TestEnv& second_env = same_dir ? env : other_env;

  DaemonChild second(second_env, {"serve", "--foreground"});
  EXPECT_EQ(second.finish(), 0) << second.err();
  // The first writes its pid file again within a second; a second that comes later sees it
  // healthy. Either way it leaves the first alone.
  const bool port_taken = second.err().ends_with(
      "Another vorn-vantor daemon already owns the credential port; exiting 0.\n");
  const bool seen_healthy =
      same_dir &&
      second.err().ends_with("vorn-vantor daemon already running and healthy; exiting 0.\n");
  EXPECT_TRUE(port_taken || seen_healthy) << second.err();
  // The second wrote no pid file; the first writes its own again.
  const auto pid = read_pid_file(second_env.config_dir());
  EXPECT_TRUE(!pid || (same_dir && *pid == first.pid())) << *pid;
  EXPECT_EQ(audit_lines(env.config_dir()),
            std::vector<std::string>{"DAEMON_START\tdaemon\tstarted"});
  if (!same_dir) {
    EXPECT_TRUE(audit_lines(other_env.config_dir()).empty());
  }
  // The first one still answers every request itself.
  const std::string token = testing::read_file(env.config_dir() / "session-token");
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(body_of(http_get(port, "/credentials", "Bearer " + token)),
              "No active context. Run: tvk use <pattern>");
  }

  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.finish(), 0) << first.err();
}

INSTANTIATE_TEST_SUITE_P(ConfigDirs, ServeTwiceTest, ::testing::Values(true, false),
                         [](const auto& param_info) {
                           return std::string(param_info.param ? "same_dir" : "other_dir");
                         });

// With the first daemon's pid file in place, a second plain `serve` sees it healthy and leaves it
// alone: no bind attempt, no audit line, the pid file still the first one's.
TEST(ServeTwice, PlainServeLeavesAHealthyDaemonAlone) {
  testing::TestEnv env;
  const std::uint16_t port = prepare(env);
  DaemonChild first(env, {"serve"});
  ASSERT_TRUE(first.wait_for("Daemon ready. Press Ctrl+C to stop.\n")) << first.err();
  const fs::path pid_file = env.config_dir() / "daemon.pid";
  const std::string pid = testing::read_file(pid_file);

  DaemonChild second(env, {"serve"});
  EXPECT_EQ(second.finish(), 0) << second.err();
  EXPECT_TRUE(
      second.err().ends_with("vorn-vantor daemon already running and healthy; exiting 0.\n"))
      << second.err();
  EXPECT_EQ(testing::read_file(pid_file), pid);
  EXPECT_EQ(audit_lines(env.config_dir()),
            std::vector<std::string>{"DAEMON_START\tdaemon\tstarted"});
  const std::string token = testing::read_file(env.config_dir() / "session-token");
  EXPECT_EQ(body_of(http_get(port, "/credentials", "Bearer " + token)),
            "No active context. Run: tvk use <pattern>");

  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.finish(), 0) << first.err();
}

// Connects to the daemon's socket, retrying for up to 10 s while it is being bound; -1 when it
// never answers.
int connect_rpc(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  for (int round = 0; round < 200; ++round) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      return fd;
    }
    ::close(fd);
    ::usleep(50'000);
  }
  return -1;
}

// Writes the request lines and reads until `lines` line feeds came back (5 s at most).
std::string rpc_exchange(int fd, const std::string& requests, int lines) {
  if (::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(requests.size())) {
    return "<send failed>";
  }
  std::string reply;
  while (std::count(reply.begin(), reply.end(), '\n') < lines) {
    pollfd p{fd, POLLIN, 0};
    char buffer[4096];
    if (::poll(&p, 1, 5000) <= 0) {
      break;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

TEST(ServeRpc, AnswersOnItsSocketAndShutdownLeavesTheFiles) {
  testing::TestEnv env;
  prepare(env);
  DaemonChild daemon(env, {"serve", "--foreground"});
  ASSERT_TRUE(daemon.wait_for("Daemon ready. Press Ctrl+C to stop.\n")) << daemon.err();
  const fs::path dir = env.config_dir();
  const fs::path socket = dir / "daemon.sock";
  EXPECT_NE(daemon.err().find("RPC listener started on " + socket.string() + "\n"),
            std::string::npos);

  const int fd = connect_rpc(socket);
  ASSERT_GE(fd, 0) << daemon.err();
  EXPECT_EQ(testing::file_mode(socket), 0600u);
  EXPECT_EQ(rpc_exchange(fd, "{\"method\":\"ping\"}\n[\"shutdown\"]\n", 2),
            "{\"result\":\"pong\"}\n{\"result\":\"shutting down\"}\n");
  ::close(fd);

  EXPECT_EQ(daemon.finish(), 0) << daemon.err();
  EXPECT_EQ(testing::read_file(dir / "daemon.pid"), std::to_string(daemon.pid()));
  EXPECT_TRUE(fs::exists(dir / "daemon.version"));
  EXPECT_TRUE(fs::exists(socket));
  EXPECT_EQ(daemon.err().find("Shutting down..."), std::string::npos) << daemon.err();
  EXPECT_EQ(audit_lines(dir), std::vector<std::string>{"DAEMON_START\tdaemon\tstarted"});
}

// The soft and hard limits on open files from /proc/<pid>/limits.
std::string file_limits(pid_t pid) {
  std::istringstream in(testing::read_file(fs::path("/proc") / std::to_string(pid) / "limits"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Max open files")) {
      std::istringstream words(line.substr(std::string("Max open files").size()));
      std::string soft, hard;
      words >> soft >> hard;
      return soft + " " + hard;
    }
  }
  return "<none>";
}

TEST(ServeDescriptors, AFloodOfIdleConnectionsLeavesTheEndpointAndRpcServing) {
  testing::TestEnv env;
  const std::uint16_t port = prepare(env);
  DaemonChild daemon(env, {"serve", "--foreground"}, rlimit{64, 256});
  ASSERT_TRUE(daemon.wait_for("Daemon ready. Press Ctrl+C to stop.\n")) << daemon.err();
  // Raised to the hard limit at start.
  EXPECT_EQ(file_limits(daemon.pid()), "256 256");

  // More idle connections than the daemon has descriptors.
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    idle.push_back(fd);
  }
  const std::string token = testing::read_file(env.config_dir() / "session-token");
  EXPECT_EQ(body_of(http_get(port, "/credentials", "Bearer " + token)),
            "No active context. Run: tvk use <pattern>")
      << daemon.err();
  const int rpc = connect_rpc(env.config_dir() / "daemon.sock");
  ASSERT_GE(rpc, 0);
  EXPECT_EQ(rpc_exchange(rpc, "{\"method\":\"ping\"}\n", 1), "{\"result\":\"pong\"}\n");
  ::close(rpc);
  for (const int fd : idle) {
    ::close(fd);
  }
  EXPECT_EQ(body_of(http_get(port, "/credentials", "Bearer " + token)),
            "No active context. Run: tvk use <pattern>");

  ::kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.finish(), 0) << daemon.err();
}

// Whether the peer closed the connection within 5 s.
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return ::poll(&p, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
}

TEST(ServeDescriptors, AFloodOfIdleRpcConnectionsLeavesTheEndpointItsDescriptors) {
  testing::TestEnv env;
  const std::uint16_t port = prepare(env);
  DaemonChild daemon(env, {"serve", "--foreground"}, rlimit{256, 256});
  ASSERT_TRUE(daemon.wait_for("Daemon ready. Press Ctrl+C to stop.\n")) << daemon.err();
  const fs::path socket = env.config_dir() / "daemon.sock";

  // More idle RPC connections than the daemon has descriptors, each answered once so that the
  // daemon holds it.
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    const int fd = connect_rpc(socket);
    ASSERT_GE(fd, 0) << i;
    ASSERT_EQ(rpc_exchange(fd, "{\"method\":\"ping\"}\n", 1), "{\"result\":\"pong\"}\n") << i;
    idle.push_back(fd);
  }
  const std::string token = testing::read_file(env.config_dir() / "session-token");
  EXPECT_EQ(body_of(http_get(port, "/credentials", "Bearer " + token)),
            "No active context. Run: tvk use <pattern>");
  // The oldest went first; the newest still answers.
  EXPECT_TRUE(closed_by_peer(idle.front()));
  EXPECT_EQ(rpc_exchange(idle.back(), "{\"method\":\"ping\"}\n", 1), "{\"result\":\"pong\"}\n");
  for (const int fd : idle) {
    ::close(fd);
  }

  ::kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.finish(), 0) << daemon.err();
}

INSTANTIATE_TEST_SUITE_P(Signals, ServeSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& param_info) {
                           return std::string(param_info.param == SIGTERM ? "sigterm" : "sigint");
                         });

} // namespace
} // namespace vantor::core
