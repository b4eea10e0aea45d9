/*
 * Exercises fetching role credentials for a context: the account id and role name are read from
 * the context's metadata and sent with the access token to the portal's credentials call. The
 * reply becomes a JSON payload and an expiry time. Errors map to ProviderError, with unknown or
 * forbidden roles reported as a missing context. Also covered are console_url, which form-encodes
 * a session built from that payload, and parse_credential_payload, which reads a payload back and
 * names the first required field that is missing.
 */
#include "providers/aws/credentials.hpp"

#include "aws_harness.hpp"

#include <gtest/gtest.h>

namespace vantor::providers::aws {
namespace {

using plugin::Context;
using plugin::ProviderError;
using testing::at;
using vantor::testing::FakeReply;
using vantor::testing::run_async;
namespace sso = vantor::testing::sso;

Context admin_context() {
  Context context;
  context.provider_id = "aws";
  context.id = "111122223333/Admin";
  context.metadata = {{"account_id", "111122223333"}, {"role_name", "Admin"}};
  return context;
}

// The provider is built once from the harness, so every fetch shares the harness's fake and clock.
class AwsCredentialsTest : public ::testing::Test {
protected:
  testing::AwsHarness h;
  AwsProvider provider = h.provider();

  plugin::Result<plugin::ContextCredentials>
  fetch(Context context = admin_context(),
        plugin::AuthTokens tokens = testing::AwsHarness::tokens()) {
    return run_async(provider.get_credentials(tokens, context));
  }
};

// The expiration in milliseconds is written into the payload to whole seconds, while expires_at
// keeps the extra 123 ms. The payload keys come in alphabetical order.
TEST_F(AwsCredentialsTest, CredentialDocument) {
  // 2026-01-31T17:05:00.123Z
  h.fake.enqueue(sso::kCredentials,
                 sso::role_credentials("AKIA1", "sec/ret", "tok+en", 1769879100123));
  auto result = fetch();
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result.value().provider_id, "aws");
  EXPECT_EQ(result.value().context_id, "111122223333/Admin");
  EXPECT_EQ(result.value().payload, R"({"AccessKeyId":"AKIA1","Expiration":"2026-01-31T17:05:00Z",)"
                                    R"("SecretAccessKey":"sec/ret","Token":"tok+en"})");
  EXPECT_EQ(result.value().expires_at, at("2026-01-31T17:05:00Z") + std::chrono::milliseconds(123));

  const auto sent = h.fake.requests(sso::kCredentials);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params.at("account_id"), "111122223333");
  EXPECT_EQ(sent[0].params.at("role_name"), "Admin");
  EXPECT_EQ(sent[0].header("x-amz-sso_bearer_token"), "access-1");
}

TEST_F(AwsCredentialsTest, Expiries) {
  struct Case {
    std::optional<std::int64_t> millis;
    plugin::Timestamp expected;
  };
  // A missing expiration gives the default Timestamp, and -1 gives one millisecond before it. The
  // largest int64 gives the recorded clock plus one hour.
  const Case cases[] = {
      {std::nullopt, plugin::Timestamp{}},
      {-1, plugin::Timestamp{} - std::chrono::milliseconds(1)},
      {std::numeric_limits<std::int64_t>::max(), h.recorded->now + std::chrono::hours(1)},
  };
  for (const auto& c : cases) {
    nlohmann::json credentials = {
        {"accessKeyId", "a"}, {"secretAccessKey", "s"}, {"sessionToken", "t"}};
    if (c.millis) {
      credentials["expiration"] = *c.millis;
    }
    h.fake.enqueue(sso::kCredentials, sso::json_reply({{"roleCredentials", credentials}}));
    auto result = fetch();
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result.value().expires_at, c.expected);
  }
}

TEST_F(AwsCredentialsTest, Failures) {
  FakeReply hang_up;
  hang_up.hang_up = true;
  struct Case {
    const char* name;
    FakeReply reply;
    ProviderError error;
  };
  // ForbiddenException maps to the same not-found error as ResourceNotFoundException. Missing
  // parts are reported in turn: the credentials object, then the access key, the secret and the
  // session token.
  const Case cases[] = {
      {"token rejected", sso::portal_error("UnauthorizedException"),
       ProviderError::access_token_expired()},
      {"not found", sso::portal_error("ResourceNotFoundException"),
       ProviderError::context_not_found("Account 111122223333 role Admin not found")},
      // What the portal answers for a role the user is not assigned.
      {"no access", sso::service_error("ForbiddenException", 403, {{"message", "No access"}}),
       ProviderError::context_not_found("Account 111122223333 role Admin not found")},
      {"other", sso::portal_error("InvalidRequestException"),
       ProviderError::other(
           "GetRoleCredentials failed: InvalidRequestException: Invalid request (HTTP 400)")},
      {"no credentials", sso::json_reply(nlohmann::json::object()),
       ProviderError::other("No role credentials in response")},
      {"no access key", sso::json_reply({{"roleCredentials", {{"secretAccessKey", "s"}}}}),
       ProviderError::other("No access key ID in credentials")},
      {"no secret", sso::json_reply({{"roleCredentials", {{"accessKeyId", "a"}}}}),
       ProviderError::other("No secret access key in credentials")},
      {"no session token",
       sso::json_reply({{"roleCredentials", {{"accessKeyId", "a"}, {"secretAccessKey", "s"}}}}),
       ProviderError::other("No session token in credentials")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.fake.enqueue(sso::kCredentials, c.reply);
    auto result = fetch();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }

  // A hang-up is a NetworkError whose message starts with the call name and mentions the
  // connection.
  h.fake.on(sso::kCredentials, [hang_up](const auto&) { return hang_up; });
  auto offline = fetch();
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.error().kind(), ProviderError::Kind::NetworkError);
  EXPECT_EQ(offline.error().message().rfind("GetRoleCredentials failed: ", 0), 0u);
  EXPECT_NE(offline.error().message().find("connection"), std::string::npos);
}

// A missing token, account_id or role_name fails before any request is sent, as the zero count
// below confirms.
TEST_F(AwsCredentialsTest, InputsChecked) {
  auto tokens = testing::AwsHarness::tokens();
  tokens.secrets.erase("access_token");
  EXPECT_EQ(fetch(admin_context(), tokens).error(), ProviderError::access_token_expired());
  auto no_account = admin_context();
  no_account.metadata.erase("account_id");
  EXPECT_EQ(fetch(no_account).error(),
            ProviderError::context_not_found("Missing account_id in context"));
  auto no_role = admin_context();
  no_role.metadata.erase("role_name");
  EXPECT_EQ(fetch(no_role).error(),
            ProviderError::context_not_found("Missing role_name in context"));
  EXPECT_EQ(h.fake.count(sso::kCredentials), 0u);
}

TEST(AwsConsoleUrl, SessionIsFormEncoded) {
  plugin::ContextCredentials credentials;
  // Only AccessKeyId, SecretAccessKey and Token become sessionId, sessionKey and sessionToken;
  // Extra is dropped. In the encoded session a space becomes +, ~ becomes %7E, and * stays as it
  // is.
  credentials.payload = R"({"Token":"t o~k","SecretAccessKey":"a+b/c=","AccessKeyId":"AKIA*x",)"
                        R"("Expiration":"2026-01-31T17:05:00Z","Extra":1})";
  auto provider = testing::AwsHarness().provider();
  auto url = provider.console_url(admin_context(), credentials);
  ASSERT_TRUE(url.ok()) << url.error().display();
  EXPECT_EQ(url.value(),
            "https://signin.aws.amazon.com/federation?Action=getSigninToken&SessionDuration=3600"
            "&Session=%7B%22sessionId%22%3A%22AKIA*x%22%2C%22sessionKey%22%3A%22a%2Bb%2Fc%3D%22"
            "%2C%22sessionToken%22%3A%22t+o%7Ek%22%7D");

  // Without Token the URL is refused with a missing-field error.
  credentials.payload = R"({"AccessKeyId":"a","SecretAccessKey":"s","Expiration":"e"})";
  EXPECT_EQ(provider.console_url(admin_context(), credentials).error(),
            ProviderError::other("Missing Token in credential payload"));
}

TEST(AwsCredentialPayload, Reader) {
  struct Case {
    const char* payload;
    const char* message;
  };
  // Fields are checked in the order AccessKeyId, SecretAccessKey, Token, Expiration. A top-level
  // array counts as missing the first of them, and a Token that is not a string counts as missing.
  const Case cases[] = {
      {"[]", "Missing AccessKeyId in credential payload"},
      {R"({"AccessKeyId":"a","SecretAccessKey":"s","Token":5,"Expiration":"e"})",
       "Missing Token in credential payload"},
      {R"({"AccessKeyId":"a","Token":"t","Expiration":"e"})",
       "Missing SecretAccessKey in credential payload"},
      {R"({"AccessKeyId":"a","SecretAccessKey":"s","Token":"t"})",
       "Missing Expiration in credential payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto result = parse_credential_payload(c.payload);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), ProviderError::other(c.message));
  }
  // Truncated JSON and text trailing after the object both fail to deserialize.
  for (const char* broken : {"{", R"({"AccessKeyId":"a"} x)"}) {
    auto result = parse_credential_payload(broken);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message().rfind("Failed to deserialize credential payload: ", 0), 0u)
        << result.error().message();
  }
  // Surrounding whitespace, any key order and extra keys are accepted.
  auto read = parse_credential_payload(
      R"( {"Expiration":"2026-01-31T17:05:00Z","Token":"t","SecretAccessKey":"s","AccessKeyId":"a","X":[]} )");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), (CredentialPayload{"a", "s", "t", "2026-01-31T17:05:00Z"}));
}

} // namespace
} // namespace vantor::providers::aws
