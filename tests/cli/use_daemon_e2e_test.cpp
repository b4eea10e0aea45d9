// `use` against the real daemon and an SSO service on loopback that behaves like the real one:
// what `sync` stores while the daemon runs is served at once, and a portal that fails while
// `use` probes costs no sign-in and no restart of a daemon that serves other contexts.
#include "core/state_files.hpp"
#include "fakes/fake_sso.hpp"
#include "support/daemon_reaper.hpp"
#include "support/loopback.hpp"
#include "support/run_binary.hpp"
#include "support/test_env.hpp"
#include "util/process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The status the endpoint gives for a context, asked as an SDK asks.
std::string endpoint_status(const TestEnv& env, std::uint16_t port, const std::string& id) {
  util::ProcessSpec spec;
  spec.argv = {"curl",      "-s", "-o",
               "/dev/null", "-w", "%{http_code}",
               "-H",        "@-", fmt::format("http://127.0.0.1:{}/credentials/{}", port, id)};
  spec.env = env.envp();
  spec.stdin_mode = util::Input::Text;
  spec.stdin_text = "Authorization: Bearer " + read_file(env.config_dir() / "session-token") + "\n";
  spec.stdout_mode = util::Output::Capture;
  spec.timeout = 30s;
  const auto run = util::run_process(spec);
  return run ? run->out : "<curl failed>";
}

TEST(UseWithTheDaemon, NewContextsAreServedAtOnceAndAFailingPortalCostsNoSignIn) {
  if (!fs::exists("/usr/bin/curl")) {
    GTEST_SKIP() << "no curl";
  }
  TestEnv env;
  FakeSso sso;
  for (const auto& [name, value] : sso.endpoint_env()) {
    env.set(name, value);
  }
  const std::uint16_t port = free_port();
  env.write_file(env.config_dir() / "initialized.json", "{}\n");
  env.write_file(env.config_dir() / "config.toml",
                 fmt::format("[providers.aws]\nport = {}\nstart_url = "
                             "\"https://corp.awsapps.com/start\"\nregion = \"eu-west-1\"\n\n"
                             "[providers.gcp]\nenabled = false\n",
                             port));
  const fs::path browser_log = env.root() / "browser.log";
  env.write_script("xdg-open",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + browser_log.string() + "'\n");
  sso::script_first_sign_in(sso, {"Developer"});
  std::atomic<bool> portal_down = false;
  sso.on(sso::kCredentials, [&](const FakeRequest&) {
    if (portal_down) {
      return sso::service_error("InternalServerException", 500, {{"message", "portal down"}});
    }
    return sso::role_credentials("ASIAFAKE", "secret", "token", 4102444800000);
  });

  DaemonReaper reaper(env);
  const BinaryRun login = run_binary(env, {"login", "aws"});
  ASSERT_EQ(login.status, 0) << login.err;
  // The daemon that the login started writes its pid once its port is bound.
  const fs::path pid_file = env.config_dir() / "daemon.pid";
  for (int round = 0; round < 200 && !fs::exists(pid_file); ++round) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fs::exists(pid_file)) << login.err;
  const std::string daemon_pid = read_file(pid_file);
  const std::string browsed = read_file(browser_log);

  // A new account, found by `sync` while the daemon runs.
  sso.on(sso::kAccounts, [](const FakeRequest&) {
    return sso::accounts_page({sso::account("123456789012", "Sandbox", "dev@example.com"),
                               sso::account("210987654321", "Shop", "ops@example.com"),
                               sso::account("333333333333", "Tools", "tools@example.com")},
                              std::nullopt);
  });
  sso.on(sso::kRoles, [](const FakeRequest& request) {
    const std::string account = request.params.at("account_id");
    return sso::roles_page({sso::role(account == "210987654321" ? "Admin" : "Developer", account)},
                           std::nullopt);
  });
  const BinaryRun sync = run_binary(env, {"sync", "aws"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  const BinaryRun use_new = run_binary(env, {"use", "aws", "210987654321/Admin"});
  EXPECT_EQ(use_new.status, 0) << use_new.err;
  EXPECT_TRUE(use_new.err.starts_with("Switched to [aws] Shop / Admin (")) << use_new.err;
  EXPECT_EQ(use_new.err.find("Warning"), std::string::npos) << use_new.err;

  // The portal fails for a context whose credentials nobody fetched yet: a warning with its
  // reason, nothing else.
  portal_down = true;
  const BinaryRun use_failing = run_binary(env, {"use", "aws", "333333333333/Developer"});
  EXPECT_EQ(use_failing.status, 0) << use_failing.err;
  EXPECT_TRUE(use_failing.err.starts_with("Switched to [aws] Tools / Developer ("))
      << use_failing.err;
  EXPECT_NE(use_failing.err.find("\nWarning: credentials for 333333333333/Developer are "
                                 "not available yet: "),
            std::string::npos)
      << use_failing.err;
  EXPECT_EQ(use_failing.err.find("Launching login"), std::string::npos) << use_failing.err;

  EXPECT_EQ(read_file(browser_log), browsed);
  EXPECT_EQ(read_file(pid_file), daemon_pid);
  // What the daemon serves other shells is still served.
  EXPECT_EQ(endpoint_status(env, port, "210987654321/Admin"), "200");
}

} // namespace
} // namespace vantor::testing
