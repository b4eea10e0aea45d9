// Two configuration directories of one user set to the same credential port: the daemon of the
// first serves it, and `use` in the second says so instead of signing in for nothing.
#include "support/daemon_reaper.hpp"
#include "support/exec_world.hpp"
#include "support/run_binary.hpp"
#include "support/serve_child.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

namespace vantor::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(UseTwoDirectories, PortServedByTheOtherDirectorysDaemonIsAnErrorWithoutALogin) {
  CredentialWorld first;
  const std::uint16_t port = first.hand_port_to_daemon();
  ServeChild daemon(first.env, {"serve", "--foreground"});
  ASSERT_TRUE(daemon.wait_for("Daemon ready. Press Ctrl+C to stop.\n")) << daemon.err();

  CredentialWorld second;
  DaemonReaper reaper(second.env);
  second.credential_port.close();
  second.env.write_file(second.env.config_dir() / "config.toml",
                        "[providers.aws]\nport = " + std::to_string(port) +
                            "\n\n[providers.gcp]\nenabled = false\n");
  core::write_context_cache(second.env.config_dir(), "aws",
                            {CredentialWorld::aws_context("Admin")});

  RunOptions confirm; // the account is named "prod": the switch is confirmed
  confirm.stdin_text = "y\n";
  const BinaryRun use = run_binary(second.env, {"use", "aws", "Admin"}, confirm);
  EXPECT_EQ(use.status, 1) << use.err;
  EXPECT_THAT(use.err, HasSubstr("Error: Credential port " + std::to_string(port) +
                                 " is served by the daemon of another configuration directory"));
  EXPECT_THAT(use.err, HasSubstr(", not by the daemon of " + second.env.config_dir().string() +
                                 ". Give this configuration its own port: tvk config set "
                                 "providers.aws.port <port>\n"));
  EXPECT_THAT(use.err, Not(HasSubstr("Launching login")));
  EXPECT_THAT(use.err, Not(HasSubstr("credentials still unavailable")));
  EXPECT_EQ(second.sso.count(sso::kRegisterClient), 0u);
  EXPECT_EQ(second.sso.count(sso::kDeviceAuthorization), 0u);
  // The first directory's daemon goes on serving it.
  EXPECT_EQ(::kill(daemon.pid(), 0), 0);
  EXPECT_FALSE(std::filesystem::exists(second.env.config_dir() / "daemon.pid"));
}

} // namespace
} // namespace vantor::testing
