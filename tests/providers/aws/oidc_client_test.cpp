/*
 * Drives OidcClient against a FakeSso and checks both sides of each call: the JSON body the fake
 * received, and the typed reply the client parsed from a scripted answer. Each test queues replies
 * on the fake first, runs the coroutine to completion with run_async, and then reads back what the
 * fake recorded. The error tests check the error kind, the OAuth error code and the description.
 * They also use the shared waits vector, which the sleeper from fake_options fills, to show that
 * nothing waited to retry.
 */
#include "providers/aws/oidc_client.hpp"

#include "fake_sso_options.hpp"
#include "fakes/fake_sso.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

namespace vantor::providers::aws {
namespace {

using vantor::testing::FakeSso;
using vantor::testing::run_async;
namespace sso = vantor::testing::sso;
using nlohmann::json;

class OidcClientTest : public ::testing::Test {
protected:
  // This vector is shared with every client built through fake_options, so a test can count
  // afterwards how many retry delays were requested. random_wait there returns its ceiling, which
  // keeps each delay deterministic.
  testing::Waits waits = std::make_shared<std::vector<std::chrono::milliseconds>>();
  FakeSso fake;
  // client is declared after fake and waits because members are initialized in declaration order,
  // and both must exist when it is built.
  OidcClient client{testing::fake_options(fake, waits)};

  // The one request the fake saw for a path, checked for the restJson1 framing.
  json sent_body(const char* path) {
    auto seen = fake.requests(path);
    EXPECT_EQ(seen.size(), 1u) << path;
    // Returning null after the failed count check keeps the test from indexing an empty vector;
    // the caller's comparison with the expected body then fails as well.
    if (seen.empty()) {
      return nullptr;
    }
    // Each OIDC call checked here must be a POST carrying a JSON body and nothing in the query
    // string.
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].query, "");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    return seen[0].json();
  }
};

TEST_F(OidcClientTest, RegisterClientOnTheWire) {
  fake.enqueue(sso::kRegisterClient, sso::registered_client("cid", "csecret", 1767225600));
  auto result =
      run_async(client.register_client({"vorn-vantor", "public", {"sso:account:access"}}));
  ASSERT_TRUE(result.ok()) << result.error().description();
  EXPECT_EQ(sent_body(sso::kRegisterClient), json({{"clientName", "vorn-vantor"},
                                                   {"clientType", "public"},
                                                   {"scopes", {"sso:account:access"}}}));
  EXPECT_EQ(result.value().client_id, "cid");
  EXPECT_EQ(result.value().client_secret, "csecret");
  EXPECT_EQ(result.value().client_secret_expires_at, 1767225600);
}

TEST_F(OidcClientTest, AbsentMembersAreAbsent) {
  // clientSecretExpiresAt is an explicit JSON null and the device reply is an empty object. Absent
  // or null strings parse to nullopt and absent or null numbers parse to 0, so neither fails the
  // call.
  fake.enqueue(sso::kRegisterClient, sso::json_reply({{"clientSecretExpiresAt", nullptr}}));
  fake.enqueue(sso::kDeviceAuthorization, sso::json_reply(json::object()));
  auto registered = run_async(client.register_client({"n", "public", {}}));
  ASSERT_TRUE(registered.ok());
  EXPECT_EQ(registered.value().client_id, std::nullopt);
  EXPECT_EQ(registered.value().client_secret, std::nullopt);
  EXPECT_EQ(registered.value().client_secret_expires_at, 0);
  auto started = run_async(client.start_device_authorization({"c", "s", "u"}));
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started.value().device_code, std::nullopt);
  EXPECT_EQ(started.value().verification_uri_complete, std::nullopt);
  EXPECT_EQ(started.value().interval, 0);
}

TEST_F(OidcClientTest, StartDeviceAuthorizationOnTheWire) {
  fake.enqueue(sso::kDeviceAuthorization,
               sso::device_authorization("dev-code", "ABCD-EFGH", "https://device.example/", 5));
  auto result = run_async(
      client.start_device_authorization({"cid", "csecret", "https://my-org.awsapps.com/start"}));
  ASSERT_TRUE(result.ok()) << result.error().description();
  EXPECT_EQ(sent_body(sso::kDeviceAuthorization),
            json({{"clientId", "cid"},
                  {"clientSecret", "csecret"},
                  {"startUrl", "https://my-org.awsapps.com/start"}}));
  const auto& reply = result.value();
  EXPECT_EQ(reply.device_code, "dev-code");
  EXPECT_EQ(reply.user_code, "ABCD-EFGH");
  EXPECT_EQ(reply.verification_uri, "https://device.example/");
  EXPECT_EQ(reply.verification_uri_complete, "https://device.example/?user_code=ABCD-EFGH");
  EXPECT_EQ(reply.interval, 5);
  // The test never passes expires_in, so the 600 comes from the reply that
  // sso::device_authorization builds.
  EXPECT_EQ(reply.expires_in, 600);
}

TEST_F(OidcClientTest, CreateTokenWithTheDeviceCodeGrant) {
  fake.enqueue(sso::kToken, sso::token("access-1", std::string("refresh-1"), 28800));
  auto result = run_async(
      client.create_token({"cid", "csecret", kDeviceCodeGrant, "dev-code", std::nullopt}));
  ASSERT_TRUE(result.ok()) << result.error().description();
  EXPECT_EQ(sent_body(sso::kToken),
            json({{"clientId", "cid"},
                  {"clientSecret", "csecret"},
                  {"grantType", "urn:ietf:params:oauth:grant-type:device_code"},
                  {"deviceCode", "dev-code"}}));
  EXPECT_EQ(result.value().access_token, "access-1");
  EXPECT_EQ(result.value().refresh_token, "refresh-1");
  EXPECT_EQ(result.value().expires_in, 28800);
}

TEST_F(OidcClientTest, CreateTokenWithTheRefreshGrant) {
  fake.enqueue(sso::kToken, sso::token("access-2", std::nullopt, 3600));
  auto result = run_async(
      client.create_token({"cid", "csecret", kRefreshTokenGrant, std::nullopt, "refresh-1"}));
  ASSERT_TRUE(result.ok()) << result.error().description();
  EXPECT_EQ(sent_body(sso::kToken), json({{"clientId", "cid"},
                                          {"clientSecret", "csecret"},
                                          {"grantType", "refresh_token"},
                                          {"refreshToken", "refresh-1"}}));
  EXPECT_EQ(result.value().access_token, "access-2");
  EXPECT_EQ(result.value().refresh_token, std::nullopt);
}

TEST_F(OidcClientTest, PollAnswersComeBackAsServiceErrorsAtOnce) {
  struct Case {
    const char* kind;
    const char* oauth_error;
    sso::ErrorShape shape;
  };
  // Each kind is written in one of the three error shapes the fake can produce: header, type
  // member or code member. This shows the kind is read the same way from each shape.
  const Case cases[] = {
      {"AuthorizationPendingException", "authorization_pending", sso::ErrorShape::Header},
      {"SlowDownException", "slow_down", sso::ErrorShape::TypeMember},
      {"AccessDeniedException", "access_denied", sso::ErrorShape::CodeMember},
      {"ExpiredTokenException", "expired_token", sso::ErrorShape::Header},
      {"InvalidGrantException", "invalid_grant", sso::ErrorShape::TypeMember},
      {"InvalidClientException", "invalid_client", sso::ErrorShape::Header},
  };
  for (const auto& c : cases) {
    // A fresh service and client per case keeps each request count at one. waits stays shared, so
    // the check after the loop covers every case.
    FakeSso service;
    OidcClient oidc(testing::fake_options(service, waits));
    service.enqueue(sso::kToken, sso::oidc_error(c.kind, c.shape));
    auto result =
        run_async(oidc.create_token({"cid", "csecret", kDeviceCodeGrant, "dev", std::nullopt}));
    ASSERT_FALSE(result.ok()) << c.kind;
    const AwsError& error = result.error();
    EXPECT_TRUE(error.is_service_error(c.kind)) << error.kind;
    EXPECT_EQ(error.oauth_error, c.oauth_error);
    // rfind at position 0 checks that the description starts with the kind.
    EXPECT_EQ(error.description().rfind(c.kind, 0), 0u) << error.description();
    // One request here and no waits after the loop: these poll answers come back at once and are
    // never retried.
    EXPECT_EQ(service.count(sso::kToken), 1u) << c.kind;
  }
  EXPECT_TRUE(waits->empty());
}

TEST_F(OidcClientTest, MemberOfTheWrongTypeIsAResponseError) {
  // expiresIn arrives as the string "3600". A member of the wrong JSON type fails the whole call
  // as a Response-class error; it does not fall back to 0 the way an absent member does.
  fake.enqueue(sso::kToken, sso::json_reply({{"accessToken", "a"}, {"expiresIn", "3600"}}));
  auto result =
      run_async(client.create_token({"cid", "csecret", kDeviceCodeGrant, "dev", std::nullopt}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().error_class, AwsErrorClass::Response);
  EXPECT_EQ(result.error().description(),
            "invalid response to CreateToken: expiresIn is not a 32-bit integer");
}

TEST(OidcClient, DefaultEndpointIsRegional) {
  AwsClientOptions options;
  options.region = "ap-southeast-2";
  // An env that finds nothing leaves no endpoint override, so the address is built from the region
  // alone.
  options.env = [](std::string_view) { return std::optional<std::string>(); };
  EXPECT_EQ(OidcClient(options).endpoint(), "https://oidc.ap-southeast-2.amazonaws.com");
}

} // namespace
} // namespace vantor::providers::aws
