/*
 * Runs the Google Cloud provider against a scripted gcloud and checks its results. Each test
 * scripts replies keyed by exact argument lists, drives a provider coroutine to completion with
 * run_async, then compares the returned tokens, contexts or error and the recorded calls. The
 * fixture supplies a shared FakeGcloud and a default-configured provider. Tests that need an
 * isolated gcloud build their own TestEnv and put it first on PATH for one case's scope. Expiry
 * checks read the clock before and after each call, so they allow for however long the call took.
 */
#include "providers/gcp/provider.hpp"

#include "fakes/fake_gcloud.hpp"
#include "gcloud_fixture.hpp"
#include "plugin/registry.hpp"
#include "providers/gcp/auth.hpp"
#include "providers/gcp/credentials.hpp"
#include "support/print_provider_error.hpp"
#include "support/process_probe.hpp"
#include "support/run_async.hpp"
#include "support/test_env.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>

namespace vantor::providers::gcp {
namespace {

using namespace std::chrono_literals;
using plugin::AuthTokens;
using plugin::Context;
using plugin::ProviderError;
using plugin::Timestamp;
using testing::fake_path;
using testing::FakeGcloud;
using testing::GcloudReply;
using testing::run_async;
using testing::ScopedPath;
using testing::TestEnv;
using Args = std::vector<std::string>;

// Exact command lines the provider is expected to issue. Replies are matched on them and recorded
// calls are compared with them, so a change to any flag or its order in the provider must be
// mirrored here.
const Args version_args = {"--version"};
const Args login_args = {"auth", "login"};
const Args adc_login_args = {"auth", "application-default", "login"};
// The unattended variant of the ADC sign-in. Its recorded stdin is /dev/null, unlike the
// interactive sign-ins.
const Args background_login_args = {"auth", "application-default", "login", "--launch-browser"};
const Args account_args = {"auth", "list", "--filter=status:ACTIVE", "--format=value(account)"};
const Args token_args = {"auth", "application-default", "print-access-token"};
const Args projects_args = {"projects", "list", "--filter=lifecycleState:ACTIVE", "--format=json"};

// Reduces each recorded call to its argument list, kept in call order, so a whole sequence of runs
// can be checked with one comparison.
std::vector<Args> args_of(const FakeGcloud& gcloud) {
  std::vector<Args> out;
  for (const auto& call : gcloud.calls()) {
    out.push_back(call.args);
  }
  return out;
}

// The record must have been made between `before` and `after`.
void expect_fresh_session(const AuthTokens& tokens, Timestamp before, Timestamp after) {
  // A new session lasts 55 minutes. The refresh expiry is 3650 days after creation: if created at
  // T, session ends at T+55min and refresh at T+87600h, so their gap is 87600h-55min.
  EXPECT_GE(tokens.session_expires_at, before + 55min);
  EXPECT_LE(tokens.session_expires_at, after + 55min);
  EXPECT_EQ(tokens.refresh_expires_at - tokens.session_expires_at,
            std::chrono::hours(24 * 3650) - 55min);
}

// Tokens for a fixed account stamped two hours before now. They serve as the stored input to
// refresh, listing and credential calls.
AuthTokens stored_tokens() {
  const Timestamp created = plugin::now_utc() - 2h;
  return gcp_tokens_for_account("me@example.com", created);
}

class GcpProviderTest : public GcloudFixture {
protected:
  // Built from an empty config, so it carries the defaults checked in DefaultsAndSettings.
  GcpProvider provider{core::ProviderConfig{}};
};

// An empty config yields region us-central1 and port 9912. The endpoint spec's port always follows
// the configured port, default or set.
TEST(GcpProviderConfig, DefaultsAndSettings) {
  const GcpProvider plain{core::ProviderConfig{}};
  EXPECT_EQ(plain.region(), "us-central1");
  EXPECT_EQ(plain.port(), 9912);
  EXPECT_EQ(plain.endpoint_spec().port, 9912);

  core::ProviderConfig config;
  config.default_region = "europe-west4";
  config.port = 9999;
  config.profiles.emplace_back().alias = "main";
  const GcpProvider set{config};
  EXPECT_EQ(set.region(), "europe-west4");
  EXPECT_EQ(set.port(), 9999);
  EXPECT_EQ(set.profiles(), config.profiles);
  EXPECT_EQ(set.endpoint_spec().port, 9999);
}

// The bound on unattended gcloud runs: the setting, else a minute.
TEST_F(GcpProviderTest, GcloudRunsStopAtTheConfiguredLimit) {
  EXPECT_EQ(provider.gcloud_limit(), 60s);
  core::ProviderConfig config;
  // A one-second limit keeps the hanging cases below fast; without the setting the limit is the
  // 60s checked above.
  config.settings.insert("gcloud_timeout_seconds", 1);
  const GcpProvider bounded{config};
  EXPECT_EQ(bounded.gcloud_limit(), 1s);
  // Every unscripted call now hangs, so both operations below must hit the limit. The error names
  // the full command and the limit it exceeded.
  gcloud.otherwise({.hang = true});
  EXPECT_EQ(run_async(bounded.list_contexts(stored_tokens())).error(),
            ProviderError::network("`gcloud projects list --filter=lifecycleState:ACTIVE "
                                   "--format=json` did not answer within 1s and was stopped"));
  // adopt_default returns directly rather than as a coroutine. It runs `gcloud config set project`
  // and wraps the network error in its own message.
  const auto adopted =
      bounded.adopt_default(Context{"gcp", "my-proj", "My", {}, {}, {{"project_id", "my-proj"}}, ""});
  EXPECT_EQ(adopted.error().message(),
            "Failed to set gcloud project: network error: `gcloud config set project my-proj` did "
            "not answer within 1s and was stopped");
}

// A shell that `use` switched to a project without --default names it; a shell that follows
// the stored default (its token's flag is 0), or whose project variables are not ours, does not.
TEST(GcpShellContext, OnlyAShellThatUseSwitchedNamesItsProject) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;
  };
  // The gcp entry in VORN_VANTOR_SEGMENTS must end in 1 and a project variable must be set;
  // GOOGLE_CLOUD_PROJECT alone is enough. A 0 flag, only a non-gcp entry flagged, no segments
  // variable, or no project variable each yield nothing.
  const Case cases[] = {
      {"switched by use",
       {{"VORN_VANTOR_SEGMENTS", "aws:prod:green:0 gcp:My-Proj:blue:1"},
        {"CLOUDSDK_CORE_PROJECT", "my-proj"},
        {"GOOGLE_CLOUD_PROJECT", "my-proj"}},
       "my-proj"},
      {"only the client libraries' variable",
       {{"VORN_VANTOR_SEGMENTS", "gcp:x:red:1"}, {"GOOGLE_CLOUD_PROJECT", "lib-proj"}},
       "lib-proj"},
      {"following the default",
       {{"VORN_VANTOR_SEGMENTS", "gcp:shop:red:0"}, {"CLOUDSDK_CORE_PROJECT", "shop-prd-1"}},
       std::nullopt},
      {"another provider switched",
       {{"VORN_VANTOR_SEGMENTS", "aws:prod:green:1"}, {"CLOUDSDK_CORE_PROJECT", "mine"}},
       std::nullopt},
      {"set by the user, not by use", {{"CLOUDSDK_CORE_PROJECT", "mine"}}, std::nullopt},
      {"segment without a project", {{"VORN_VANTOR_SEGMENTS", "gcp:x:blue:1"}}, std::nullopt},
  };
  const GcpProvider provider{core::ProviderConfig{}};
  for (const Case& c : cases) {
    // Lookup backed only by the case's map, so the real process environment is never read. A
    // missing name gives nullopt, as an unset variable would.
    const util::EnvLookup env = [&c](const std::string& name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(provider.shell_context_id(env), c.expected) << c.name;
  }
}

TEST(GcpProviderConfig, FixedAnswers) {
  const GcpProvider provider{core::ProviderConfig{}};
  // Fixed answers: no shell variables for any port and no credential endpoint. Timings check every
  // minute, refresh five minutes before expiry and give credentials an hour.
  EXPECT_EQ(provider.contract_version(), 1U);
  EXPECT_EQ(provider.id(), "gcp");
  EXPECT_EQ(provider.display_name(), "Google Cloud");
  EXPECT_FALSE(provider.has_credential_endpoint());
  EXPECT_TRUE(provider.supports_out_of_band_reauth());
  EXPECT_TRUE(provider.shell_env(0).empty());
  EXPECT_TRUE(provider.shell_env(8080).empty());
  const auto timings = provider.timings();
  EXPECT_EQ(timings.check_interval, 60s);
  EXPECT_EQ(timings.refresh_buffer, 300s);
  EXPECT_EQ(timings.credential_ttl, 3600s);

  const auto spec = provider.endpoint_spec();
  // Token path of the metadata server. The spec both sends the Metadata-Flavor: Google header and
  // requires it on incoming requests.
  EXPECT_EQ(spec.path, "/computeMetadata/v1/instance/service-accounts/default/token");
  EXPECT_EQ(spec.headers, (plugin::EnvVars{{"Metadata-Flavor", "Google"}}));
  EXPECT_EQ(spec.auth, plugin::EndpointAuth(plugin::RequiredHeader{"Metadata-Flavor", "Google"}));

  // Registering under id "gcp" is what makes get("gcp") find the provider.
  plugin::PluginRegistry registry;
  registry.register_provider(std::make_shared<GcpProvider>(core::ProviderConfig{}));
  EXPECT_NE(registry.get("gcp"), nullptr);
}

TEST(GcpProviderConfig, PromptSegment) {
  struct Case {
    std::map<std::string, std::string> metadata;
    std::vector<std::string> tags;
    plugin::PromptSegment expected;
  };
  // Label is "gcp:" plus the alias metadata when present, else the display name. Colour is blue,
  // red when a tag is production or dangerous, and a color metadata entry overrides even that red.
  const Case cases[] = {
      {{}, {}, {"gcp:My Project", "blue"}},
      {{{"alias", "main"}}, {}, {"gcp:main", "blue"}},
      {{}, {"production"}, {"gcp:My Project", "red"}},
      {{}, {"team", "dangerous"}, {"gcp:My Project", "red"}},
      {{{"color", "green"}}, {"dangerous"}, {"gcp:My Project", "green"}},
  };
  const GcpProvider provider{core::ProviderConfig{}};
  for (const auto& c : cases) {
    Context context;
    context.id = "my-proj";
    context.display_name = "My Project";
    context.metadata = c.metadata;
    context.tags = c.tags;
    EXPECT_EQ(provider.prompt_segment(context), c.expected) << c.expected.label;
  }
}

TEST(GcpProviderConfig, ConsoleUrl) {
  const GcpProvider provider{core::ProviderConfig{}};
  Context context;
  context.id = "my-proj";
  // The credentials argument is not needed to build the console address.
  const plugin::ContextCredentials unused;
  // With no project_id metadata the context id is used. Once metadata holds project_id, that value
  // wins over the id.
  EXPECT_EQ(provider.console_url(context, unused).value(),
            "https://console.cloud.google.com/home/dashboard?project=my-proj");
  context.metadata["project_id"] = "from-metadata";
  EXPECT_EQ(provider.console_url(context, unused).value(),
            "https://console.cloud.google.com/home/dashboard?project=from-metadata");
  // Text from a hand-edited cache cannot add query keys or a fragment.
  context.metadata["project_id"] = "p&authuser=1#x";
  // Reserved characters are percent-encoded so the value stays one parameter: & becomes %26, =
  // becomes %3D and # becomes %23.
  EXPECT_EQ(provider.console_url(context, unused).value(),
            "https://console.cloud.google.com/home/dashboard?project=p%26authuser%3D1%23x");
}

TEST_F(GcpProviderTest, LoginRunsBothSignInsThenReadsTheAccount) {
  // Only the account query is scripted. Its surrounding blanks and newline are trimmed before the
  // account is stored.
  gcloud.on(account_args, {.out = "  me@example.com\n"});
  const Timestamp before = plugin::now_utc();
  auto tokens = run_async(provider.login(core::ProviderConfig{}));
  const Timestamp after = plugin::now_utc();
  ASSERT_TRUE(tokens.ok()) << tokens.error().display();
  EXPECT_EQ(tokens.value().provider_id, "gcp");
  // The stored secrets hold only the account and the backend name, never a token.
  EXPECT_EQ(tokens.value().secrets, (std::map<std::string, std::string>{
                                        {"account", "me@example.com"}, {"backend", "gcloud"}}));
  expect_fresh_session(tokens.value(), before, after);

  const auto calls = gcloud.calls();
  // Four runs in order: version probe, user sign-in, ADC sign-in, account query.
  ASSERT_EQ(calls.size(), 4U);
  EXPECT_EQ(args_of(gcloud),
            (std::vector<Args>{version_args, login_args, adc_login_args, account_args}));
  // The sign-ins talk on the terminal but never on our standard output.
  for (int i : {1, 2}) {
    // Sign-ins read from our stdin and write to our stderr.
    EXPECT_EQ(calls[i].stdin_target, own_fd_target(0));
    EXPECT_EQ(calls[i].stdout_target, own_fd_target(2));
  }
  // The account query gets no input, so it can never stop to prompt.
  EXPECT_EQ(calls[3].stdin_target, "/dev/null");
}

TEST_F(GcpProviderTest, LoginFailures) {
  struct Case {
    const char* name;
    Args failing;
    GcloudReply reply;
    ProviderError expected;
    std::size_t calls;
  };
  // Each row fails one step, and `calls` counts runs up to and including the failing one. Exit 127
  // on --version means gcloud is absent; a run killed by a signal is reported as status -1.
  const Case cases[] = {
      {"not installed", version_args, {.exit_code = 127}, gcloud_not_found_error(), 1},
      {"first sign-in",
       login_args,
       {.exit_code = 1},
       ProviderError::login_failed("`gcloud auth login` exited with status 1"),
       2},
      {"second sign-in",
       adc_login_args,
       {.signal = "TERM"},
       ProviderError::login_failed("`gcloud auth application-default login` exited with status -1"),
       3},
  };
  for (const auto& c : cases) {
    // A fresh environment and PATH per row keep one row's script and call count out of the next.
    // The fixture's shared gcloud is not used here.
    TestEnv local;
    FakeGcloud fake{local};
    ScopedPath scoped{fake_path(local)};
    fake.on(c.failing, c.reply);
    auto tokens = run_async(provider.login(core::ProviderConfig{}));
    ASSERT_FALSE(tokens.ok()) << c.name;
    EXPECT_EQ(tokens.error(), c.expected) << c.name;
    // Later steps are not run.
    EXPECT_EQ(fake.calls().size(), c.calls) << c.name;
  }
}

TEST(GcpProviderMissing, EveryOperationSaysNotFound) {
  // PATH holds only an empty bin directory. Every operation, including ones that never run
  // --version, must report the same not-found error.
  TestEnv env;
  ScopedPath path(env.bin_dir().string());
  const GcpProvider provider{core::ProviderConfig{}};
  const AuthTokens tokens = stored_tokens();
  Context context;
  context.id = "p1";
  EXPECT_EQ(run_async(provider.login(core::ProviderConfig{})).error(), gcloud_not_found_error());
  EXPECT_EQ(run_async(provider.refresh_tokens(tokens)).error(), gcloud_not_found_error());
  EXPECT_EQ(run_async(provider.list_contexts(tokens)).error(), gcloud_not_found_error());
  EXPECT_EQ(run_async(provider.get_credentials(tokens, context)).error(), gcloud_not_found_error());
  EXPECT_EQ(run_async(provider.out_of_band_reauth(core::ProviderConfig{})).error(),
            gcloud_not_found_error());
}

TEST_F(GcpProviderTest, UnreadableAccountLeavesItEmpty) {
  // Both a failed query and blank output leave the account empty without raising an error. The
  // backend entry is still recorded.
  for (const GcloudReply& reply :
       {GcloudReply{.err = "ERROR: boom", .exit_code = 2}, GcloudReply{.out = "\n"}}) {
    gcloud.on(account_args, reply);
    const AuthTokens tokens = gcp_tokens_from_active_account();
    EXPECT_EQ(tokens.secret("account"), "");
    EXPECT_EQ(tokens.secret("backend"), "gcloud");
  }
}

TEST_F(GcpProviderTest, RefreshMovesOnlyTheSessionExpiry) {
  // The token printed here is not stored. Refresh moves only the session expiry to now+55min and
  // keeps id, secrets and refresh expiry, issuing a single run.
  gcloud.on(token_args, {.out = "ya29.secret\n"});
  const AuthTokens stored = stored_tokens();
  const Timestamp before = plugin::now_utc();
  auto refreshed = run_async(provider.refresh_tokens(stored));
  const Timestamp after = plugin::now_utc();
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().display();
  EXPECT_EQ(refreshed.value().provider_id, stored.provider_id);
  EXPECT_EQ(refreshed.value().secrets, stored.secrets);
  EXPECT_EQ(refreshed.value().refresh_expires_at, stored.refresh_expires_at);
  EXPECT_GE(refreshed.value().session_expires_at, before + 55min);
  EXPECT_LE(refreshed.value().session_expires_at, after + 55min);
  EXPECT_EQ(args_of(gcloud), (std::vector<Args>{token_args}));
}

TEST_F(GcpProviderTest, RefreshFailures) {
  struct Case {
    GcloudReply reply;
    ProviderError expected;
  };
  // Reauthentication text or blank output on success means the refresh token expired. Connection
  // text is a network error; anything else is "other". Both of the last carry stderr with its
  // trailing newline trimmed.
  const Case cases[] = {
      {{.err = "ERROR: Reauthentication required.\n", .exit_code = 1},
       ProviderError::refresh_token_expired()},
      {{.out = "  \n"}, ProviderError::refresh_token_expired()},
      {{.err = "Connection reset by peer\n", .exit_code = 1},
       ProviderError::network("Connection reset by peer")},
      {{.err = "ERROR: permission denied\n", .exit_code = 1},
       ProviderError::other("ERROR: permission denied")},
  };
  for (const auto& c : cases) {
    gcloud.on(token_args, c.reply);
    auto refreshed = run_async(provider.refresh_tokens(stored_tokens()));
    ASSERT_FALSE(refreshed.ok()) << c.reply.err;
    EXPECT_EQ(refreshed.error(), c.expected) << c.reply.err;
  }
}

TEST_F(GcpProviderTest, ListContextsAppliesProfilesButNotTheDangerTagging) {
  // A profile matches a project through its project_id selector and contributes alias and tags.
  core::ProviderConfig config;
  config.default_region = "europe-west1";
  core::ProfileConfig profile;
  profile.selectors.insert_or_assign("project_id", "shop-prd-1");
  profile.alias = "shop";
  profile.tags = {"production"};
  config.profiles.push_back(profile);
  const GcpProvider configured{config};

  // The second project has only an id, to show the fallbacks for a missing name, number and
  // labels.
  gcloud.on(projects_args,
            {.out = R"([{"projectId":"shop-prd-1","name":"Shop","projectNumber":"42",)"
                    R"("labels":{"env":"prod"}},{"projectId":"live-demo"}])"});
  auto contexts = run_async(configured.list_contexts(stored_tokens()));
  ASSERT_TRUE(contexts.ok()) << contexts.error().display();
  // The matched project gets the profile's alias and production tag, but its env=prod label adds
  // no tag; labels appear as label:<key> metadata. The unmatched project takes its id as name and
  // has no tags. Both take the config's default region.
  EXPECT_EQ(contexts.value(), (std::vector<Context>{
                                  {"gcp",
                                   "shop-prd-1",
                                   "Shop",
                                   {"shop-prd-1", "Shop", "shop"},
                                   {"production"},
                                   {{"project_id", "shop-prd-1"},
                                    {"project_number", "42"},
                                    {"project_name", "Shop"},
                                    {"label:env", "prod"},
                                    {"alias", "shop"}},
                                   "europe-west1"},
                                  {"gcp",
                                   "live-demo",
                                   "live-demo",
                                   {"live-demo", "live-demo"},
                                   {},
                                   {{"project_id", "live-demo"}, {"project_name", "live-demo"}},
                                   "europe-west1"},
                              }));
  EXPECT_EQ(args_of(gcloud), (std::vector<Args>{projects_args}));
}

TEST_F(GcpProviderTest, ListContextsFailures) {
  struct Case {
    GcloudReply reply;
    ProviderError expected;
  };
  // An empty array means no contexts; invalid_grant means an expired refresh token. An object
  // where an array is expected is a parse error.
  const Case cases[] = {
      {{.out = "[]\n"}, ProviderError::no_contexts_available()},
      {{.err = "ERROR: invalid_grant", .exit_code = 1}, ProviderError::refresh_token_expired()},
      {{.out = "{}"},
       ProviderError::other(
           "failed to parse gcloud projects list: invalid type: expected a sequence of projects")},
  };
  for (const auto& c : cases) {
    gcloud.on(projects_args, c.reply);
    auto contexts = run_async(provider.list_contexts(stored_tokens()));
    ASSERT_FALSE(contexts.ok()) << c.reply.out;
    EXPECT_EQ(contexts.error(), c.expected) << c.reply.out;
  }
}

TEST_F(GcpProviderTest, CredentialsWrapTheToken) {
  // The trailing newline is trimmed from the token. expires_in is 3300 seconds, five minutes short
  // of an hour, and expires_at is now plus the same 3300s.
  gcloud.on(token_args, {.out = "ya29.abc\n"});
  Context context;
  context.id = "my-proj";
  const Timestamp before = plugin::now_utc();
  auto credentials = run_async(provider.get_credentials(stored_tokens(), context));
  const Timestamp after = plugin::now_utc();
  ASSERT_TRUE(credentials.ok()) << credentials.error().display();
  EXPECT_EQ(credentials.value().provider_id, "gcp");
  EXPECT_EQ(credentials.value().context_id, "my-proj");
  EXPECT_EQ(credentials.value().payload,
            R"({"access_token":"ya29.abc","expires_in":3300,"token_type":"Bearer"})");
  EXPECT_GE(credentials.value().expires_at, before + 3300s);
  EXPECT_LE(credentials.value().expires_at, after + 3300s);

  // Failures are classified as in refresh, here as a network error carrying stderr.
  gcloud.on(token_args, {.err = "Could not reach the server", .exit_code = 1});
  EXPECT_EQ(run_async(provider.get_credentials(stored_tokens(), context)).error(),
            ProviderError::network("Could not reach the server"));
}

// Quote and backslash are escaped, so any token text yields valid JSON.
TEST(GcpCredentials, PayloadEscapesTheToken) {
  EXPECT_EQ(gcp_token_payload("a\"b\\c").value(),
            R"({"access_token":"a\"b\\c","expires_in":3300,"token_type":"Bearer"})");
}

TEST_F(GcpProviderTest, BackgroundReauthSignsInThenReadsTheAccount) {
  // The unattended path runs three commands: version probe, ADC sign-in with --launch-browser,
  // account query. It skips the user sign-in.
  gcloud.on(account_args, {.out = "me@example.com\n"});
  const Timestamp before = plugin::now_utc();
  auto tokens = run_async(provider.out_of_band_reauth(core::ProviderConfig{}));
  const Timestamp after = plugin::now_utc();
  ASSERT_TRUE(tokens.ok()) << tokens.error().display();
  EXPECT_EQ(tokens.value().secret("account"), "me@example.com");
  expect_fresh_session(tokens.value(), before, after);
  const auto calls = gcloud.calls();
  EXPECT_EQ(args_of(gcloud),
            (std::vector<Args>{version_args, background_login_args, account_args}));
  EXPECT_EQ(calls.at(1).stdin_target, "/dev/null");

  // A non-zero exit from the unattended sign-in becomes a login failure naming the status.
  gcloud.on(background_login_args, {.exit_code = 4});
  EXPECT_EQ(run_async(provider.out_of_band_reauth(core::ProviderConfig{})).error(),
            ProviderError::login_failed("gcloud ADC login exited with status 4"));
}

TEST(GcpReauth, FailedWorkerIsALoginFailure) {
  // An exception thrown by the worker becomes a login failure whose message ends with the
  // exception's text. An error the worker returns passes through unchanged.
  auto thrown = run_async(run_reauth_blocking(
      []() -> plugin::Result<Done> { throw std::runtime_error("worker died"); }));
  EXPECT_EQ(thrown.error(), ProviderError::login_failed("gcloud reauth task failed: worker died"));

  auto passed = run_async(run_reauth_blocking(
      []() -> plugin::Result<Done> { return ProviderError::login_failed("own"); }));
  EXPECT_EQ(passed.error(), ProviderError::login_failed("own"));
}

TEST_F(GcpProviderTest, AbandonedReauthKillsGcloud) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  gcloud.on(background_login_args, {.hang = true});
  const core::ProviderConfig config;
  // Abandons the re-authentication as soon as gcloud is waiting for the browser.
  auto started = [this]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (gcloud.calls().size() < 2) {
      timer.expires_after(20ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  auto race = [&]() -> asio::awaitable<std::size_t> {
    auto reauth = provider.out_of_band_reauth(config);
    auto waiting = started();
    // The || operator finishes with whichever side completes first and cancels the other. Index 1
    // means the waiter won, so the re-authentication was abandoned mid-run.
    auto result = co_await (std::move(reauth) || std::move(waiting));
    co_return result.index();
  };
  EXPECT_EQ(run_async(race()), 1U);
  const auto calls = gcloud.calls();
  ASSERT_EQ(calls.size(), 2U);
  // The abandoned re-authentication must not leave the hanging sign-in process behind.
  EXPECT_TRUE(vantor::testing::process_gone(calls[1].pid));
}

} // namespace
} // namespace vantor::providers::gcp
