/*
 * Runs PortalClient against a FakeSso. It checks the GET requests the client forms, with the
 * bearer token in a header and the arguments percent-encoded in the query string, and the typed
 * pages and credentials it parses from scripted replies. The test drives the paging itself: each
 * next_token from a reply is fed into the next list_accounts call until none comes back. The error
 * tests build a fresh fake and client per case so each request count starts at zero. The shared
 * waits vector shows whether the client waited to retry.
 */
#include "providers/aws/portal_client.hpp"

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

class PortalClientTest : public ::testing::Test {
protected:
  testing::Waits waits = std::make_shared<std::vector<std::chrono::milliseconds>>();
  FakeSso fake;
  PortalClient client{testing::fake_options(fake, waits)};
};

TEST_F(PortalClientTest, ListAccountsPageByPage) {
  fake.enqueue(sso::kAccounts,
               sso::accounts_page({sso::account("111122223333", "Dev", "dev@example.com")},
                                  std::string("page+2/==")));
  fake.enqueue(sso::kAccounts,
               sso::accounts_page({json{{"accountId", "444455556666"}}}, std::string("page 3")));
  // The third page has no token, which ends the loop below.
  fake.enqueue(sso::kAccounts, sso::accounts_page({}, std::nullopt));

  std::vector<AccountInfo> accounts;
  std::optional<std::string> next;
  int pages = 0;
  // The loop pages the way a caller would. The bound of five pages stops it if a token keeps
  // coming back.
  do {
    auto page = run_async(client.list_accounts({"tok-1", next, std::nullopt}));
    ASSERT_TRUE(page.ok()) << page.error().description();
    accounts.insert(accounts.end(), page.value().accounts.begin(), page.value().accounts.end());
    next = page.value().next_token;
    ASSERT_LT(++pages, 5);
  } while (next);

  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].account_id, "111122223333");
  EXPECT_EQ(accounts[0].account_name, "Dev");
  EXPECT_EQ(accounts[0].email_address, "dev@example.com");
  EXPECT_EQ(accounts[1].account_id, "444455556666");
  // An account reply with only accountId leaves name and email as nullopt.
  EXPECT_EQ(accounts[1].account_name, std::nullopt);
  EXPECT_EQ(accounts[1].email_address, std::nullopt);

  const auto seen = fake.requests(sso::kAccounts);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("x-amz-sso_bearer_token"), "tok-1");
    EXPECT_EQ(request.body, "");
  }
  // The first call passes nullopt, so no next_token is sent. Later calls encode + as %2B, / as
  // %2F, = as %3D and a space as %20, and params shows the fake decoding them back to the original
  // token.
  EXPECT_EQ(seen[0].query, "");
  EXPECT_EQ(seen[1].query, "next_token=page%2B2%2F%3D%3D");
  EXPECT_EQ(seen[1].params.at("next_token"), "page+2/==");
  EXPECT_EQ(seen[2].query, "next_token=page%203");
}

TEST_F(PortalClientTest, PageSizeIsSentWhenGiven) {
  fake.enqueue(sso::kAccounts, sso::accounts_page({}, std::nullopt));
  ASSERT_TRUE(run_async(client.list_accounts({"t", std::nullopt, 50})).ok());
  // max_result is sent only when a page size is given; calls passing nullopt carry no such
  // parameter.
  EXPECT_EQ(fake.requests(sso::kAccounts).at(0).query, "max_result=50");
}

TEST_F(PortalClientTest, ListAccountRolesOnTheWire) {
  fake.enqueue(sso::kRoles, sso::roles_page({sso::role("ReadOnly", "111122223333"),
                                             json{{"accountId", "111122223333"}}},
                                            std::string("")));
  auto result = run_async(client.list_account_roles({"tok", "111122223333", "n1", std::nullopt}));
  ASSERT_TRUE(result.ok()) << result.error().description();
  const auto& roles = result.value().roles;
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0].role_name, "ReadOnly");
  EXPECT_EQ(roles[1].role_name, std::nullopt);
  // An empty token ends the paging like a missing one.
  EXPECT_EQ(result.value().next_token, std::nullopt);
  const auto seen = fake.requests(sso::kRoles);
  ASSERT_EQ(seen.size(), 1u);
  // account_id comes before next_token, and there is no max_result because the page size was
  // nullopt.
  EXPECT_EQ(seen[0].query, "account_id=111122223333&next_token=n1");
  EXPECT_EQ(seen[0].header("x-amz-sso_bearer_token"), "tok");
}

TEST_F(PortalClientTest, GetRoleCredentialsOnTheWire) {
  fake.enqueue(sso::kCredentials,
               sso::role_credentials("AKIA1", "se/cr+et=", "session", 1767225600123));
  auto result = run_async(client.get_role_credentials({"tok", "111122223333", "Admin Role"}));
  ASSERT_TRUE(result.ok()) << result.error().description();
  ASSERT_TRUE(result.value().role_credentials);
  const auto& credentials = *result.value().role_credentials;
  EXPECT_EQ(credentials.access_key_id, "AKIA1");
  EXPECT_EQ(credentials.secret_access_key, "se/cr+et=");
  EXPECT_EQ(credentials.session_token, "session");
  EXPECT_EQ(credentials.expiration, 1767225600123);
  const auto seen = fake.requests(sso::kCredentials);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].params.at("account_id"), "111122223333");
  EXPECT_EQ(seen[0].params.at("role_name"), "Admin Role");
  // In this query role_name comes before account_id, and the space in the role name is sent as
  // %20.
  EXPECT_EQ(seen[0].query, "role_name=Admin%20Role&account_id=111122223333");
  EXPECT_EQ(seen[0].header("x-amz-sso_bearer_token"), "tok");
}

TEST_F(PortalClientTest, IncompleteCredentialsAreAbsentMembers) {
  // Two replies: one with no roleCredentials at all, and one whose credentials lack sessionToken
  // and expiration.
  fake.enqueue(sso::kCredentials, sso::json_reply(json::object()));
  fake.enqueue(
      sso::kCredentials,
      sso::json_reply({{"roleCredentials", {{"accessKeyId", "A"}, {"secretAccessKey", "S"}}}}));
  auto none = run_async(client.get_role_credentials({"t", "1", "r"}));
  ASSERT_TRUE(none.ok());
  // A missing roleCredentials member leaves the optional empty; it does not fail the call.
  EXPECT_FALSE(none.value().role_credentials);
  auto partial = run_async(client.get_role_credentials({"t", "1", "r"}));
  ASSERT_TRUE(partial.ok());
  ASSERT_TRUE(partial.value().role_credentials);
  EXPECT_EQ(partial.value().role_credentials->session_token, std::nullopt);
  // Members missing inside the credentials fall back to nullopt for strings and to 0 for
  // expiration.
  EXPECT_EQ(partial.value().role_credentials->expiration, 0);
}

TEST_F(PortalClientTest, RejectedTokenAndMissingRole) {
  struct Case {
    const char* kind;
    unsigned status;
  };
  for (const Case c :
       {Case{"UnauthorizedException", 401}, Case{"ResourceNotFoundException", 404}}) {
    FakeSso service;
    PortalClient portal(testing::fake_options(service, waits));
    // Each kind's status is checked against http_status. A single request per case shows that
    // neither a rejected token nor a missing role is retried.
    service.enqueue(sso::kCredentials, sso::portal_error(c.kind));
    auto result = run_async(portal.get_role_credentials({"t", "1", "r"}));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is_service_error(c.kind));
    EXPECT_EQ(result.error().http_status, c.status);
    EXPECT_NE(result.error().description().find(c.kind), std::string::npos);
    EXPECT_EQ(service.count(sso::kCredentials), 1u);
  }
}

TEST_F(PortalClientTest, ConnectionFailureDescriptionNamesIt) {
  const auto port = fake.port();
  // Stopping the fake after reading its port leaves an address that refuses connections. The
  // result is a Connection-class error whose description names that port.
  fake.stop();
  auto result = run_async(client.list_accounts({"t", std::nullopt, std::nullopt}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().error_class, AwsErrorClass::Connection);
  EXPECT_NE(result.error().description().find("connection"), std::string::npos)
      << result.error().description();
  EXPECT_NE(result.error().description().find(std::to_string(port)), std::string::npos);
  // Two recorded waits show that the connection failure was retried, with a wait between attempts,
  // before the error came back.
  EXPECT_EQ(waits->size(), 2u);
}

} // namespace
} // namespace vantor::providers::aws
