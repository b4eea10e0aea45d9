#include "providers/aws/contexts.hpp"

#include "aws_harness.hpp"

#include <gtest/gtest.h>

namespace vantor::providers::aws {
namespace {

using nlohmann::json;
using plugin::Context;
using plugin::ProviderError;
using vantor::testing::FakeReply;
using vantor::testing::run_async;
namespace sso = vantor::testing::sso;

class AwsContextsTest : public ::testing::Test {
protected:
  testing::AwsHarness h;

  plugin::Result<std::vector<Context>>
  list(AwsSettings settings = testing::AwsHarness::default_settings(),
       plugin::AuthTokens tokens = testing::AwsHarness::tokens()) {
    auto provider = h.provider(std::move(settings));
    return run_async(provider.list_contexts(tokens));
  }
  static FakeReply hang_up() {
    FakeReply reply;
    reply.hang_up = true;
    return reply;
  }
};

TEST_F(AwsContextsTest, AccountWithoutNameOrEmail) {
  h.fake.enqueue(sso::kAccounts,
                 sso::json_reply({{"accountList", {{{"accountId", "111122223333"}}}}}));
  h.fake.enqueue(sso::kRoles, sso::roles_page({sso::role("ReadOnly", "x"), sso::role("Admin", "x")},
                                              std::nullopt));
  auto result = list();
  ASSERT_TRUE(result.ok()) << result.error().display();
  ASSERT_EQ(result.value().size(), 2u);
  const Context expected{
      "aws",
      "111122223333/ReadOnly",
      "111122223333 / ReadOnly",
      {"111122223333/ReadOnly", "111122223333 / ReadOnly", "111122223333", "111122223333",
       "ReadOnly"},
      {},
      {{"account_id", "111122223333"}, {"account_name", "111122223333"}, {"role_name", "ReadOnly"}},
      "eu-central-1"};
  EXPECT_EQ(result.value()[0], expected);
  EXPECT_EQ(result.value()[1].id, "111122223333/Admin");
  EXPECT_EQ(result.value()[1].display_name, "111122223333 / Admin");

  const auto roles = h.fake.requests(sso::kRoles);
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].params.at("account_id"), "111122223333");
  EXPECT_EQ(roles[0].header("x-amz-sso_bearer_token"), "access-1");
}

TEST_F(AwsContextsTest, ThreePagesOfAccountsThenRolesPerAccount) {
  h.fake.enqueue(sso::kAccounts,
                 sso::accounts_page({sso::account("1", "One", "one@example.com")}, "p2"));
  h.fake.enqueue(sso::kAccounts, sso::accounts_page({sso::account("2", "Two", "")}, "p3"));
  h.fake.enqueue(sso::kAccounts,
                 sso::accounts_page({sso::account("3", "Three", "")}, std::nullopt));
  h.fake.enqueue(sso::kRoles, sso::roles_page({sso::role("A", "1")}, "r2"));
  h.fake.enqueue(sso::kRoles, sso::roles_page({sso::role("B", "1")}, std::nullopt));
  h.fake.enqueue(sso::kRoles, sso::roles_page({}, std::nullopt));
  h.fake.enqueue(sso::kRoles, sso::json_reply({{"roleList", {json::object()}}}));

  auto result = list();
  ASSERT_TRUE(result.ok()) << result.error().display();
  std::vector<std::string> ids;
  for (const auto& context : result.value()) {
    ids.push_back(context.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1/A", "1/B", "3/unknown"}));
  EXPECT_EQ(result.value()[0].metadata.at("email"), "one@example.com");
  EXPECT_FALSE(result.value()[2].metadata.contains("email"));

  std::vector<std::string> calls;
  for (const auto& request : h.fake.requests()) {
    calls.push_back(request.path + "?" + request.query);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "/assignment/accounts?", "/assignment/accounts?next_token=p2",
                       "/assignment/accounts?next_token=p3", "/assignment/roles?account_id=1",
                       "/assignment/roles?account_id=1&next_token=r2",
                       "/assignment/roles?account_id=2", "/assignment/roles?account_id=3"}));
}

TEST_F(AwsContextsTest, ProfilesApply) {
  auto settings = testing::AwsHarness::default_settings();
  core::ProfileConfig profile;
  profile.selectors.insert("account_id", "1");
  profile.selectors.insert("role_name", "Admin");
  profile.alias = "prod-admin";
  profile.tags = {"production"};
  profile.color = "magenta";
  profile.region = "us-west-2";
  profile.confirm = true;
  settings.profiles = {profile};
  h.fake.enqueue(sso::kAccounts, sso::accounts_page({sso::account("1", "One", "")}, std::nullopt));
  h.fake.enqueue(sso::kRoles,
                 sso::roles_page({sso::role("Admin", "1"), sso::role("Dev", "1")}, std::nullopt));
  auto result = list(settings);
  ASSERT_TRUE(result.ok()) << result.error().display();
  const Context& admin = result.value()[0];
  EXPECT_EQ(admin.metadata.at("alias"), "prod-admin");
  EXPECT_EQ(admin.searchable_fields.back(), "prod-admin");
  EXPECT_EQ(admin.tags, (std::vector<std::string>{"production", "dangerous"}));
  EXPECT_EQ(admin.metadata.at("color"), "magenta");
  EXPECT_EQ(admin.region, "us-west-2");
  EXPECT_EQ(result.value()[1].region, "eu-central-1");
  EXPECT_TRUE(result.value()[1].tags.empty());
}

TEST_F(AwsContextsTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(vantor::testing::FakeSso&)> script;
    ProviderError error;
  };
  const auto one_account = [](vantor::testing::FakeSso& fake) {
    fake.enqueue(sso::kAccounts,
                 sso::accounts_page({sso::account("111", "One", "")}, std::nullopt));
  };
  const Case cases[] = {
      {"accounts: token rejected",
       [](auto& fake) { fake.enqueue(sso::kAccounts, sso::portal_error("UnauthorizedException")); },
       ProviderError::access_token_expired()},
      {"accounts: other error",
       [](auto& fake) {
         fake.enqueue(sso::kAccounts, sso::portal_error("InvalidRequestException"));
       },
       ProviderError::other(
           "ListAccounts failed: InvalidRequestException: Invalid request (HTTP 400)")},
      {"no accounts",
       [](auto& fake) { fake.enqueue(sso::kAccounts, sso::accounts_page({}, std::nullopt)); },
       ProviderError::no_contexts_available()},
      {"no roles",
       [&](auto& fake) {
         one_account(fake);
         fake.enqueue(sso::kRoles, sso::roles_page({}, std::nullopt));
       },
       ProviderError::no_contexts_available()},
      {"roles: token rejected",
       [&](auto& fake) {
         one_account(fake);
         fake.enqueue(sso::kRoles, sso::portal_error("UnauthorizedException"));
       },
       ProviderError::access_token_expired()},
      {"roles: other error",
       [&](auto& fake) {
         one_account(fake);
         fake.enqueue(sso::kRoles, sso::portal_error("ResourceNotFoundException"));
       },
       ProviderError::other("ListAccountRoles failed for 111: ResourceNotFoundException: Could "
                            "not find the requested resource (HTTP 404)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(h.fake);
    auto result = list();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }

  auto tokens = testing::AwsHarness::tokens();
  tokens.secrets.erase("access_token");
  auto no_token = list(testing::AwsHarness::default_settings(), tokens);
  ASSERT_FALSE(no_token.ok());
  EXPECT_EQ(no_token.error(), ProviderError::access_token_expired());

  h.fake.on(sso::kAccounts, [](const auto&) { return hang_up(); });
  auto offline = list();
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.error().kind(), ProviderError::Kind::NetworkError);
  EXPECT_EQ(offline.error().message().rfind("ListAccounts failed: ", 0), 0u);
}

TEST(AwsProfiles, Matching) {
  const auto context = [] {
    Context c;
    c.metadata = {{"account_id", "111"}, {"role_name", "Admin"}};
    c.tags = {"old"};
    return c;
  };
  const auto profile = [](std::function<void(core::ProfileConfig&)> setup) {
    core::ProfileConfig p;
    p.selectors.insert("account_id", "111");
    p.selectors.insert("role_name", "Admin");
    setup(p);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<core::ProfileConfig> profiles;
    std::vector<std::string> tags;
    std::optional<std::string> alias;
  };
  const Case cases[] = {
      {"account id only",
       {profile([](auto& p) {
         p.selectors.erase("role_name");
         p.alias = "x";
       })},
       {"old"},
       std::nullopt},
      {"account id as an integer",
       {profile([](auto& p) {
         p.selectors.insert_or_assign("account_id", 111);
         p.alias = "x";
       })},
       {"old"},
       std::nullopt},
      {"role name in other case",
       {profile([](auto& p) { p.selectors.insert_or_assign("role_name", "admin"); })},
       {"old"},
       std::nullopt},
      {"first match wins",
       {profile([](auto& p) { p.alias = "first"; }), profile([](auto& p) { p.alias = "second"; })},
       {},
       "first"},
      {"confirm with dangerous tag",
       {profile([](auto& p) {
         p.tags = {"dangerous"};
         p.confirm = true;
       })},
       {"dangerous", "dangerous"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Context> contexts{context()};
    apply_aws_profiles(contexts, c.profiles);
    EXPECT_EQ(contexts[0].tags, c.tags);
    if (c.alias) {
      EXPECT_EQ(contexts[0].metadata.at("alias"), *c.alias);
    } else {
      EXPECT_FALSE(contexts[0].metadata.contains("alias"));
    }
  }
}

TEST(AwsDangerTag, AccountNames) {
  struct Case {
    std::optional<std::string> name;
    bool dangerous;
  };
  const Case cases[] = {{"Org-Payer", true},
                        {"PRODUCTION", true},
                        {"İnfra-ROOT", true},
                        {"Staging", false},
                        {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    Context context;
    context.metadata["role_name"] = "AdministratorAccess";
    if (c.name) {
      context.metadata["account_name"] = *c.name;
    }
    std::vector<Context> contexts{context};
    mark_dangerous_aws_contexts(contexts);
    mark_dangerous_aws_contexts(contexts);
    EXPECT_EQ(contexts[0].tags,
              c.dangerous ? std::vector<std::string>{"dangerous"} : std::vector<std::string>{});
  }
}

} // namespace
} // namespace vantor::providers::aws
