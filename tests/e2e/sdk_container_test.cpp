// The AWS SDK's container provider reads credentials from a running `tvk serve --foreground`
// with the variables that `use` exports.
#include "core/state_files.hpp"
#include "support/exec_world.hpp"
#include "support/run_binary.hpp"
#include "support/sdk_support.hpp"
#include "support/serve_child.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

// Makes one TCP connection attempt to the loopback address on this port, and closes the socket
// whether or not it connected.
bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

TEST(SdkContainerEndpoint, ContainerProviderReadsTheDaemon) {
  VANTOR_SKIP_WITHOUT_SDK();
  CredentialWorld w;
  const std::uint16_t port = w.hand_port_to_daemon("default_region = \"eu-west-1\"\n");
  // The token is created before the daemon starts, so the daemon and the test read the same token
  // file.
  const std::string token = core::load_or_create_session_token(w.env.config_dir());
  // The daemon serves the contexts that sign-in cached.
  core::write_context_cache(w.env.config_dir(), "aws", {CredentialWorld::aws_context("Admin")});

  const ServeChild daemon(w.env, {"serve", "--foreground"});
  // Polls every 50 ms for up to 20 seconds; the assert after the loop checks once more, so a
  // daemon that comes up right at the deadline still passes.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!accepts_connections(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(accepts_connections(port)) << "the daemon did not come up";

  // The same URI and bearer token that `use` exports, built by hand here.
  const SdkRun run =
      run_sdk_script(w.env, "container.mjs", {},
                     {{"AWS_CONTAINER_CREDENTIALS_FULL_URI",
                       "http://localhost:" + std::to_string(port) + "/credentials/" + kAdminId},
                      {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer " + token}});
  ASSERT_TRUE(run.ok) << run.err;
  EXPECT_EQ(run.credentials, (nlohmann::json{{"accessKeyId", kAccessKey},
                                             {"secretAccessKey", kSecretKey},
                                             {"sessionToken", kSessionToken},
                                             {"expiration", "2030-01-01T00:00:00.000Z"}}));

  // A wrong token gets nothing.
  // As in a shell after `tvk use`: its export lines evaluated by bash point the SDK at the
  // daemon.
  // The account is named "prod", so the switch asks first.
  const BinaryRun use = run_binary(w.env, {"use", "aws", "Admin"}, {.stdin_text = "y\n"});
  ASSERT_EQ(use.status, 0) << use.err;
  util::ProcessSpec shell;
  // The exports become $1, with "bash" as $0; the script evaluates them and prints the URI, a
  // newline, then the token.
  shell.argv = {"bash", "-c",
                "eval \"$1\" && printf '%s\\n%s' \"$AWS_CONTAINER_CREDENTIALS_FULL_URI\" "
                "\"$AWS_CONTAINER_AUTHORIZATION_TOKEN\"",
                "bash", use.out};
  shell.timeout = 10s;
  const util::RunResult applied = util::run_process(shell);
  ASSERT_TRUE(applied && applied->succeeded()) << use.out;
  ASSERT_NE(use.out, "") << use.err;
  // Splits at the first newline: the URI before it and the token after it.
  const std::string::size_type split = applied->out.find('\n');
  ASSERT_NE(split, std::string::npos) << applied->out;
  const SdkRun after_use =
      run_sdk_script(w.env, "container.mjs", {},
                     {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", applied->out.substr(0, split)},
                      {"AWS_CONTAINER_AUTHORIZATION_TOKEN", applied->out.substr(split + 1)}});
  ASSERT_TRUE(after_use.ok) << after_use.err << "\nexports:\n" << use.out;
  // The exports from `use` must reach the same credentials as the hand-built variables did.
  EXPECT_EQ(after_use.credentials, run.credentials);

  const SdkRun refused =
      run_sdk_script(w.env, "container.mjs", {},
                     {{"AWS_CONTAINER_CREDENTIALS_FULL_URI",
                       "http://localhost:" + std::to_string(port) + "/credentials/" + kAdminId},
                      {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer wrong"}});
  // The same URI with a wrong bearer token must not yield credentials.
  EXPECT_FALSE(refused.ok);
}

} // namespace
} // namespace vantor::testing
