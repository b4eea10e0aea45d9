// A command's provider calls when the provider refuses the access token before its stated
// expiry: the vault's newer session, else one refresh that is stored, and never a second one.
#include "cli/command_sessions.hpp"

#include "core/session.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "fakes/fake_plugin.hpp"
#include "support/run_async.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantor::cli {
namespace {

using namespace std::chrono_literals;
using plugin::ProviderError;
using testing::FakePlugin;

// One refusal scenario: what the fake provider answers, what the vault holds meanwhile, and what
// the command's single get_credentials call must send, return and store.
struct RefusalCase {
  std::string name;
  // The provider's answers to get_credentials, in order; the last one repeats.
  std::vector<plugin::Result<plugin::ContextCredentials>> answers;
  // The refresh's result; unset: a new session "access-refreshed".
  std::optional<ProviderError> refresh_error;
  // Stored by another process (the daemon) after the command read the vault.
  std::optional<std::string> stored_meanwhile;
  // The call's error kind; unset: success.
  std::optional<ProviderError> error;
  // The access tokens the provider's calls got, in order.
  std::vector<std::string> tokens_sent;
  // The number of refresh calls the fake must have received; it is never above 1.
  int refreshes;
  // The access token in the vault afterwards.
  std::string stored;
};

// Names the case in failure output instead of dumping its fields.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// A config directory holding an aws session "access-1" in the vault, with the fake plugin
// registered as the aws provider. Members are initialised in declaration order before SetUp runs,
// so env, now and aws exist when it stores the session.
class SignedInCommand : public ::testing::Test {
protected:
  // The directory must exist before the vault writes to it.
  void SetUp() override {
    std::filesystem::create_directories(env.config_dir());
    registry.register_provider(aws);
    store("access-1");
  }
  // Writes a session for "aws". SetUp uses it for the starting session, and tests use it again to
  // stand for another process storing a newer one.
  void store(const std::string& access_token) const {
    core::Vault(env.config_dir()).store_tokens("aws", session(access_token));
  }
  // Both times derive from the fixture's single now, so sessions made at different points of a
  // test compare consistently.
  plugin::AuthTokens session(const std::string& access_token) const {
    return testing::fake_tokens(access_token, now + 1h, now + 8h);
  }
  // Access tokens of each get_credentials call the fake recorded, in call order. list_contexts
  // calls are not included, which is why the NeverASecondRefreshInOneCommand test sees only the
  // later call's token.
  std::vector<std::string> tokens_sent() const {
    std::vector<std::string> sent;
    for (const auto& [tokens, asked_for] : aws->credential_args()) {
      sent.push_back(tokens.secret("access_token"));
    }
    return sent;
  }
  // Requires a stored aws session, since the loaded value is dereferenced without a check.
  std::string stored_access_token() const {
    return core::Vault(env.config_dir()).load_tokens("aws")->secret("access_token");
  }

  testing::TestEnv env;
  plugin::Timestamp now = plugin::now_utc();
  std::shared_ptr<FakePlugin> aws = std::make_shared<FakePlugin>();
  plugin::PluginRegistry registry;
  // The one context every credential call in these tests asks for.
  plugin::Context context = testing::fake_context("111111111111/Admin");
};

class CommandSessionsTest : public SignedInCommand,
                            public ::testing::WithParamInterface<RefusalCase> {};

// The fake's success answer; results are compared with it by value.
const plugin::ContextCredentials kServed =
    testing::fake_credentials("111111111111/Admin", "{}", plugin::now_utc() + 1h);

// Order matters: answers and the refresh outcome are queued, needs-login is marked,
// CommandSessions is constructed and reads the vault, and only then may another "process" store a
// session, so the command starts out holding "access-1".
TEST_P(CommandSessionsTest, RefusedAccessTokenIsRenewedOnce) {
  const RefusalCase& c = GetParam();
  for (const auto& answer : c.answers) {
    aws->push_credentials(answer);
  }
  if (c.refresh_error) {
    aws->push_refresh(*c.refresh_error);
  } else {
    aws->push_refresh(session("access-refreshed"));
  }
  // Marked in advance so the final check can tell whether the run cleared it.
  core::mark_needs_login(env.config_dir(), "aws");
  CommandSessions sessions(env.config_dir(), registry);
  ASSERT_NE(sessions.session("aws"), nullptr);
  if (c.stored_meanwhile) {
    store(*c.stored_meanwhile);
  }

  // run_async drives the call to completion on the test thread.
  const plugin::Result<plugin::ContextCredentials> result =
      testing::run_async(sessions.get_credentials(*aws, context));
  if (c.error) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), *c.error);
  } else {
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result.value(), kServed);
  }
  EXPECT_EQ(tokens_sent(), c.tokens_sent);
  EXPECT_EQ(aws->calls(FakePlugin::Op::Refresh), c.refreshes);
  EXPECT_EQ(stored_access_token(), c.stored);
  // Only a stored refresh clears the mark.
  EXPECT_EQ(core::needs_login_flagged(env.config_dir(), "aws"),
            c.stored != "access-refreshed" && !c.stored_meanwhile);
}

// Traces: RefreshedAndRetried is refused with "access-1", refreshes once and retries with
// "access-refreshed". TheDaemonsNewerSessionFirst rereads the vault and retries with
// "access-daemon" without a refresh. In RefusedAfterTheRefreshToo the single refusal repeats, so
// the retry fails and the error is returned without a second refresh. A network error passes
// through with no refresh.
INSTANTIATE_TEST_SUITE_P(
    Refusals, CommandSessionsTest,
    ::testing::Values(RefusalCase{"Served", {kServed}, {}, {}, {}, {"access-1"}, 0, "access-1"},
                      RefusalCase{"RefreshedAndRetried",
                                  {ProviderError::access_token_expired(), kServed},
                                  {},
                                  {},
                                  {},
                                  {"access-1", "access-refreshed"},
                                  1,
                                  "access-refreshed"},
                      RefusalCase{"TheDaemonsNewerSessionFirst",
                                  {ProviderError::access_token_expired(), kServed},
                                  {},
                                  "access-daemon",
                                  {},
                                  {"access-1", "access-daemon"},
                                  0,
                                  "access-daemon"},
                      RefusalCase{"TheDaemonsSessionRefusedTooIsRefreshed",
                                  {ProviderError::access_token_expired(),
                                   ProviderError::access_token_expired(), kServed},
                                  {},
                                  "access-daemon",
                                  {},
                                  {"access-1", "access-daemon", "access-refreshed"},
                                  1,
                                  "access-refreshed"},
                      RefusalCase{"RefusedAfterTheRefreshToo",
                                  {ProviderError::access_token_expired()},
                                  {},
                                  {},
                                  ProviderError::access_token_expired(),
                                  {"access-1", "access-refreshed"},
                                  1,
                                  "access-refreshed"},
                      RefusalCase{"RefreshRefused",
                                  {ProviderError::access_token_expired()},
                                  ProviderError::refresh_token_expired(),
                                  {},
                                  ProviderError::refresh_token_expired(),
                                  {"access-1"},
                                  1,
                                  "access-1"},
                      RefusalCase{
                          "OtherErrorsAreNotRetried",
                          {ProviderError::network("GetRoleCredentials failed: connection refused")},
                          {},
                          {},
                          ProviderError::network("GetRoleCredentials failed: connection refused"),
                          {"access-1"},
                          0,
                          "access-1"}),
    [](const auto& param_info) { return param_info.param.name; });

// Listing is refused, refreshed and retried; the later credential call, refused with the refreshed
// token, gets no refresh of its own, and refresh() returns the session already obtained without
// calling the provider.
TEST_F(SignedInCommand, NeverASecondRefreshInOneCommand) {
  aws->push_contexts(ProviderError::access_token_expired());
  aws->push_contexts(std::vector<plugin::Context>{context});
  aws->push_refresh(session("access-refreshed"));
  aws->push_credentials(ProviderError::access_token_expired());
  CommandSessions sessions(env.config_dir(), registry);

  const auto listed = testing::run_async(sessions.list_contexts(*aws));
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  const auto fetched = testing::run_async(sessions.get_credentials(*aws, context));
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error(), ProviderError::access_token_expired());
  EXPECT_EQ(aws->calls(FakePlugin::Op::Refresh), 1);
  // The listing's refreshed session is the one the later call used.
  EXPECT_EQ(tokens_sent(), (std::vector<std::string>{"access-refreshed"}));
  // A command that refreshes itself (sync) gets the first refresh's session again.
  const auto again = testing::run_async(sessions.refresh("aws"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().secret("access_token"), "access-refreshed");
  EXPECT_EQ(aws->calls(FakePlugin::Op::Refresh), 1);
}

// SetUp does not mark needs-login, so the flag here can only come from the refused refresh.
TEST_F(SignedInCommand, ARefusedRefreshMarksTheProviderAsNeedingLogin) {
  aws->push_credentials(ProviderError::access_token_expired());
  aws->push_refresh(ProviderError::refresh_token_expired());
  CommandSessions sessions(env.config_dir(), registry);

  const auto fetched = testing::run_async(sessions.get_credentials(*aws, context));
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error(), ProviderError::refresh_token_expired());
  EXPECT_TRUE(core::needs_login_flagged(env.config_dir(), "aws"));
}

// This process renewed the session and could not store it: the command goes on with that one,
// whose refresh token still works.
TEST_F(SignedInCommand, ASessionRenewedButNotStoredIsTheOneUsed) {
  // The unsaved session expires later (now + 2h) than the vault's "access-1" (now + 1h), so
  // session() prefers it; store_unsaved_sessions then writes it to the vault.
  core::keep_unsaved_session(testing::fake_tokens("access-unsaved", now + 2h, now + 8h));
  CommandSessions sessions(env.config_dir(), registry);
  ASSERT_NE(sessions.session("aws"), nullptr);
  EXPECT_EQ(sessions.session("aws")->secret("access_token"), "access-unsaved");
  core::store_unsaved_sessions(env.config_dir());
  EXPECT_EQ(stored_access_token(), "access-unsaved");

  // An older one than the vault's is not.
  core::keep_unsaved_session(testing::fake_tokens("access-older", now + 30min, now + 8h));
  CommandSessions later(env.config_dir(), registry);
  EXPECT_EQ(later.session("aws")->secret("access_token"), "access-unsaved");
  core::forget_unsaved_session("aws");
}

// Without a stored session, session() is null, also for a name containing a path, and
// get_credentials reports access_token_expired without calling the provider.
TEST_F(SignedInCommand, ProviderWithoutSession) {
  core::Vault(env.config_dir()).clear_provider_data("aws");
  CommandSessions sessions(env.config_dir(), registry);
  EXPECT_EQ(sessions.session("aws"), nullptr);
  EXPECT_EQ(sessions.session("../aws"), nullptr);
  const auto fetched = testing::run_async(sessions.get_credentials(*aws, context));
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error(), ProviderError::access_token_expired());
  EXPECT_EQ(aws->calls(FakePlugin::Op::GetCredentials), 0);
}

// Whether a provider has a context cache and its list come from one read; the list once handed
// over, the file is read again.
TEST_F(SignedInCommand, ContextCacheReadOnceThenHandedOver) {
  // aws gets a valid cache, gcp a file that is not JSON (reported as no cache), and "none" has no
  // file at all. After the first take hands over what construction read, the next take reads the
  // file again and sees the second list.
  const std::vector<plugin::Context> first = {context};
  const std::vector<plugin::Context> second = {context, testing::fake_context("2/B")};
  core::write_context_cache(env.config_dir(), "aws", first);
  env.write_file(core::context_cache_path(env.config_dir(), "gcp"), "not json");
  CommandSessions sessions(env.config_dir(), registry);
  EXPECT_TRUE(sessions.has_context_cache("aws"));
  EXPECT_FALSE(sessions.has_context_cache("gcp"));
  EXPECT_FALSE(sessions.has_context_cache("none"));
  // Changed after the first read: this command still sees what it read.
  core::write_context_cache(env.config_dir(), "aws", second);
  EXPECT_EQ(sessions.take_context_cache("aws"), first);
  EXPECT_EQ(sessions.take_context_cache("aws"), second);
  EXPECT_EQ(sessions.take_context_cache("gcp"), std::nullopt);
}

} // namespace
} // namespace vantor::cli
