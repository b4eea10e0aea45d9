// A daemon that dies under load (killed outright with many connections open), then one command
// of the built program: the endpoint comes back without a second command.
#include "support/daemon_reaper.hpp"
#include "support/loopback.hpp"
#include "support/run_binary.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantor::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A set-up home whose AWS endpoint listens on a port of its own, nobody signed in.
std::uint16_t prepare(testing::TestEnv& env) {
  const std::uint16_t port = testing::free_port();
  env.write_file(env.config_dir() / "initialized.json", "{}\n");
  env.write_file(env.config_dir() / "config.toml",
                 "[providers.aws]\nport = " + std::to_string(port) +
                     "\nauto_reauth = false\n\n[providers.gcp]\nauto_reauth = false\n");
  env.write_script("gcloud", "#!/bin/sh\necho 'not signed in' >&2\nexit 1\n");
  env.set("VORN_CLI_DISPATCHED", "1");
  return port;
}

const std::string kNoContext = "No active context. Run: tvk use <pattern>";

bool endpoint_answers(std::uint16_t port, const std::string& token) {
  return testing::http_get(port, "/credentials", "Bearer " + token).ends_with(kNoContext);
}

// Waits (bounded) until the endpoint answers; false when it never does.
bool wait_for_endpoint(std::uint16_t port, const std::string& token) {
  for (int round = 0; round < 300; ++round) {
    if (endpoint_answers(port, token)) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The pid the daemon wrote, once it names a process other than `old`.
std::optional<pid_t> wait_for_new_pid(const fs::path& pid_file, std::optional<pid_t> old) {
  for (int round = 0; round < 300; ++round) {
    std::error_code ec;
    if (fs::file_size(pid_file, ec) > 0 && !ec) {
      const pid_t pid = std::stoi(testing::read_file(pid_file));
      if (pid != old) {
        return pid;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(DaemonCrash, OneCommandAfterAKillBringsTheEndpointBack) {
  testing::TestEnv env;
  const std::uint16_t port = prepare(env);
  const testing::DaemonReaper reaper(env);
  const fs::path pid_file = env.config_dir() / "daemon.pid";

  ASSERT_EQ(testing::run_binary(env, {"status"}).status, 0);
  std::optional<pid_t> daemon = wait_for_new_pid(pid_file, std::nullopt);
  ASSERT_TRUE(daemon);
  const std::string token = testing::read_file(env.config_dir() / "session-token");
  ASSERT_TRUE(wait_for_endpoint(port, token));

  // It is a race between the kernel tearing the daemon down and the command looking at it, so
  // it is run a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<int> open;
    for (int i = 0; i < 256; ++i) {
      const int fd = testing::connect_loopback(port);
      ASSERT_GE(fd, 0) << attempt << " " << i;
      if (i % 2 == 0) {
        // Half of them in the middle of a request.
        (void)!::send(fd, "GET /credentials HTTP/1.1\r\nHost: x\r\n", 36, MSG_NOSIGNAL);
      }
      open.push_back(fd);
    }
    ASSERT_EQ(::kill(*daemon, SIGKILL), 0);
    const testing::BinaryRun status = testing::run_binary(env, {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    for (const int fd : open) {
      ::close(fd);
    }
    // No further command: the one above has started the new daemon.
    EXPECT_TRUE(wait_for_endpoint(port, token)) << "attempt " << attempt << "\n" << status.err;
    daemon = wait_for_new_pid(pid_file, daemon);
    ASSERT_TRUE(daemon) << "attempt " << attempt;
  }
}

} // namespace
} // namespace vantor::core
