// A new user's first hour with the built program on a terminal, following only what it prints:
// no config.toml (both providers registered, gcloud missing), `init` says to sign in, `login aws`
// asks its two questions and signs in against the fake SSO service, `init` runs to the end and
// installs the shell integration, and a new interactive bash switched with `tvk use` hands
// credentials to an AWS SDK through the daemon, as does `exec` without a context.
//
// Without config.toml the daemon takes the default credential port, so this test needs it free.
#include "core/state_files.hpp"
#include "fakes/fake_sso.hpp"
#include "support/daemon_reaper.hpp"
#include "support/init_steps.hpp"
#include "support/loopback.hpp"
#include "support/pty_run.hpp"
#include "support/sdk_support.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint16_t kDefaultPort = 9911;

TEST(FirstRun, FromTheDefaultConfigurationToASwitchedShell) {
  const auto bash = find_shell("bash");
  ASSERT_TRUE(bash) << "bash is not installed";
  if (const int fd = connect_loopback(kDefaultPort); fd >= 0) {
    ::close(fd);
    FAIL() << "the default credential port is in use";
  }

  TestEnv env;
  FakeSso sso;
  for (const auto& [name, value] : sso.endpoint_env()) {
    env.set(name, value);
  }
  env.set("SHELL", bash->string());
  // What the shell integration line names, as after an installation.
  const fs::path program = fs::path(VANTOR_TEST_BINARY).parent_path() / "tvk";
  fs::create_symlink(program, env.bin_dir() / "tvk");
  // The browser only records.
  env.write_script("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" +
                                   (env.root() / "browser.log").string() + "'\n");
  env.write_script("gcloud", "#!/bin/sh\necho 'gcloud: command not found' >&2\nexit 127\n");

  sso::script_first_sign_in(sso, {"Developer", "Admin"});
  // Each role's own key, so that the output shows which context served it.
  sso.on(sso::kCredentials, [](const FakeRequest& request) {
    return sso::role_credentials("KEY-" + request.params.at("role_name"), "secret", "token",
                                 4102444800000);
  });
  DaemonReaper reaper(env);
  ASSERT_FALSE(fs::exists(env.config_dir() / "config.toml"));

  {
    PtyRun run(env, {"init"});
    ASSERT_TRUE(run.expect("Error: No active session. Sign in first with `tvk login aws` (AWS "
                           "Identity Center) or `tvk login gcp` (Google Cloud), then run `tvk "
                           "init` again."))
        << run.screen();
    EXPECT_EQ(run.wait(), 1) << run.screen();
  }
  {
    PtyRun run(env, {"login", "aws"});
    ASSERT_TRUE(run.expect("AWS Identity Center not configured. Let's set it up.")) << run.screen();
    ASSERT_TRUE(run.expect("Enter your SSO start URL (e.g., https://my-company.awsapps.com/"
                           "start): "))
        << run.screen();
    run.send("https://corp.awsapps.com/start\r");
    ASSERT_TRUE(run.expect("Enter your SSO region [us-east-1]: ")) << run.screen();
    run.send("\r");
    ASSERT_TRUE(run.expect("Authenticated as AWS Identity Center — 2 context(s) available", 60s))
        << run.screen();
    ASSERT_TRUE(run.expect("Session valid until ")) << run.screen();
    EXPECT_EQ(run.wait(60s), 0) << run.screen();
  }
  EXPECT_EQ(read_file(env.root() / "browser.log"),
            "https://device.example/v?user_code=ABCD-EFGH\n");
  {
    PtyRun run(env, {"init"});
    ASSERT_TRUE(run.expect("✓ Authenticated")) << run.screen();
    ASSERT_TRUE(approve_first_context_and_default(run));
    run.send("\x1b");
    ASSERT_TRUE(run.expect("Add vorn-vantor to your shell (bash)?")) << run.screen();
    run.send("y\r");
    ASSERT_TRUE(run.expect("✓ Wrote shell integration to ~/.bashrc")) << run.screen();
    ASSERT_TRUE(run.expect("✓ Done.")) << run.screen();
    EXPECT_EQ(run.wait(), 0) << run.screen();
  }
  const auto chosen = core::load_default_context(env.config_dir(), "aws");
  ASSERT_TRUE(chosen);
  const std::string other = chosen->id.ends_with("/Admin") ? "Developer" : "Admin";

  // A new shell, which loads the integration from its start-up file.
  PtyRun shell(env, *bash, {"bash", "-i"});
  shell.send("tvk use aws " + other + "; echo \"use-status-$?\"\r");
  ASSERT_TRUE(shell.expect("Switched to [aws] Sandbox / " + other, 60s)) << shell.screen();
  ASSERT_TRUE(shell.expect("use-status-0", 60s)) << shell.screen();

  if (const auto why = sdk_unavailable()) {
    // The SDK's container provider asks what curl asks here.
    shell.send("curl -s -H \"Authorization: $AWS_CONTAINER_AUTHORIZATION_TOKEN\" "
               "\"$AWS_CONTAINER_CREDENTIALS_FULL_URI\"; echo \" sdk-status-$?\"\r");
    std::cerr << "without the AWS SDK (" << *why << "), curl reads the endpoint\n";
  } else {
    shell.send("(cd '" + sdk_dir().string() + "' && node container.mjs); echo \"sdk-status-$?\"\r");
  }
  ASSERT_TRUE(shell.expect("KEY-" + other, 60s)) << shell.screen();
  ASSERT_TRUE(shell.expect("sdk-status-0", 60s)) << shell.screen();

  // exec without a context takes the shell's, not the stored default.
  shell.send("tvk exec -- sh -c 'echo \"exec-key-$AWS_ACCESS_KEY_ID\"'\r");
  ASSERT_TRUE(shell.expect("exec-key-KEY-" + other, 60s)) << shell.screen();

  shell.send("exit\r");
  EXPECT_EQ(shell.wait(), 0) << shell.screen();
}

} // namespace
} // namespace vantor::testing
