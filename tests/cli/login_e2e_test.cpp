// `tvk login` from the built program in a private home: the AWS first run against the fake SSO
// service with the set-up answered on standard input, and the Google Cloud sign-in through a
// fake gcloud. The daemon that login restarts listens on a free port and is stopped afterwards.
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "fakes/fake_gcloud.hpp"
#include "fakes/fake_sso.hpp"
#include "support/daemon_reaper.hpp"
#include "support/exec_world.hpp"
#include "support/loopback.hpp"
#include "support/private_tmpfs.hpp"
#include "support/run_binary.hpp"
#include "support/test_env.hpp"
#include "util/process.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A set-up home: init marker, the given config and a browser launcher that records.
void prepare(TestEnv& env, const std::string& config) {
  env.write_file(env.config_dir() / "initialized.json", "{}\n");
  env.write_file(env.config_dir() / "config.toml", config);
  // The fake xdg-open appends each argument on its own line to browser.log in the test root. The
  // AWS test later compares that log with the expected verification URL.
  env.write_script("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" +
                                   (env.root() / "browser.log").string() + "'\n");
}

// The value of `name` after a real bash evaluated the export lines.
std::string evaluated(const std::string& exports, const std::string& name) {
  // The exports run through a real bash with a minimal PATH, so the test checks what a shell would
  // see after evaluating them, quoting included.
  util::ProcessSpec spec;
  spec.argv = {"bash", "-c", exports + "\nprintf '%s' \"$" + name + "\""};
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  spec.timeout = 10s;
  const auto result = util::run_process(spec);
  // A failed start, a non-zero exit or a timeout all give "<bash failed>", a text that no
  // expectation matches.
  return result && result->succeeded() ? result->out : "<bash failed>";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// A non-empty output must end with a newline so its last line is complete, and every line must be
// an export.
void expect_only_exports(const std::string& out) {
  EXPECT_TRUE(out.empty() || out.ends_with("\n")) << out;
  for (const auto& line : lines_of(out)) {
    EXPECT_TRUE(line.starts_with("export ")) << line;
  }
}

// The SSO fake answers client registration, device authorization and token from its queues. It
// serves one account with one role for every accounts or roles request, and standard input answers
// the start URL and region prompts in that order.
TEST(LoginEndToEnd, AwsFirstRunSetsUpSignsInAndExports) {
  TestEnv env;
  FakeSso sso;
  for (const auto& [name, value] : sso.endpoint_env()) {
    env.set(name, value);
  }
  const std::uint16_t port = free_port();
  // The aws section holds only a port and gcp is disabled, so the plain `tvk login` below runs the
  // AWS set-up, as the expected "not configured" message shows.
  prepare(env, "[providers.aws]\nport = " + std::to_string(port) +
                   "\n\n[providers.gcp]\nenabled = false\n");
  sso.enqueue(sso::kRegisterClient, sso::registered_client("client-1", "secret-1", 4102444800));
  sso.enqueue(
      sso::kDeviceAuthorization,
      sso::device_authorization("device-1", "ABCD-EFGH", "https://device.example/verify", 1));
  sso.enqueue(sso::kToken, sso::token("access-1", std::string("refresh-1"), 28800));
  sso.on(sso::kAccounts, [](const FakeRequest&) {
    return sso::accounts_page({sso::account("123456789012", "Sandbox", "dev@example.com")},
                              std::nullopt);
  });
  sso.on(sso::kRoles, [](const FakeRequest&) {
    return sso::roles_page({sso::role("Developer", "123456789012")}, std::nullopt);
  });

  DaemonReaper reaper(env);
  const BinaryRun run =
      run_binary(env, {"login"}, {.stdin_text = "https://corp.awsapps.com/start\neu-west-1\n"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("AWS Identity Center not configured. Let's set it up.\n\n"));
  EXPECT_THAT(run.err, HasSubstr("Enter code: ABCD-EFGH\n"));
  EXPECT_THAT(run.err, HasSubstr("Authenticated as AWS Identity Center — 1 context(s) available\n"
                                 "  Sandbox / Developer us-east-1\n"
                                 "Default context: Sandbox / Developer (us-east-1)\n"));

  // The answers are in the file, next to what was there.
  const toml::table saved = toml::parse_file((env.config_dir() / "config.toml").string());
  // The answers are merged into config.toml: start URL and region are added and enabled becomes
  // true, while the port and the disabled gcp section written by prepare are kept.
  EXPECT_EQ(saved["providers"]["aws"]["start_url"].value<std::string>(),
            "https://corp.awsapps.com/start");
  EXPECT_EQ(saved["providers"]["aws"]["region"].value<std::string>(), "eu-west-1");
  EXPECT_EQ(saved["providers"]["aws"]["enabled"].value<bool>(), true);
  EXPECT_EQ(saved["providers"]["aws"]["port"].value<int>(), port);
  EXPECT_EQ(saved["providers"]["gcp"]["enabled"].value<bool>(), false);
  // The sign-in used the typed start URL and the browser got the verification page.
  ASSERT_EQ(sso.count(sso::kDeviceAuthorization), 1u);
  // The device authorization request carries the typed start URL, not one from the config.
  EXPECT_EQ(sso.requests(sso::kDeviceAuthorization).front().json()["startUrl"],
            "https://corp.awsapps.com/start");
  // The browser was given the verification page with the user code added as the user_code query
  // parameter.
  EXPECT_EQ(read_file(env.root() / "browser.log"),
            "https://device.example/verify?user_code=ABCD-EFGH\n");

  const auto tokens = core::Vault(env.config_dir()).load_tokens("aws");
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(tokens->secret("access_token"), "access-1");
  const auto cached = core::read_context_cache(env.config_dir(), "aws");
  ASSERT_TRUE(cached.has_value());
  ASSERT_EQ(cached->size(), 1u);
  EXPECT_EQ(cached->front().id, "123456789012/Developer");

  expect_only_exports(run.out);
  // The exports point the container credential variables at the daemon on the configured port,
  // with the path /credentials/<account>/<role>. The bearer token is read back from the
  // session-token file in the config folder.
  EXPECT_EQ(evaluated(run.out, "AWS_CONTAINER_CREDENTIALS_FULL_URI"),
            "http://localhost:" + std::to_string(port) + "/credentials/123456789012/Developer");
  EXPECT_EQ(evaluated(run.out, "AWS_REGION"), "us-east-1");
  EXPECT_EQ(evaluated(run.out, "AWS_CONTAINER_AUTHORIZATION_TOKEN"),
            "Bearer " + read_file(env.config_dir() / "session-token"));

  EXPECT_THAT(audit_lines(env.config_dir()),
              ::testing::Contains("LOGIN\taws\tAWS Identity Center"));
  // This confirms a daemon was started by the login, so the reaper has one to stop.
  EXPECT_TRUE(reaper.started());
}

TEST(LoginEndToEnd, GoogleCloudSignsInThroughGcloudWithItsOutputOnStandardError) {
  TestEnv env;
  prepare(env, "[providers.aws]\nport = " + std::to_string(free_port()) + "\n");
  FakeGcloud gcloud(env);
  // Only the gcloud commands set up here get answers: the sign-in, the active account and the
  // active projects as JSON.
  gcloud.on({"auth", "login"}, {.out = "Go to the following link in your browser\n"});
  gcloud.on({"auth", "list", "--filter=status:ACTIVE", "--format=value(account)"},
            {.out = "dev@example.com\n"});
  gcloud.on({"projects", "list", "--filter=lifecycleState:ACTIVE", "--format=json"},
            {.out = R"([{"projectId": "my-sandbox", "name": "Sandbox", "projectNumber": "42"}])"});

  DaemonReaper reaper(env);
  const BinaryRun run = run_binary(env, {"login", "gcp"});
  ASSERT_EQ(run.status, 0) << run.err;
  // gcloud's own output must follow the "Logging in" line on standard error, because standard
  // output carries only the export lines.
  EXPECT_THAT(run.err, HasSubstr("Logging in to Google Cloud...\n"
                                 "Go to the following link in your browser\n"));
  EXPECT_THAT(run.err, HasSubstr("Default context: Sandbox (us-central1)\n"));

  expect_only_exports(run.out);
  EXPECT_EQ(evaluated(run.out, "GOOGLE_CLOUD_PROJECT"), "my-sandbox");
  EXPECT_EQ(evaluated(run.out, "CLOUDSDK_CORE_PROJECT"), "my-sandbox");
  // The segment names the gcp context by its display name, Sandbox, not by its project id.
  EXPECT_EQ(evaluated(run.out, "VORN_VANTOR_SEGMENTS"), "gcp:Sandbox:blue:0");

  const auto tokens = core::Vault(env.config_dir()).load_tokens("gcp");
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(tokens->secret("account"), "dev@example.com");
  const auto stored = core::load_default_context(env.config_dir(), "gcp");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->id, "my-sandbox");
  EXPECT_THAT(audit_lines(env.config_dir()), ::testing::Contains("LOGIN\tgcp\tGoogle Cloud"));
}

// A session that could not be stored would be lost after the whole sign-in: a directory that
// cannot take it is found before the browser opens.
TEST(LoginE2e, AReadOnlyDirectoryEndsTheLoginBeforeTheSignIn) {
  // The config folder moves onto a 1 MiB private tmpfs that is made read-only before login. The
  // test is skipped, with the reason from why, where such a tmpfs cannot be made.
  CredentialWorld w;
  std::string why;
  const auto tmpfs = PrivateTmpfs::create(w.env.root() / "small", 1 << 20, why);
  if (!tmpfs) {
    GTEST_SKIP() << why;
  }
  const fs::path dir = w.move_config_dir_to(tmpfs->path());
  tmpfs->set_read_only(true);
  const BinaryRun run = run_binary(w.env, {"login", "aws"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Error: Failed to write " + (dir / "vault").string()));
  EXPECT_THAT(run.err, HasSubstr("Read-only file system"));
  // No SSO request was made, which shows the unwritable vault is found before client registration
  // or device authorization.
  EXPECT_EQ(w.sso.count(sso::kRegisterClient), 0u);
  EXPECT_EQ(w.sso.count(sso::kDeviceAuthorization), 0u);
}

} // namespace
} // namespace vantor::testing
