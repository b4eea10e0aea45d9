/*
 * Tests refresh_aws_tokens, which renews stored AWS tokens through an OidcTokenClient. It also
 * tests SsoOidcTokenClient, which sorts the service's errors into OidcRefreshError kinds. The
 * outcome tests swap in ScriptedTokenClient and a fixed clock. Each case then pins how the stored
 * secrets, the refresh window and one scripted answer become new tokens or a ProviderError, and
 * whether the service was called at all. The later tests go through AwsHarness and its fake
 * service. They check the request on the wire, that a refresh is sent at most once, and that every
 * refusal ends in refresh_token_expired.
 */
#include "providers/aws/refresh.hpp"

#include "aws_harness.hpp"
#include "fakes/oidc_service.hpp"

#include <gtest/gtest.h>

namespace vantor::providers::aws {
namespace {

using nlohmann::json;
using plugin::ProviderError;
using testing::at;
using vantor::testing::FakeReply;
using vantor::testing::run_async;
namespace sso = vantor::testing::sso;
using Kind = OidcRefreshError::Kind;

// Answers every refresh with one scripted result and remembers what it was asked.
class ScriptedTokenClient : public OidcTokenClient {
public:
  explicit ScriptedTokenClient(OidcRefreshResult answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<OidcRefreshResult>
  refresh_oidc_token(const std::string& client_id, const std::string& client_secret,
                     const std::string& refresh_token) const override {
    // Records the three arguments of each call, so tests can check both how many calls were made
    // and what was sent.
    calls.push_back({client_id, client_secret, refresh_token});
    co_return answer_;
  }
  // This member is mutable because refresh_oidc_token is a const override.
  mutable std::vector<std::vector<std::string>> calls;

private:
  OidcRefreshResult answer_;
};

// A fixed instant serves as the clock, so expiry comparisons and newly computed expiry times are
// exact.
const plugin::Timestamp kNow = at("2024-05-01T10:00:00Z");

plugin::AuthTokens stored() {
  auto tokens = testing::AwsHarness::tokens();
  // An extra secret that every refresh must carry through untouched.
  tokens.secrets["extra"] = "kept";
  return tokens;
}

plugin::Result<plugin::AuthTokens> refresh(const plugin::AuthTokens& tokens,
                                           const ScriptedTokenClient& client) {
  std::function<plugin::Timestamp()> clock = [] { return kNow; };
  return run_async(refresh_aws_tokens(tokens, client, clock));
}

TEST(AwsRefresh, Outcomes) {
  // This answer has no refresh token, so on success the stored refresh token must remain.
  const OidcTokenResponse renewed{"access-2", std::nullopt, 28800};
  struct Case {
    const char* name;
    std::function<void(plugin::AuthTokens&)> edit;
    OidcRefreshResult answer;
    std::optional<ProviderError> error;
    bool calls_service;
  };
  // The checks made before any call fail with calls_service false: an empty or missing refresh
  // token, a missing client id or secret, or a refresh window that has already ended. Every other
  // case reaches the client and maps its answer.
  const Case cases[] = {
      {"renewed", {}, renewed, std::nullopt, true},
      {"empty refresh token", [](auto& t) { t.secrets["refresh_token"] = ""; }, renewed,
       ProviderError::refresh_token_expired(), false},
      {"no refresh token", [](auto& t) { t.secrets.erase("refresh_token"); }, renewed,
       ProviderError::refresh_token_expired(), false},
      {"no client id", [](auto& t) { t.secrets.erase("client_id"); }, renewed,
       ProviderError::other("Missing client_id in stored tokens"), false},
      {"no client secret", [](auto& t) { t.secrets.erase("client_secret"); }, renewed,
       ProviderError::other("Missing client_secret in stored tokens"), false},
      {"refresh window ends now", [](auto& t) { t.refresh_expires_at = kNow; }, renewed,
       ProviderError::refresh_token_expired(), false},
      {"refresh window ends a second later",
       [](auto& t) { t.refresh_expires_at = kNow + std::chrono::seconds(1); }, renewed,
       std::nullopt, true},
      {"grant rejected",
       {},
       OidcRefreshError{Kind::RefreshRejected, {}},
       ProviderError::refresh_token_expired(),
       true},
      {"client expired",
       {},
       OidcRefreshError{Kind::ClientRegistrationExpired, {}},
       ProviderError::refresh_token_expired(),
       true},
      {"network",
       {},
       OidcRefreshError{Kind::Network, "Token refresh network error: x"},
       ProviderError::network("Token refresh network error: x"),
       true},
      {"failed",
       {},
       OidcRefreshError{Kind::Failed, "Token refresh failed: y"},
       ProviderError::other("Token refresh failed: y"),
       true},
      {"no access token",
       {},
       OidcTokenResponse{std::nullopt, "r", 10},
       ProviderError::other("No access token in refresh response"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tokens = stored();
    if (c.edit) {
      c.edit(tokens);
    }
    ScriptedTokenClient client(c.answer);
    auto result = refresh(tokens, client);
    // A window ending exactly at kNow counts as ended and skips the call; one ending a second
    // later lets the call go ahead.
    EXPECT_EQ(client.calls.size(), c.calls_service ? 1u : 0u);
    if (c.error) {
      ASSERT_FALSE(result.ok());
      // RefreshRejected and ClientRegistrationExpired both become refresh_token_expired. Network
      // keeps its message as a network error, and Failed keeps its message as other.
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().display();
      // The successful call carries cid, csecret and refresh-1 from the stored tokens.
      EXPECT_EQ(client.calls.at(0), (std::vector<std::string>{"cid", "csecret", "refresh-1"}));
    }
  }
}

TEST(AwsRefresh, NewTokensKeepEverythingElse) {
  ScriptedTokenClient keeps(OidcTokenResponse{"access-2", std::nullopt, 28800});
  // With no refresh token in the answer, only access_token and session_expires_at change. The
  // 28800 seconds of expiresIn put the new session end eight hours after kNow.
  auto kept = refresh(stored(), keeps);
  ASSERT_TRUE(kept.ok());
  auto expected = stored();
  expected.secrets["access_token"] = "access-2";
  expected.session_expires_at = at("2024-05-01T18:00:00Z");
  EXPECT_EQ(kept.value(), expected);

  // A returned refresh token replaces the stored one, but refresh_expires_at keeps its stored
  // value.
  ScriptedTokenClient replaces(OidcTokenResponse{"access-3", "refresh-3", 60});
  auto replaced = refresh(stored(), replaces);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced.value().secret("refresh_token"), "refresh-3");
  EXPECT_EQ(replaced.value().refresh_expires_at, stored().refresh_expires_at);
}

TEST(AwsRefresh, ServiceErrorsAreClassified) {
  testing::AwsHarness h;
  // One client serves all cases against the harness fake; each on call below replaces the kToken
  // handler.
  SsoOidcTokenClient client(h.io().client_options("eu-west-1"));
  FakeReply hang_up;
  hang_up.hang_up = true;
  struct Case {
    const char* name;
    FakeReply reply;
    Kind kind;
    std::string message;
  };
  // Expired-token, invalid-grant, unauthorized-client and access-denied errors all mean
  // RefreshRejected. Only InvalidClientException means ClientRegistrationExpired. Any other kind
  // is Failed, with a message made of the kind, the OAuth error, the kind again and the HTTP
  // status.
  const Case cases[] = {
      {"expired", sso::oidc_error("ExpiredTokenException"), Kind::RefreshRejected, ""},
      {"invalid grant", sso::oidc_error("InvalidGrantException"), Kind::RefreshRejected, ""},
      {"unauthorized client", sso::oidc_error("UnauthorizedClientException"), Kind::RefreshRejected,
       ""},
      {"invalid client", sso::oidc_error("InvalidClientException"), Kind::ClientRegistrationExpired,
       ""},
      {"access denied", sso::oidc_error("AccessDeniedException"), Kind::RefreshRejected, ""},
      {"other", sso::oidc_error("InvalidRequestException"), Kind::Failed,
       "Token refresh failed: InvalidRequestException: invalid_request "
       "(InvalidRequestException) (HTTP 400)"},
      {"connection", hang_up, Kind::Network, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.fake.on(sso::kToken, [reply = c.reply](const auto&) { return reply; });
    auto result = run_async(client.refresh_oidc_token("cid", "csecret", "refresh-1"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, c.kind);
    // An empty expected message means only the kind is compared.
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message);
    }
    if (c.kind == Kind::Network) {
      // The text of a dropped-connection message varies, so only its prefix is checked.
      EXPECT_EQ(result.error().message.rfind("Token refresh network error: ", 0), 0u);
    }
  }
}

TEST(AwsRefresh, ProviderSendsTheRefreshGrant) {
  testing::AwsHarness h;
  h.fake.enqueue(sso::kToken, sso::token("access-2", "refresh-2", 3600));
  auto provider = h.provider();
  // The stored tokens supply cid, csecret and refresh-1, which must arrive as a refresh_token
  // grant.
  auto result = run_async(provider.refresh_tokens(testing::AwsHarness::tokens()));
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result.value().secret("access_token"), "access-2");
  // The new session_expires_at is set from the 3600 seconds of expiresIn.
  EXPECT_EQ(result.value().session_expires_at, at("2024-05-01T11:00:00Z"));
  EXPECT_EQ(h.fake.requests(sso::kToken).at(0).json(), json({{"clientId", "cid"},
                                                             {"clientSecret", "csecret"},
                                                             {"grantType", "refresh_token"},
                                                             {"refreshToken", "refresh-1"}}));
}

// A refresh token that the service rotates works once: a refresh that may have reached the
// service is never sent again, whatever came back (a device-code poll is retried as before).
TEST(AwsRefresh, ARefreshThatMayHaveReachedTheServiceIsNotSentAgain) {
  FakeReply hang_up;
  hang_up.hang_up = true;
  const std::pair<const char*, FakeReply> failures[] = {
      {"500", sso::oidc_error("InternalServerException")},
      {"429", sso::portal_error("TooManyRequestsException")},
      {"hang-up", hang_up},
  };
  for (const auto& [name, failure] : failures) {
    SCOPED_TRACE(name);
    testing::AwsHarness h;
    // A success is queued behind the failure. Leaving it unread keeps the request count at one.
    h.fake.enqueue(sso::kToken, failure);
    h.fake.enqueue(sso::kToken, sso::token("access-2", "refresh-2", 3600));
    auto provider = h.provider();
    auto result = run_async(provider.refresh_tokens(testing::AwsHarness::tokens()));
    // The failure is returned even though a second attempt would have succeeded.
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(h.fake.requests(sso::kToken).size(), 1u);
  }
}

// A session signed in at a service that later refuses its refresh grant, in each of its ways:
// every refusal is the needs-login outcome, whose callers say "Run: tvk login aws".
TEST(AwsRefresh, EveryRefusalOfTheServiceNeedsALogin) {
  struct Case {
    const char* name;
    std::function<void(vantor::testing::OidcService&)> refuse;
  };
  const Case cases[] = {
      {"expired token", [](auto& s) { s.refuse_refresh("ExpiredTokenException"); }},
      {"invalid grant", [](auto& s) { s.refuse_refresh("InvalidGrantException"); }},
      {"unauthorized client", [](auto& s) { s.refuse_refresh("UnauthorizedClientException"); }},
      {"access denied", [](auto& s) { s.refuse_refresh("AccessDeniedException"); }},
      {"client unknown to the service", [](auto& s) { s.forget_clients(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AwsHarness h;
    vantor::testing::OidcServiceOptions options;
    options.region = "eu-west-1";
    // The service runs in eu-west-1, matching the region setting the login config uses below.
    vantor::testing::OidcService service(h.fake, options);
    const AwsProvider provider = h.provider();
    core::ProviderConfig config;
    config.settings.insert("start_url", "https://example.awsapps.com/start");
    config.settings.insert("region", "eu-west-1");
    auto signed_in = run_async(provider.login(config));
    ASSERT_TRUE(signed_in.ok()) << signed_in.error().display();
    // A first refresh that succeeds shows the session works before the refusal is switched on.
    ASSERT_TRUE(run_async(provider.refresh_tokens(signed_in.value())).ok());

    c.refuse(service);
    // The same signed-in tokens are refreshed again, so only the service's answer differs from the
    // successful refresh.
    auto refused = run_async(provider.refresh_tokens(signed_in.value()));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), ProviderError::refresh_token_expired());
  }
}

} // namespace
} // namespace vantor::providers::aws
