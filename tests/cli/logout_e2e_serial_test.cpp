// logout while a daemon serves the provider: afterwards nothing hands out its credentials and
// the session does not come back into the vault.
#include "cli/exec_world.hpp"
#include "core/daemon_control.hpp"
#include "support/loopback.hpp"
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

} // namespace
} // namespace vantor::testing
