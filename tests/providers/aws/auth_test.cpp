/*
 * Tests the AWS Identity Center device sign-in against a scripted fake OIDC service: client
 * registration, device authorization, token polling and the encrypted registration cache in the
 * vault. AwsLoginTest queues canned replies for each endpoint through small helpers, runs the
 * provider's login coroutine to completion, and then inspects the recorded waits, the progress
 * text, the browser log, the requests and the cached file. Poll waits advance the harness clock,
 * so token expiries and the device code's deadline follow from the number and length of the polls.
 * AwsLoginAgainstService drives a behaving service model instead, one that shares that clock, and
 * checks what the service saw.
 */
#include "providers/aws/auth.hpp"

#include "aws_harness.hpp"
#include "core/vault.hpp"
#include "fakes/oidc_service.hpp"
#include "util/strings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

namespace vantor::providers::aws {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using plugin::ProviderError;
using testing::at;
using vantor::testing::FakeReply;
using vantor::testing::read_file;
using vantor::testing::run_async;
namespace sso = vantor::testing::sso;

// Start URL that login_config uses by default and registration() writes; the cache expectations
// below spell it out literally.
constexpr const char* kStartUrl = "https://example.awsapps.com/start";
// Verification URI that expect_device hands back; the printed and opened address is this with
// ?user_code= appended.
constexpr const char* kVerify = "https://device.sso.eu-west-1.amazonaws.com/";

// Passing false leaves start_url out, so SetUpFailures can reach the missing-key error. The region
// matches the harness's SSO region and the default region of registration(), so cache entries
// written by the tests match this sign-in.
core::ProviderConfig login_config(bool with_start_url = true) {
  core::ProviderConfig config;
  if (with_start_url) {
    config.settings.insert("start_url", kStartUrl);
  }
  config.settings.insert("region", "eu-west-1");
  return config;
}

// Fixture for scripted sign-ins. The member order matters: h must be built before provider and
// vault, because they read its fake endpoint, its recorder and its config directory.
class AwsLoginTest : public ::testing::Test {
protected:
  testing::AwsHarness h;
  // The provider gets its lambdas from h.io(), which share h.recorded with the test, so the waits
  // and progress it records are visible here.
  AwsProvider provider = h.provider();
  // Reads and writes the same encrypted registration cache that the provider uses, in the
  // harness's config directory.
  core::Vault vault{h.env.config_dir()};

  // Runs the login coroutine to completion; the sleepers return at once, so the whole device flow
  // finishes without real delay.
  plugin::Result<plugin::AuthTokens> login(const core::ProviderConfig& config = login_config()) {
    return run_async(provider.login(config));
  }
  // The secret is always the id plus "-secret", and the expiry 1893456000 lies far after the
  // harness clock, so the registration stays usable for later logins in the same test.
  void expect_new_client(const std::string& id = "cid") {
    h.fake.enqueue(sso::kRegisterClient, sso::registered_client(id, id + "-secret", 1893456000));
  }
  // Device code device-1 and user code ABCD-EFGH; the interval, in seconds, becomes the wait
  // before each poll.
  void expect_device(int interval = 1, const std::string& uri = kVerify) {
    h.fake.enqueue(sso::kDeviceAuthorization,
                   sso::device_authorization("device-1", "ABCD-EFGH", uri, interval));
  }
  // Each queued pending answer costs one poll and one poll wait.
  void pending(int times) {
    for (int i = 0; i < times; ++i) {
      h.fake.enqueue(sso::kToken, sso::oidc_error("AuthorizationPendingException"));
    }
  }
  // The token lives 28800 seconds, eight hours; passing nullopt leaves the refresh token out of
  // the reply.
  void approved(std::optional<std::string> refresh = "refresh-1") {
    h.fake.enqueue(sso::kToken, sso::token("access-1", refresh, 28800));
  }
  // Gives "(none)" when decrypt_file yields nothing, so a comparison with the expected JSON fails
  // readably.
  std::string cached_registration() {
    return vault.decrypt_file(vault.client_registration_path("aws")).value_or("(none)");
  }
};

// One pending answer and then the approval make two polls, each preceded by a five-second wait.
TEST_F(AwsLoginTest, DeviceAuthorizationThroughToTokens) {
  expect_new_client();
  expect_device(5);
  pending(1);
  approved();

  auto result = login();
  ASSERT_TRUE(result.ok()) << result.error().display();
  const auto& tokens = result.value();
  EXPECT_EQ(tokens.provider_id, "aws");
  EXPECT_EQ(tokens.secrets, (std::map<std::string, std::string>{{"access_token", "access-1"},
                                                                {"refresh_token", "refresh-1"},
                                                                {"client_id", "cid"},
                                                                {"client_secret", "cid-secret"}}));
  // Measured after the two polls of five seconds.
  EXPECT_EQ(tokens.session_expires_at, at("2024-05-01T18:00:10Z"));
  // The refresh expiry is expected seven days after that same clock reading, ten seconds past the
  // start.
  EXPECT_EQ(tokens.refresh_expires_at, at("2024-05-08T10:00:10Z"));

  // The address is the verification URI with the user code added as a query.
  const std::string address = std::string(kVerify) + "?user_code=ABCD-EFGH";
  EXPECT_EQ(h.recorded->progress, "Opening browser for AWS Identity Center...\n"
                                  "If the browser doesn't open, visit: " +
                                      address + "\nEnter code: ABCD-EFGH\n");
  // The fake xdg-open writes each argument on its own line, so a single line means the browser was
  // opened exactly once.
  EXPECT_EQ(read_file(h.browser_log()), address + "\n");
  EXPECT_EQ(h.recorded->poll_waits, (std::vector<std::chrono::milliseconds>{5s, 5s}));

  // The registration asks for a public client with the account-access scope; the same scope is
  // stored in the cache entry below.
  EXPECT_EQ(h.fake.requests(sso::kRegisterClient).at(0).json(),
            json({{"clientName", "vorn-vantor"},
                  {"clientType", "public"},
                  {"scopes", {"sso:account:access"}}}));
  EXPECT_EQ(h.fake.requests(sso::kDeviceAuthorization).at(0).json(),
            json({{"clientId", "cid"}, {"clientSecret", "cid-secret"}, {"startUrl", kStartUrl}}));
  // Index 1 is the second poll; every poll sends the device-code grant together with the client
  // credentials.
  EXPECT_EQ(h.fake.requests(sso::kToken).at(1).json(),
            json({{"clientId", "cid"},
                  {"clientSecret", "cid-secret"},
                  {"grantType", "urn:ietf:params:oauth:grant-type:device_code"},
                  {"deviceCode", "device-1"}}));
  // Every call of the sign-in on one kept connection.
  EXPECT_EQ(h.fake.connections(), 1u);
  // The entry keeps its region, start URL and scopes beside the credentials, so later sign-ins can
  // tell whether it fits them; the expiry is the number the service returned.
  EXPECT_EQ(
      cached_registration(),
      R"({"registrations":[{"client_id":"cid","client_secret":"cid-secret",)"
      R"("expires_at":1893456000,"region":"eu-west-1",)"
      R"("start_url":"https://example.awsapps.com/start","scopes":["sso:account:access"]}]})");
}

// The second login has no RegisterClient reply queued, so it only succeeds by reusing the client
// "first" from the cache.
TEST_F(AwsLoginTest, CachedRegistrationIsReused) {
  expect_new_client("first");
  expect_device();
  approved();
  ASSERT_TRUE(login().ok());
  expect_device();
  approved();

  auto second = login();
  ASSERT_TRUE(second.ok()) << second.error().display();
  // One registration across both logins.
  EXPECT_EQ(h.fake.count(sso::kRegisterClient), 1u);
  EXPECT_EQ(second.value().secret("client_id"), "first");
  EXPECT_EQ(h.fake.requests(sso::kDeviceAuthorization).at(1).json()["clientId"], "first");
}

// One registration as the cache writes it.
std::string registration(const std::string& id, const std::string& expires_at,
                         const std::string& region = "eu-west-1",
                         const std::string& start_url = kStartUrl,
                         const std::string& scopes = R"(["sso:account:access"])") {
  // Double braces are fmt's escaped literal braces. {0} appears twice, so the secret is the id
  // plus "-secret", as expect_new_client produces. The field order is the one the provider writes,
  // because the tests compare the cache text character for character.
  return fmt::format(R"({{"client_id":"{0}","client_secret":"{0}-secret","expires_at":{1},)"
                     R"("region":"{2}","start_url":"{3}","scopes":{4}}})",
                     id, expires_at, region, start_url, scopes);
}

// Wraps the entries in the document that holds several registrations; an empty list gives
// {"registrations":[]}.
std::string registrations(const std::vector<std::string>& entries) {
  return R"({"registrations":[)" + util::join(entries, ",") + "]}";
}

// A cache without a usable registration for the sign-in's region, start URL and scopes gets a
// new one, first; registrations for others stay beside it, unusable ones go.
TEST_F(AwsLoginTest, UnusableCacheIsReplaced) {
  // The clock's current second; an expiry equal to it already counts as expired, as the first case
  // shows.
  const std::string now_second = std::to_string(util::to_unix_seconds(h.recorded->now));
  // The same expiry that expect_new_client returns, so the new entry equals registration("new",
  // later).
  const std::string later = "1893456000";
  const std::string other_region = registration("old", later, "us-east-1");
  const std::string other_start_url =
      registration("old", later, "eu-west-1", "https://other.awsapps.com/start");
  // An empty scope list differs from sso:account:access, so this entry does not fit the sign-in,
  // although its region and start URL do.
  const std::string other_scopes = registration("old", later, "eu-west-1", kStartUrl, "[]");
  // kept lists the entries expected to survive after the new registration, in their order.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> kept;
  };
  // Every case must force a new registration. The cases with kept entries show that registrations
  // for other sign-ins survive, while expired or malformed ones are dropped, even one for another
  // region.
  const Case cases[] = {
      {"expires this second", registration("old", now_second), {}},
      {"expiry a float", registration("old", "1893456000.0"), {}},
      {"expiry a string", registration("old", "\"1893456000\""), {}},
      {"no secret",
       R"({"client_id":"old","expires_at":1893456000,"region":"eu-west-1",)"
       R"("start_url":"https://example.awsapps.com/start","scopes":[]})",
       {}},
      {"not json", "not json", {}},
      {"written before registrations kept their scope",
       R"({"client_id":"old","client_secret":"s","expires_at":1893456000})",
       {}},
      {"another region's", other_region, {other_region}},
      {"another start URL's", other_start_url, {other_start_url}},
      {"other scopes'", other_scopes, {other_scopes}},
      {"ours expired beside another region's",
       registrations({registration("mine", now_second), other_region}),
       {other_region}},
      {"another region's expired",
       registrations({registration("old", now_second, "us-east-1")}),
       {}},
  };
  // Each iteration overwrites the cache first, so the registration made by the previous case does
  // not carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vault.encrypt_and_write(vault.client_registration_path("aws"), c.text);
    expect_new_client("new");
    expect_device();
    approved();
    auto result = login();
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result.value().secret("client_id"), "new");
    // The new registration comes first, ahead of the surviving entries.
    std::vector<std::string> expected = {registration("new", later)};
    expected.insert(expected.end(), c.kept.begin(), c.kept.end());
    EXPECT_EQ(cached_registration(), registrations(expected));
  }
  // A file that does not decrypt counts as no cache.
  h.env.write_file(vault.client_registration_path("aws"), std::string(40, 'x'));
  // Getting the new id shows that the login neither failed on the unreadable file nor reused
  // anything from it.
  expect_new_client("again");
  expect_device();
  approved();
  auto result = login();
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result.value().secret("client_id"), "again");
}

// The registration made for the sign-in's region, start URL and scopes is found wherever the
// cache holds it, in the document of one registration too, and one trailing "/" of the start
// URL makes no other one. Nothing is registered or written.
TEST_F(AwsLoginTest, TheCachedRegistrationForTheSignInIsReused) {
  const std::string later = "1893456000";
  struct Case {
    const char* name;
    std::string text;
    std::string start_url;
  };
  // The first case is a bare registration object, not wrapped in registrations. The last two show
  // that one trailing slash on either the cached or the configured side still matches.
  const Case cases[] = {
      {"one registration, as written before the cache kept several", registration("old", later),
       kStartUrl},
      {"the second of several",
       registrations({registration("other", later, "us-east-1"), registration("old", later)}),
       kStartUrl},
      {"cached with a trailing slash",
       registration("old", later, "eu-west-1", std::string(kStartUrl) + "/"), kStartUrl},
      {"configured with a trailing slash", registrations({registration("old", later)}),
       std::string(kStartUrl) + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vault.encrypt_and_write(vault.client_registration_path("aws"), c.text);
    expect_device();
    approved();
    core::ProviderConfig config = login_config();
    // insert_or_assign replaces the start URL that login_config already inserted.
    config.settings.insert_or_assign("start_url", c.start_url);
    auto result = login(config);
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result.value().secret("client_id"), "old");
    EXPECT_EQ(h.fake.count(sso::kRegisterClient), 0u);
    // The text is unchanged, character for character: reusing a registration does not rewrite the
    // cache, not even to wrap the single-entry form.
    EXPECT_EQ(cached_registration(), c.text);
    // The service is asked with the start URL as configured.
    EXPECT_EQ(h.fake.requests(sso::kDeviceAuthorization).back().json()["startUrl"], c.start_url);
  }
}

TEST_F(AwsLoginTest, PollIntervalIsAtLeastOneSecond) {
  struct Case {
    std::optional<int> interval;
    std::chrono::milliseconds expected;
  };
  // An interval of 0 or a missing one both give a one-second wait, and 2 is used as given. Each
  // case polls twice (pending, then approved), hence two equal waits.
  for (const Case& c : {Case{0, 1s}, Case{1, 1s}, Case{std::nullopt, 1s}, Case{2, 2s}}) {
    h.recorded->poll_waits.clear();
    expect_new_client();
    // The reply is built by hand so that interval can be left out.
    json body = {{"deviceCode", "d"}, {"userCode", "u"}, {"verificationUri", kVerify}};
    if (c.interval) {
      body["interval"] = *c.interval;
    }
    h.fake.enqueue(sso::kDeviceAuthorization, sso::json_reply(body));
    pending(1);
    approved();
    ASSERT_TRUE(login().ok());
    EXPECT_EQ(h.recorded->poll_waits,
              (std::vector<std::chrono::milliseconds>{c.expected, c.expected}));
    // Removing the cache makes the next case register again and use up its queued RegisterClient
    // reply.
    std::filesystem::remove(vault.client_registration_path("aws"));
  }
}

TEST_F(AwsLoginTest, SlowDownAddsFiveSecondsForThatPollAndEveryLaterOne) {
  expect_new_client();
  expect_device(3);
  h.fake.enqueue(sso::kToken, sso::oidc_error("SlowDownException"));
  pending(1);
  h.fake.enqueue(sso::kToken, sso::oidc_error("SlowDownException"));
  pending(1);
  approved();
  ASSERT_TRUE(login().ok());
  // 3s before the first poll, which answers SlowDown; 8s before each of the next two, the second
  // of which answers SlowDown; then 13s before the last two. That is five polls in all.
  EXPECT_EQ(h.recorded->poll_waits, (std::vector<std::chrono::milliseconds>{3s, 8s, 8s, 13s, 13s}));
  EXPECT_EQ(h.fake.count(sso::kToken), 5u);
}

TEST_F(AwsLoginTest, StillWaitingEveryTwelfthPendingAnswer) {
  const std::string line = "Still waiting for browser authorization...\n";
  // Pending answers to calls i = 0 .. n-1; the notice comes for i = 12, 24, ...
  const std::pair<int, int> cases[] = {{12, 0}, {13, 1}, {24, 1}, {25, 2}};
  // The notices must directly follow the code line, so the suffix check also shows that nothing
  // else is printed while waiting.
  for (const auto& [answers, notices] : cases) {
    SCOPED_TRACE(answers);
    h.recorded->progress.clear();
    expect_new_client();
    expect_device();
    pending(answers);
    approved();
    ASSERT_TRUE(login().ok());
    std::string expected_tail;
    for (int i = 0; i < notices; ++i) {
      expected_tail += line;
    }
    const std::string& progress = h.recorded->progress;
    EXPECT_TRUE(progress.ends_with("Enter code: ABCD-EFGH\n" + expected_tail)) << progress;
    std::filesystem::remove(vault.client_registration_path("aws"));
  }
}

TEST_F(AwsLoginTest, PollsUntilTheDeviceCodeExpires) {
  struct Case {
    std::optional<int> expires_in;
    int interval;
    std::size_t polls;
    const char* wait;
  };
  // Worked through: 600 seconds at interval 1 polls at 1 .. 599. A missing or zero expiresIn
  // behaves as 600 seconds, which gives 119 polls at interval 5. 60 seconds at interval 5 polls at
  // 5 .. 55, 11 polls, and 90 seconds at interval 2 polls at 2 .. 88, 44 polls.
  const Case cases[] = {
      // No poll at the moment the code expires.
      {600, 1, 599, "10 minutes"}, {std::nullopt, 1, 599, "10 minutes"},
      {0, 5, 119, "10 minutes"},   {60, 5, 11, "1 minute"},
      {90, 2, 44, "90 seconds"},
  };
  // Installed once, this handler answers every token poll in every case with pending, so only the
  // deadline ends the wait.
  h.fake.on(sso::kToken, [](const vantor::testing::FakeRequest&) {
    return sso::oidc_error("AuthorizationPendingException");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait);
    h.recorded->poll_waits.clear();
    // Token calls add up across the cases, so the count is taken as a difference.
    const std::size_t before = h.fake.count(sso::kToken);
    expect_new_client();
    // The reply carries no userCode or verificationUri; the login reaches the polling anyway.
    json body = {{"deviceCode", "d"}, {"interval", c.interval}};
    if (c.expires_in) {
      body["expiresIn"] = *c.expires_in;
    }
    h.fake.enqueue(sso::kDeviceAuthorization, sso::json_reply(body));
    auto result = login();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), ProviderError::login_failed(fmt::format(
                                  "Authorization timed out after {}. Please try again.", c.wait)));
    EXPECT_EQ(h.fake.count(sso::kToken) - before, c.polls);
    EXPECT_EQ(h.recorded->poll_waits.size(), c.polls);
    std::filesystem::remove(vault.client_registration_path("aws"));
  }
}

TEST_F(AwsLoginTest, DeniedAndExpiredEndTheWait) {
  struct Case {
    const char* kind;
    const char* message;
  };
  // An expired device code gets its own message, while AccessDenied is reported with the operation
  // name, the error text and the HTTP status.
  const Case cases[] = {
      {"ExpiredTokenException", "Device authorization expired. Please try again."},
      {"AccessDeniedException", "CreateToken failed: AccessDeniedException: access_denied "
                                "(AccessDeniedException) (HTTP 400)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    expect_device();
    pending(1);
    h.fake.enqueue(sso::kToken, sso::oidc_error(c.kind));
    // The first case registers a client and caches it; later cases find it in the cache, so only
    // the first case needs a RegisterClient reply.
    if (!std::filesystem::exists(vault.client_registration_path("aws"))) {
      expect_new_client();
    }
    auto result = login();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), ProviderError::login_failed(c.message));
  }
}

TEST_F(AwsLoginTest, NetworkBlipDoesNotAbortTheWait) {
  expect_new_client();
  expect_device();
  pending(1);
  FakeReply blip;
  blip.hang_up = true;
  // The kept connection's hang-up is sent again at once on a new one; that one's is retried.
  h.fake.enqueue(sso::kToken, blip);
  h.fake.enqueue(sso::kToken, blip);
  approved();
  auto result = login();
  ASSERT_TRUE(result.ok()) << result.error().display();
  // The four token calls are the pending answer, the two hang-ups and the approval.
  EXPECT_EQ(h.recorded->retry_waits.size(), 1u);
  EXPECT_EQ(h.fake.count(sso::kToken), 4u);
}

TEST_F(AwsLoginTest, LastingNetworkFailureFailsTheLogin) {
  expect_new_client();
  expect_device();
  // Every token call hangs up, so the retries run out.
  h.fake.on(sso::kToken, [](const vantor::testing::FakeRequest&) {
    FakeReply reply;
    reply.hang_up = true;
    return reply;
  });
  auto result = login();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ProviderError::Kind::LoginFailed);
  // rfind at position 0 checks for a prefix.
  EXPECT_EQ(result.error().message().rfind("CreateToken failed: ", 0), 0u);
  EXPECT_NE(result.error().message().find("connection"), std::string::npos);
}

TEST_F(AwsLoginTest, SetUpFailures) {
  struct Case {
    const char* name;
    std::function<void(vantor::testing::FakeSso&)> script;
    const char* message;
  };
  // The cases run in order on one fixture, and the first one starts with no cache. Later cases
  // register with an expiry of 0, which is already past, so the following case does not reuse that
  // client and registers again.
  const Case cases[] = {
      {"register refused",
       [](auto& fake) {
         fake.enqueue(sso::kRegisterClient, sso::oidc_error("InvalidScopeException"));
       },
       "RegisterClient failed: InvalidScopeException: invalid_scope (InvalidScopeException) "
       "(HTTP 400)"},
      {"no client id",
       [](auto& fake) {
         fake.enqueue(sso::kRegisterClient, sso::json_reply({{"clientSecret", "s"}}));
       },
       "No client_id returned"},
      {"no client secret",
       [](auto& fake) {
         fake.enqueue(sso::kRegisterClient, sso::json_reply({{"clientId", "c"}}));
       },
       "No client_secret returned"},
      {"device authorization refused",
       [](auto& fake) {
         fake.enqueue(sso::kRegisterClient, sso::registered_client("c", "s", 0));
         fake.enqueue(sso::kDeviceAuthorization, sso::oidc_error("InvalidRequestException"));
       },
       "StartDeviceAuthorization failed: InvalidRequestException: invalid_request "
       "(InvalidRequestException) (HTTP 400)"},
      {"a new client refused",
       [](auto& fake) {
         fake.enqueue(sso::kRegisterClient, sso::registered_client("c", "s", 0));
         fake.enqueue(sso::kDeviceAuthorization, sso::oidc_error("InvalidClientException"));
       },
       "StartDeviceAuthorization failed: InvalidClientException: invalid_client "
       "(InvalidClientException) (HTTP 401)"},
      {"no device code",
       [](auto& fake) {
         fake.enqueue(sso::kRegisterClient, sso::registered_client("c", "s", 0));
         fake.enqueue(sso::kDeviceAuthorization, sso::json_reply({{"userCode", "u"}}));
       },
       "No device code returned"},
      {"no access token",
       [](auto& fake) {
         fake.enqueue(sso::kRegisterClient, sso::registered_client("c", "s", 0));
         fake.enqueue(sso::kDeviceAuthorization, sso::device_authorization("d", "u", kVerify, 1));
         fake.enqueue(sso::kToken, sso::json_reply({{"expiresIn", 10}}));
       },
       "No access token returned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(h.fake);
    auto result = login();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), ProviderError::login_failed(c.message));
  }
  // No reply is queued here; the missing start_url alone has to produce the error.
  auto missing = login(login_config(false));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ProviderError::login_failed("Missing 'start_url' in AWS config"));
}

TEST_F(AwsLoginTest, OnlyHttpsAddressesReachTheBrowser) {
  expect_new_client();
  // A file: verification URI is printed but never handed to xdg-open, so the browser log is never
  // created.
  expect_device(1, "file:///etc/passwd");
  // Without a refresh token, the secrets still hold the key, with an empty value.
  approved(std::nullopt);
  auto result = login();
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_FALSE(std::filesystem::exists(h.browser_log()));
  EXPECT_NE(h.recorded->progress.find("visit: file:///etc/passwd?user_code=ABCD-EFGH\n"),
            std::string::npos);
  EXPECT_EQ(result.value().secret("refresh_token"), "");
  EXPECT_TRUE(result.value().secrets.contains("refresh_token"));
}

TEST_F(AwsLoginTest, FailingBrowserLeavesThePrintedAddress) {
  // xdg-open exits with status 3; the login carries on, and the progress text shows only the usual
  // lines.
  h.env.write_script("xdg-open", "#!/bin/sh\nexit 3\n");
  expect_new_client();
  // The reply lacks verificationUri and userCode, so the printed address falls back to
  // kDeviceVerificationUrl with no user_code query, and the code shows as N/A.
  h.fake.enqueue(sso::kDeviceAuthorization, sso::json_reply({{"deviceCode", "d"}}));
  approved();
  auto result = login();
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(h.recorded->progress, std::string("Opening browser for AWS Identity Center...\n"
                                              "If the browser doesn't open, visit: ") +
                                      kDeviceVerificationUrl + "\nEnter code: N/A\n");
}

// Against a service that behaves: it approves when the user does, slows the poll down, lets the
// device code expire and knows only its own clients. The harness clock is the service's too.
class AwsLoginAgainstService : public AwsLoginTest {
protected:
  // Fixes the region to match login_config and gives the service the harness clock, which only
  // poll waits advance, so the service judges timing by the same time the provider sees. The
  // shared pointer is captured by value.
  vantor::testing::OidcServiceOptions options(vantor::testing::OidcServiceOptions base = {}) {
    base.region = "eu-west-1";
    base.clock = [rec = h.recorded] { return rec->now; };
    return base;
  }
};

TEST_F(AwsLoginAgainstService, WaitsForTheUserAsTheServiceSays) {
  using vantor::testing::OidcServiceOptions;
  struct Case {
    const char* name;
    std::function<void(OidcServiceOptions&)> edit;
    std::vector<std::string> answers;
    std::vector<std::chrono::milliseconds> gaps;
    std::optional<std::string> failure;
  };
  // Gives pending answers followed by the given tail.
  const auto pending_then = [](int pending, std::vector<std::string> tail) {
    std::vector<std::string> answers(pending, "AuthorizationPendingException");
    answers.insert(answers.end(), tail.begin(), tail.end());
    return answers;
  };
  // With approval at 150 seconds and interval 2, polls fall at 2, 4, .. 150, so 74 pending answers
  // come before ok. A 3s minimum gap refuses the first poll after 1s, and the 6s that follows
  // passes. With an 8s minimum, 1s and 6s are both too short, and 11s passes and stays.
  const Case cases[] = {
      {"approved after five minutes of polls", [](auto& o) { o.approve_at_poll = 300; },
       pending_then(299, {"ok"}), std::vector<std::chrono::milliseconds>(300, 1s), std::nullopt},
      {"approved after 150 seconds",
       [](auto& o) {
         o.approve_at_poll.reset();
         o.approve_after = 150s;
         o.interval = 2;
       },
       pending_then(74, {"ok"}), std::vector<std::chrono::milliseconds>(75, 2s), std::nullopt},
      {"slowed down",
       [](auto& o) { o.min_poll_gap = 3s; },
       {"SlowDownException", "ok"},
       {1s, 6s},
       std::nullopt},
      {"slowed down twice",
       [](auto& o) {
         o.min_poll_gap = 8s;
         o.approve_at_poll = 4;
       },
       {"SlowDownException", "SlowDownException", "AuthorizationPendingException", "ok"},
       {1s, 6s, 11s, 11s},
       std::nullopt},
      {"never approved",
       [](auto& o) {
         o.approve_at_poll.reset();
         o.expires_in = 30;
       },
       pending_then(29, {}), std::vector<std::chrono::milliseconds>(29, 1s),
       "Authorization timed out after 30 seconds. Please try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fake and service. The world is h.io() with env pointed at this fake's
    // endpoints, while the clock, sleepers and progress still come from the harness.
    vantor::testing::FakeSso fake;
    OidcServiceOptions service_options = options();
    c.edit(service_options);
    vantor::testing::OidcService service(fake, service_options);
    AwsWorld world = h.io();
    world.env = testing::AwsHarness::env_of(fake.endpoint_env());
    // Clearing the cache makes each case register with its own service, which knows only its own
    // clients.
    std::filesystem::remove(vault.client_registration_path("aws"));
    const AwsProvider signing_in(testing::AwsHarness::default_settings(), world);
    auto result = run_async(signing_in.login(login_config()));
    if (c.failure) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), ProviderError::login_failed(*c.failure));
    } else {
      ASSERT_TRUE(result.ok()) << result.error().display();
      // The token this service issued first.
      EXPECT_EQ(result.value().secret("access_token"), service.access_tokens().at(0));
    }
    EXPECT_EQ(service.poll_answers(), c.answers);
    EXPECT_EQ(service.poll_gaps(), c.gaps);
  }
}

// Registrations for two regions or start URLs are kept side by side: switching back registers
// nothing, and a start URL with and without its trailing "/" is one registration. The other
// region's service does not know the first region's client.
TEST_F(AwsLoginAgainstService, OneRegistrationForEachRegionAndStartUrl) {
  const std::string other_url = "https://other.awsapps.com/start";
  struct SignIn {
    const char* region;
    std::string start_url;
  };
  struct Case {
    const char* name;
    std::vector<SignIn> sign_ins;
    std::size_t registered_eu;
    std::size_t registered_us;
  };
  // A trailing slash keeps one registration in eu-west-1; switching regions A, B, A registers once
  // in each; switching start URLs A, B, A, B registers twice, both in eu-west-1.
  const Case cases[] = {
      {"a trailing slash",
       {{"eu-west-1", kStartUrl},
        {"eu-west-1", std::string(kStartUrl) + "/"},
        {"eu-west-1", kStartUrl}},
       1,
       0},
      {"region A, B and A again",
       {{"eu-west-1", kStartUrl}, {"us-east-1", kStartUrl}, {"eu-west-1", kStartUrl}},
       1,
       1},
      {"start URL A, B and A again",
       {{"eu-west-1", kStartUrl},
        {"eu-west-1", other_url},
        {"eu-west-1", kStartUrl},
        {"eu-west-1", other_url}},
       2,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(vault.client_registration_path("aws"));
    // One fake and one service for each region, kept for the whole case, so the clients they know
    // persist between sign-ins.
    std::map<std::string, vantor::testing::FakeSso> fakes;
    std::map<std::string, std::unique_ptr<vantor::testing::OidcService>> services;
    for (const char* region : {"eu-west-1", "us-east-1"}) {
      auto service_options = options();
      service_options.region = region;
      services[region] =
          std::make_unique<vantor::testing::OidcService>(fakes[region], service_options);
    }
    for (const SignIn& sign_in : c.sign_ins) {
      SCOPED_TRACE(std::string(sign_in.region) + " " + sign_in.start_url);
      core::ProviderConfig config = login_config();
      config.settings.insert_or_assign("region", sign_in.region);
      config.settings.insert_or_assign("start_url", sign_in.start_url);
      AwsWorld world = h.io();
      // Points the provider at this region's fake, where a client registered in the other region
      // is unknown.
      world.env = testing::AwsHarness::env_of(fakes.at(sign_in.region).endpoint_env());
      const AwsProvider signing_in(testing::AwsHarness::default_settings(), world);
      auto result = run_async(signing_in.login(config));
      ASSERT_TRUE(result.ok()) << result.error().display();
      // The client id returned must be one that this region's service registered.
      const std::vector<std::string> known = services.at(sign_in.region)->clients();
      EXPECT_NE(std::find(known.begin(), known.end(), result.value().secret("client_id")),
                known.end());
    }
    EXPECT_EQ(fakes.at("eu-west-1").count(sso::kRegisterClient), c.registered_eu);
    EXPECT_EQ(fakes.at("us-east-1").count(sso::kRegisterClient), c.registered_us);
  }
}

// The cache holds a handful of registrations; the oldest one goes first.
TEST_F(AwsLoginAgainstService, TheCacheKeepsTheNewestRegistrations) {
  vantor::testing::OidcService service(h.fake, options());
  // Each organisation number gives a distinct start URL and therefore needs its own registration.
  const auto sign_in_to = [&](std::size_t organisation) {
    core::ProviderConfig config = login_config();
    config.settings.insert_or_assign("start_url",
                                     fmt::format("https://org{}.awsapps.com/start", organisation));
    auto result = login(config);
    ASSERT_TRUE(result.ok()) << result.error().display();
  };
  // N+1 sign-ins each register a client; the cache keeps N and drops organisation 0 as the oldest.
  for (std::size_t i = 0; i <= kMaxCachedRegistrations; ++i) {
    sign_in_to(i);
  }
  EXPECT_EQ(read_registrations(cached_registration()).size(), kMaxCachedRegistrations);
  EXPECT_EQ(service.clients().size(), kMaxCachedRegistrations + 1);
  // Organisation 1 is still cached, so nothing new is registered.
  sign_in_to(1);
  EXPECT_EQ(service.clients().size(), kMaxCachedRegistrations + 1);
  // Organisation 0 was dropped from the cache, so it registers again, which makes N+2 clients.
  sign_in_to(0);
  EXPECT_EQ(service.clients().size(), kMaxCachedRegistrations + 2);
}

TEST_F(AwsLoginAgainstService, AClientTheServiceForgotIsRegisteredAnewOnce) {
  vantor::testing::OidcService service(h.fake, options());
  ASSERT_TRUE(login().ok());
  // The service no longer knows the cached client.
  service.forget_clients();
  auto result = login();
  ASSERT_TRUE(result.ok()) << result.error().display();
  ASSERT_EQ(service.clients().size(), 2u);
  EXPECT_EQ(result.value().secret("client_id"), service.clients().at(1));
  // One device authorization from the first login. The second login's attempt with the forgotten
  // client is refused, so it registers and tries once more: three in all.
  EXPECT_EQ(h.fake.count(sso::kDeviceAuthorization), 3u);
  // The new client's id is written to the cache.
  EXPECT_NE(cached_registration().find(service.clients().at(1)), std::string::npos);
}

} // namespace
} // namespace vantor::providers::aws
