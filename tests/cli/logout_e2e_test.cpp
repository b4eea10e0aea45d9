// logout while a daemon serves the provider: afterwards nothing hands out its credentials and
// the session does not come back into the vault, while the providers still signed in stay
// served.
#include "core/daemon_control.hpp"
#include "fakes/fake_gcloud.hpp"
#include "plugin/registry.hpp"
#include "support/daemon_reaper.hpp"
#include "support/exec_world.hpp"
#include "support/loopback.hpp"
#include "support/private_tmpfs.hpp"
#include "support/run_binary.hpp"
#include "support/serve_child.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

// One GET on the credential endpoint; the status line, or "" when nothing answers.
std::string get_status_line(std::uint16_t port, const std::string& path, const std::string& token) {
  const std::string reply = testing::http_get(port, path, "Bearer " + token);
  return reply.substr(0, reply.find("\r\n"));
}

// The status line of the first answer within a few seconds; "" when nothing answers.
std::string first_status_line(std::uint16_t port, const std::string& path,
                              const std::string& token) {
  std::string line;
  for (int i = 0; i < 400 && line.empty(); ++i) {
    line = get_status_line(port, path, token);
    if (line.empty()) {
      std::this_thread::sleep_for(50ms);
    }
  }
  return line;
}

struct OneOfTwoCase {
  std::string name;
  std::string provider; // logged out
  std::string kept;     // still signed in
  std::string aws_status_after;
};

class LogoutOneOfTwo : public ::testing::TestWithParam<OneOfTwoCase> {};

TEST_P(LogoutOneOfTwo, ANewDaemonServesTheProviderStillSignedIn) {
  const OneOfTwoCase& c = GetParam();
  CredentialWorld w;
  FakeGcloud gcloud(w.env);
  DaemonReaper reaper(w.env);
  const std::uint16_t port = w.hand_port_to_daemon();
  // Both providers registered and signed in.
  w.env.write_file(w.env.config_dir() / "config.toml",
                   "[providers.aws]\nport = " + std::to_string(port) + "\n");
  w.store_gcp_session();
  core::mark_needs_login(w.env.config_dir(), c.provider);
  const std::string token = core::load_or_create_session_token(w.env.config_dir());
  core::write_context_cache(w.env.config_dir(), "aws", {CredentialWorld::aws_context("Admin")});
  const std::string path = std::string("/credentials/") + kAdminId;

  ServeChild daemon(w.env, {"serve", "--foreground"});
  EXPECT_EQ(first_status_line(port, path, token), "HTTP/1.1 200 OK");

  const BinaryRun logout = run_binary(w.env, {"logout", c.provider});
  EXPECT_EQ(logout.status, 0) << logout.err;
  EXPECT_NE(daemon.finish(10s), -1) << "the daemon holding the session still runs";

  // Another daemon serves, without the logged-out provider's session.
  const core::DaemonControlWorld control =
      core::daemon_control_world(w.env.config_dir(), plugin::PluginRegistry{});
  const auto pid = core::read_pid_file(w.env.config_dir());
  ASSERT_TRUE(pid) << "no daemon after the logout";
  EXPECT_NE(*pid, daemon.pid());
  EXPECT_TRUE(core::is_own_daemon_process(*pid, control));
  EXPECT_EQ(first_status_line(port, path, token), c.aws_status_after);
  const core::Vault vault(w.env.config_dir());
  EXPECT_FALSE(std::filesystem::exists(vault.token_file_path(c.provider)));
  EXPECT_TRUE(std::filesystem::exists(vault.token_file_path(c.kept)));
  // Else the new daemon would sign the provider in again by itself.
  EXPECT_FALSE(core::needs_login_flagged(w.env.config_dir(), c.provider));
}

INSTANTIATE_TEST_SUITE_P(Providers, LogoutOneOfTwo,
                         ::testing::Values(OneOfTwoCase{"Gcp", "gcp", "aws", "HTTP/1.1 200 OK"},
                                           OneOfTwoCase{"Aws", "aws", "gcp",
                                                        "HTTP/1.1 503 Service Unavailable"}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(LogoutEndToEnd, StopsTheDaemonThatHeldTheSession) {
  CredentialWorld w;
  const std::uint16_t port = w.hand_port_to_daemon();
  const std::string token = core::load_or_create_session_token(w.env.config_dir());
  core::write_context_cache(w.env.config_dir(), "aws", {CredentialWorld::aws_context("Admin")});
  core::write_default_context(w.env.config_dir(), CredentialWorld::aws_context("Admin"));

  ServeChild daemon(w.env, {"serve", "--foreground"});
  const std::string path = std::string("/credentials/") + kAdminId;
  std::string before;
  for (int i = 0; i < 400 && before.empty(); ++i) {
    before = get_status_line(port, path, token);
    if (before.empty()) {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(before, "HTTP/1.1 200 OK");
  const auto token_file = core::Vault(w.env.config_dir()).token_file_path("aws");
  ASSERT_TRUE(std::filesystem::exists(token_file));

  const BinaryRun logout = run_binary(w.env, {"logout", "aws"});
  EXPECT_EQ(logout.status, 0) << logout.err;
  EXPECT_THAT(logout.err, ::testing::EndsWith("Logged out from AWS Identity Center\n"));

  // The daemon is gone, and with it the session it held.
  EXPECT_NE(daemon.finish(10s), -1) << "logout left the daemon running";
  EXPECT_EQ(get_status_line(port, path, token), "");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(std::filesystem::exists(token_file));
  EXPECT_FALSE(core::load_default_context(w.env.config_dir(), "aws"));
  EXPECT_THAT(w.audit_lines(), ::testing::Contains("LOGOUT\taws\tAWS Identity Center"));
}

// The session is ended at the service only when the local one can be removed too: otherwise the
// user would keep a stored session that no longer works.
TEST(LogoutE2e, AReadOnlyDirectoryLeavesTheSessionAtTheServiceAlone) {
  CredentialWorld w;
  std::string why;
  const auto tmpfs = PrivateTmpfs::create(w.env.root() / "small", 1 << 20, why);
  if (!tmpfs) {
    GTEST_SKIP() << why;
  }
  const std::filesystem::path dir = w.move_config_dir_to(tmpfs->path());
  tmpfs->set_read_only(true);
  const BinaryRun run = run_binary(w.env, {"logout", "aws"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, ::testing::HasSubstr("Read-only file system"));
  EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr("Logged out")));
  EXPECT_EQ(w.sso.count(sso::kLogout), 0u);
  EXPECT_TRUE(core::Vault(dir).load_tokens("aws"));
}

} // namespace
} // namespace vantor::testing
