/*
 * Checks AwsProvider's answers to the plugin contract. These cover its fixed identity and timings,
 * the container-credentials variables that point a shell at the local endpoint and parse back to a
 * context id, the prompt segment, and settings read from a provider config. Ending a session, and
 * the failures that stop a request before it is sent, are tested through AwsHarness. Its fake
 * service records every request, and its recorded retry_waits show whether anything was retried.
 * Each case that needs a clean request log builds its own harness.
 */
#include "providers/aws/provider.hpp"

#include "aws_harness.hpp"
#include "fakes/oidc_service.hpp"

#include <gtest/gtest.h>

namespace vantor::providers::aws {
namespace {

using plugin::Context;
using plugin::ProviderError;
using vantor::testing::run_async;
namespace sso = vantor::testing::sso;

TEST(AwsProvider, ContractAnswers) {
  auto provider = testing::AwsHarness().provider();
  EXPECT_EQ(provider.contract_version(), 1u);
  EXPECT_EQ(provider.id(), "aws");
  EXPECT_EQ(provider.display_name(), "AWS Identity Center");
  EXPECT_TRUE(provider.has_credential_endpoint());
  EXPECT_TRUE(provider.supports_out_of_band_reauth());
  const auto timings = provider.timings();
  EXPECT_EQ(timings.check_interval, std::chrono::seconds(60));
  EXPECT_EQ(timings.refresh_buffer, std::chrono::seconds(300));
  EXPECT_EQ(timings.credential_ttl, std::chrono::seconds(3600));
}

TEST(AwsProvider, EndpointAndShellEnvironment) {
  auto settings = testing::AwsHarness::default_settings();
  // With the port at kDefaultPort, shell_env(0) gives 9911. So 0 means the configured port, and
  // any other argument replaces it.
  settings.port = kDefaultPort;
  auto provider = testing::AwsHarness().provider(settings);
  const plugin::EnvVars own_port = {
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost:9911/credentials"},
      {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer session-token-1"}};
  // The authorization variable holds the harness's session token with a Bearer prefix.
  EXPECT_EQ(provider.shell_env(0), own_port);
  EXPECT_EQ(provider.shell_env(9000).at(0).second, "http://localhost:9000/credentials");

  settings.port = 9500;
  auto moved = testing::AwsHarness().provider(settings);
  // After the configured port moves to 9500, an argument of 0 follows it, while an explicit 9000
  // still wins.
  EXPECT_EQ(moved.shell_env(0).at(0).second, "http://localhost:9500/credentials");
  EXPECT_EQ(moved.shell_env(9000).at(0).second, "http://localhost:9000/credentials");
  const auto spec = moved.endpoint_spec();
  EXPECT_EQ(spec.path, "/credentials");
  // The endpoint spec carries the bare token as BearerToken auth and adds no headers. The Bearer
  // prefix appears only in the shell variable.
  EXPECT_TRUE(spec.headers.empty());
  EXPECT_EQ(std::get<plugin::BearerToken>(spec.auth).token, "session-token-1");
  EXPECT_EQ(spec.port, 9500);
}

TEST(AwsProvider, ShellContextIsTheOneItsCredentialsUrlNames) {
  auto provider = testing::AwsHarness().provider();
  Context context;
  context.id = "123456789012/Admin";
  // The first variable from context_env is the credentials URL for that context; the cases below
  // parse it back.
  const std::string switched = provider.context_env(context).at(0).second;
  Context spaced;
  spaced.id = "123456789012/Read Only%";
  const std::string switched_spaced = provider.context_env(spaced).at(0).second;
  // Ids with a space and a percent sign must survive the round trip. A URL at port 9500 still
  // yields its id, so the port is not compared. The rejected URLs cover a broken escape, no id, an
  // empty id, an empty port, another host and path, and a path that only begins with credentials.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {switched, "123456789012/Admin"},
      {switched_spaced, "123456789012/Read Only%"},
      {"http://localhost:9911/credentials/1/bad%2", std::nullopt},
      {"http://localhost:9500/credentials/123456789012/Admin", "123456789012/Admin"},
      {"http://localhost:9911/credentials", std::nullopt},
      {"http://localhost:9911/credentials/", std::nullopt},
      {"http://localhost:/credentials/x", std::nullopt},
      {"http://169.254.170.2/v2/credentials/x", std::nullopt},
      {"http://localhost:9911/credentialsx/y", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [uri, id] : cases) {
    // The env callback answers only the credentials variable; a nullopt uri stands for the
    // variable being unset.
    const auto env = [&uri](const std::string& name) {
      return name == "AWS_CONTAINER_CREDENTIALS_FULL_URI" ? uri : std::nullopt;
    };
    EXPECT_EQ(provider.shell_context_id(env), id) << uri.value_or("(unset)");
  }
}

TEST(AwsProvider, PromptSegment) {
  struct Case {
    std::map<std::string, std::string> metadata;
    std::vector<std::string> tags;
    plugin::PromptSegment expected;
  };
  // Missing account or role parts show as ?. An alias replaces the whole label, and a production
  // or dangerous tag turns the color red. An explicit color entry in metadata overrides that red.
  const Case cases[] = {
      {{}, {}, {"aws:?/?", "green"}},
      {{{"account_name", "Dev"}, {"role_name", "Admin"}}, {}, {"aws:Dev/Admin", "green"}},
      {{{"alias", "dev"}, {"account_name", "Dev"}}, {"production"}, {"aws:dev", "red"}},
      {{{"role_name", "R"}}, {"dangerous"}, {"aws:?/R", "red"}},
      {{{"color", "cyan"}}, {"dangerous"}, {"aws:?/?", "cyan"}},
  };
  for (const auto& c : cases) {
    Context context;
    context.metadata = c.metadata;
    context.tags = c.tags;
    EXPECT_EQ(aws_prompt_segment(context), c.expected) << c.expected.label;
  }
}

TEST(AwsProvider, SettingsFromConfig) {
  core::ProviderConfig config;
  // An empty config gives us-east-1 for both regions and port 9911, and the session token is
  // passed through unchanged.
  auto defaults = aws_settings_from_config(config, "tok");
  EXPECT_EQ(defaults.sso_region, "us-east-1");
  EXPECT_EQ(defaults.default_region, "us-east-1");
  EXPECT_EQ(defaults.port, 9911);
  EXPECT_EQ(defaults.session_token, "tok");

  // The region setting alone sets both the SSO region and the default region.
  config.settings.insert("region", "eu-west-1");
  auto regional = aws_settings_from_config(config, "tok");
  EXPECT_EQ(regional.sso_region, "eu-west-1");
  EXPECT_EQ(regional.default_region, "eu-west-1");

  // An explicit default_region overrides only the default region; the SSO region still follows the
  // region setting.
  config.default_region = "ap-south-1";
  config.port = 9000;
  config.profiles.push_back(core::ProfileConfig{});
  auto full = aws_settings_from_config(config, "tok");
  EXPECT_EQ(full.sso_region, "eu-west-1");
  EXPECT_EQ(full.default_region, "ap-south-1");
  EXPECT_EQ(full.port, 9000);
  EXPECT_EQ(full.profiles.size(), 1u);

  core::ProviderConfig odd;
  // A region setting that is not a string is ignored and falls back to us-east-1.
  odd.settings.insert("region", 5);
  EXPECT_EQ(aws_settings_from_config(odd, "tok").sso_region, "us-east-1");
}

TEST(AwsProvider, EndSessionCallsThePortalsLogout) {
  testing::AwsHarness h;
  // OidcService answers on the harness's fake and records the access token of each logout it
  // receives.
  vantor::testing::OidcService service(h.fake);
  const auto provider = h.provider();
  auto ended = run_async(provider.end_session(testing::AwsHarness::tokens("access-9")));
  ASSERT_TRUE(ended.ok()) << ended.error().display();
  EXPECT_EQ(service.logouts(), std::vector<std::string>{"access-9"});
  const auto request = h.fake.requests(sso::kLogout).at(0);
  EXPECT_EQ(request.method, "POST");
  // The body is empty, yet the service recorded access-9, so the token is not carried in the body.
  EXPECT_EQ(request.body, "");

  // Nothing to end without an access token.
  auto without = testing::AwsHarness::tokens();
  // Without access_token, end_session succeeds without sending anything, and the logout count
  // stays at one.
  without.secrets.erase("access_token");
  ASSERT_TRUE(run_async(provider.end_session(without)).ok());
  EXPECT_EQ(service.logouts().size(), 1u);
}

TEST(AwsProvider, EndSessionFailuresAreOneAttempt) {
  struct Case {
    const char* name;
    vantor::testing::FakeReply reply;
    bool ok;
  };
  vantor::testing::FakeReply hang_up;
  hang_up.hang_up = true;
  const Case cases[] = {
      // The token no longer names a session: there is nothing left to end.
      {"token refused", sso::portal_error("UnauthorizedException"), true},
      {"service fault", sso::oidc_error("InternalServerException"), false},
      {"throttled", sso::throttled(), false},
      {"connection dropped", hang_up, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AwsHarness h;
    // The handler gives the same reply to every logout, so any retry would also be answered and
    // counted.
    h.fake.on(sso::kLogout, [reply = c.reply](const auto&) { return reply; });
    auto ended = run_async(h.provider().end_session(testing::AwsHarness::tokens()));
    EXPECT_EQ(ended.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(ended.error().message().rfind("Logout failed: ", 0), 0u) << ended.error().message();
    }
    // Every case expects exactly one logout request and no retry waits, even for throttling and a
    // dropped connection.
    EXPECT_EQ(h.fake.count(sso::kLogout), 1u);
    EXPECT_TRUE(h.recorded->retry_waits.empty());
  }
}

// Nothing is sent when the address is refused or cannot be formed: each operation fails with a
// sentence of its own, as a value.
TEST(AwsProvider, FailuresBeforeSendingAreValues) {
  // Each case makes the endpoint unusable before any request is sent: a plain HTTP override to a
  // host that is not loopback, an override URL that cannot be parsed, or a region that cannot form
  // a host name.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string region;
    std::string reason;
  };
  const Case cases[] = {
      {"plain HTTP to another host",
       {{"AWS_ENDPOINT_URL", "http://oidc.example.com:18443"}},
       "eu-west-1",
       "refusing plain HTTP to oidc.example.com: only loopback hosts may be reached without TLS"},
      {"an address that cannot be formed",
       {{"AWS_ENDPOINT_URL", "http://[not-an-address"}},
       "eu-west-1",
       "invalid endpoint URL 'http://[not-an-address'"},
      {"a region that cannot be a host name", {}, "eu west/1", "invalid AWS region 'eu west/1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AwsHarness h;
    AwsWorld world = h.io();
    world.env = testing::AwsHarness::env_of(c.env);
    auto settings = testing::AwsHarness::default_settings();
    settings.sso_region = c.region;
    // The provider is built directly from the harness's io world so that the case's env and SSO
    // region can be injected.
    const AwsProvider provider(settings, world);
    const auto tokens = testing::AwsHarness::tokens();

    auto listed = run_async(provider.list_contexts(tokens));
    ASSERT_FALSE(listed.ok());
    // Each operation reports the same reason after its own prefix: ListAccounts,
    // GetRoleCredentials or Token refresh.
    EXPECT_EQ(listed.error(), ProviderError::other("ListAccounts failed: " + c.reason));
    Context context;
    context.metadata = {{"account_id", "111111111111"}, {"role_name", "Admin"}};
    auto fetched = run_async(provider.get_credentials(tokens, context));
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error(), ProviderError::other("GetRoleCredentials failed: " + c.reason));
    auto refreshed = run_async(provider.refresh_tokens(tokens));
    ASSERT_FALSE(refreshed.ok());
    EXPECT_EQ(refreshed.error(), ProviderError::other("Token refresh failed: " + c.reason));
    // None of the three operations sent a request to the fake.
    EXPECT_TRUE(h.fake.requests().empty());
  }
}

} // namespace
} // namespace vantor::providers::aws
