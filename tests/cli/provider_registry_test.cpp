/*
 * Checks what build_registry makes of parsed TOML: each provider's regions, port, profiles and the
 * session token kept in the configuration directory; which providers an enabled flag keeps; and
 * where a listing may draw its progress line. Each test builds its registry from
 * core::parse_config text in a fresh TestEnv. The aws and gcp helpers fetch a provider by id and
 * cast it to its concrete type to read its settings. TerminalOnStderr puts a pseudo-terminal on
 * standard error while an AWS listing runs against a fake SSO portal, then returns what was drawn.
 */
#include "cli/provider_registry.hpp"

#include "core/config.hpp"
#include "core/state_files.hpp"
#include "fakes/portal_service.hpp"
#include "providers/aws/provider.hpp"
#include "providers/gcp/provider.hpp"
#include "support/pty.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <future>

namespace vantor::cli {
namespace {

// dynamic_cast on a reference throws std::bad_cast if the provider is of another type.
const providers::aws::AwsProvider& aws(const plugin::PluginRegistry& registry) {
  auto handle = registry.get("aws");
  EXPECT_NE(handle, nullptr);
  return dynamic_cast<const providers::aws::AwsProvider&>(*handle);
}

TEST(BuildRegistry, AwsWithDefaults) {
  vantor::testing::TestEnv env;
  // An empty configuration gives the defaults: us-east-1 for both regions and port 9911.
  auto registry = build_registry(core::parse_config(""), env.config_dir());
  const auto& settings = aws(registry).settings();
  EXPECT_EQ(settings.sso_region, "us-east-1");
  EXPECT_EQ(settings.default_region, "us-east-1");
  EXPECT_EQ(settings.port, 9911);
  // The provider receives the same session token that the configuration directory holds, created
  // on first use.
  EXPECT_FALSE(settings.session_token.empty());
  EXPECT_EQ(settings.session_token, core::load_or_create_session_token(env.config_dir()));
}

TEST(BuildRegistry, AwsSettings) {
  vantor::testing::TestEnv env;
  auto registry = build_registry(core::parse_config(R"(
[providers.aws]
region = "eu-west-1"
default_region = "eu-central-1"
port = 9000

[[providers.aws.profiles]]
account_id = "1"
role_name = "Admin"
alias = "admin"
)"),
                                 env.config_dir());
  const auto& settings = aws(registry).settings();
  EXPECT_EQ(settings.sso_region, "eu-west-1");
  EXPECT_EQ(settings.default_region, "eu-central-1");
  EXPECT_EQ(settings.port, 9000);
  ASSERT_EQ(settings.profiles.size(), 1u);
  EXPECT_EQ(settings.profiles[0].alias, "admin");
}

const providers::gcp::GcpProvider& gcp(const plugin::PluginRegistry& registry) {
  auto handle = registry.get("gcp");
  EXPECT_NE(handle, nullptr);
  return dynamic_cast<const providers::gcp::GcpProvider&>(*handle);
}

TEST(BuildRegistry, GcpDefaultsAndSettings) {
  vantor::testing::TestEnv env;
  const auto plain = build_registry(core::parse_config(""), env.config_dir());
  // Google Cloud's defaults are us-central1 and port 9912; the second registry shows each setting
  // replacing its default.
  EXPECT_EQ(gcp(plain).region(), "us-central1");
  EXPECT_EQ(gcp(plain).port(), 9912);

  const auto set = build_registry(core::parse_config(R"(
[providers.gcp]
default_region = "europe-west4"
port = 9000

[[providers.gcp.profiles]]
project_id = "p1"
alias = "main"
)"),
                                  env.config_dir());
  EXPECT_EQ(gcp(set).region(), "europe-west4");
  EXPECT_EQ(gcp(set).port(), 9000);
  ASSERT_EQ(gcp(set).profiles().size(), 1u);
  EXPECT_EQ(gcp(set).profiles()[0].alias, "main");
}

TEST(BuildRegistry, EnabledSettings) {
  struct Case {
    const char* config;
    std::vector<std::string> ids;
  };
  // Only an explicit enabled = false drops a provider. A section for an unknown id changes nothing
  // and registers nothing under that id.
  const Case cases[] = {
      {"", {"aws", "gcp"}},
      {"[providers.aws]\nenabled = true\n", {"aws", "gcp"}},
      {"[providers.aws]\nenabled = false\n", {"gcp"}},
      {"[providers.gcp]\nenabled = false\n", {"aws"}},
      {"[providers.other]\nenabled = false\n", {"aws", "gcp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    vantor::testing::TestEnv env;
    auto registry = build_registry(core::parse_config(c.config), env.config_dir());
    EXPECT_EQ(registry.sorted_provider_ids(), c.ids);
    EXPECT_EQ(registry.get("other"), nullptr);
  }
}

// Standard error on a terminal while it lives; what reached the terminal once it ends.
class TerminalOnStderr {
public:
  // Standard error is saved, then pointed at the terminal's slave side. A background task reads
  // the master side for up to 60 s, so the writer never blocks.
  TerminalOnStderr() {
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(slave_, STDERR_FILENO);
    // Read as it comes, so that a full terminal never holds up the writer.
    drawn_ = std::async(std::launch::async,
                        [fd = master_] { return testing::read_for(fd, std::chrono::seconds(60)); });
  }
  ~TerminalOnStderr() { finish(); }

  // Safe to call twice: saved_ is reset on the first call, and later calls only return the stored
  // text.
  std::string finish() {
    // Standard error must be restored before the slave is closed. Otherwise fd 2 would still hold
    // the terminal open, and the reader would wait out its 60 s.
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
      // The terminal's last writer gone, its reader comes to the end.
      ::close(slave_);
      text_ = drawn_.get();
      ::close(master_);
    }
    return text_;
  }

private:
  int master_ = -1;
  int slave_ = -1;
  int saved_ = -1;
  std::future<std::string> drawn_;
  std::string text_;
};

// The listing's progress line reaches a terminal only for a run that shows it (the commands that
// list); the daemon's registry draws nothing even when its standard error is a terminal.
TEST(BuildRegistry, TheListingsProgressLineOnlyWhereTheRunShowsIt) {
  // The same listing runs once per mode; only OnTerminal may draw, although both runs have a
  // terminal on standard error.
  for (const ProgressLine progress : {ProgressLine::OnTerminal, ProgressLine::Hidden}) {
    SCOPED_TRACE(progress == ProgressLine::OnTerminal ? "on a terminal" : "hidden");
    testing::FakeSso sso;
    // Throttled, so that the listing lasts past the line's delay.
    const testing::PortalService portal(sso, [] {
      testing::PortalOrganisation o;
      o.accounts = 200;
      o.delay = std::chrono::milliseconds(5);
      o.roles_per_second = 100;
      return o;
    }());
    testing::ScopedEnv vars;
    for (const auto& [name, value] : sso.endpoint_env()) {
      vars.set(name.c_str(), value);
    }
    // TERM is set alongside the fake portal's endpoint variables, so that the terminal check does
    // not depend on the environment the test runs in.
    vars.set("TERM", "xterm");
    vantor::testing::TestEnv env;
    const auto registry = build_registry(core::parse_config(""), env.config_dir(), progress);
    const plugin::AuthTokens tokens{"aws",
                                    {{"access_token", "sso-access"}},
                                    plugin::now_utc() + std::chrono::hours(1),
                                    plugin::now_utc() + std::chrono::hours(8)};
    TerminalOnStderr terminal;
    const auto listed = testing::run_async(registry.get("aws")->list_contexts(tokens));
    // Ending the capture before the assertions keeps their failure output off the pseudo-terminal.
    const std::string drawn = terminal.finish();
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->size(), 200u);
    // The progress line is looked for by the opening of its text, control characters included.
    EXPECT_EQ(drawn.find("\r\x1b[KListing accounts: ") != std::string::npos,
              progress == ProgressLine::OnTerminal)
        << drawn;
  }
}

} // namespace
} // namespace vantor::cli
