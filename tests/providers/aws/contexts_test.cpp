/*
 * Exercises the AWS provider's context listing against a fake SSO portal. Accounts are read page
 * by page through next_token, then the roles of each account are requested concurrently. Every
 * account and role pair becomes a Context whose id is the account id, a slash and the role name,
 * kept in the order the accounts and their role pages came. Portal failures map to ProviderError
 * kinds, and throttled calls are retried after a wait. Further tests cover the progress counts,
 * the profiles that add aliases, tags and regions, the dangerous tag, and aws_context_for_id,
 * which rebuilds a context from its id without the portal.
 */
#include "providers/aws/contexts.hpp"

#include "aws_harness.hpp"
#include "fakes/portal_service.hpp"
#include "providers/aws/portal_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace vantor::providers::aws {
namespace {

using nlohmann::json;
using plugin::Context;
using plugin::ProviderError;
using vantor::testing::FakeReply;
using vantor::testing::run_async;
namespace sso = vantor::testing::sso;

// Holds one harness for the whole test, so replies queued on h.fake stay there across several list
// calls in the same test. Each list call builds a fresh provider from the given settings and runs
// list_contexts to completion.
class AwsContextsTest : public ::testing::Test {
protected:
  testing::AwsHarness h;

  plugin::Result<std::vector<Context>>
  list(AwsSettings settings = testing::AwsHarness::default_settings(),
       plugin::AuthTokens tokens = testing::AwsHarness::tokens()) {
    auto provider = h.provider(std::move(settings));
    return run_async(provider.list_contexts(tokens));
  }
  // A reply that closes the connection without answering; the listing reports it as a
  // NetworkError.
  static FakeReply hang_up() {
    FakeReply reply;
    reply.hang_up = true;
    return reply;
  }
};

// An account entry carrying only accountId: its id stands in for the missing name in account_name
// and in the display name. No email key and no tags are added, and the region is the default
// settings' region.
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

  // One roles request for the single account, sent with the harness's access token in the SSO
  // bearer header.
  const auto roles = h.fake.requests(sso::kRoles);
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].params.at("account_id"), "111122223333");
  EXPECT_EQ(roles[0].header("x-amz-sso_bearer_token"), "access-1");
}

// Three account pages are chained by next_token. Account 1 has two role pages, and account 2 has
// no roles, so it adds nothing without failing the listing. Account 3's role object has no fields,
// so its role is named unknown.
TEST_F(AwsContextsTest, ThreePagesOfAccountsThenRolesPerAccount) {
  h.fake.enqueue(sso::kAccounts,
                 sso::accounts_page({sso::account("1", "One", "one@example.com")}, "p2"));
  h.fake.enqueue(sso::kAccounts, sso::accounts_page({sso::account("2", "Two", "")}, "p3"));
  h.fake.enqueue(sso::kAccounts,
                 sso::accounts_page({sso::account("3", "Three", "")}, std::nullopt));
  // A handler rather than queued replies, because the role requests run concurrently and their
  // arrival order is not fixed.
  h.fake.on(sso::kRoles, [](const vantor::testing::FakeRequest& request) {
    const std::string& account = request.params.at("account_id");
    if (account == "1") {
      return request.params.contains("next_token")
                 ? sso::roles_page({sso::role("B", "1")}, std::nullopt)
                 : sso::roles_page({sso::role("A", "1")}, "r2");
    }
    if (account == "2") {
      return sso::roles_page({}, std::nullopt);
    }
    return sso::json_reply({{"roleList", {json::object()}}});
  });

  auto result = list();
  ASSERT_TRUE(result.ok()) << result.error().display();
  std::vector<std::string> ids;
  for (const auto& context : result.value()) {
    ids.push_back(context.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1/A", "1/B", "3/unknown"}));
  // The email key is kept only for account 1; accounts whose email is empty get none.
  EXPECT_EQ(result.value()[0].metadata.at("email"), "one@example.com");
  EXPECT_FALSE(result.value()[2].metadata.contains("email"));

  std::vector<std::string> pages;
  for (const auto& request : h.fake.requests(sso::kAccounts)) {
    pages.push_back(request.query);
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"", "next_token=p2", "next_token=p3"}));
  // A multiset, because concurrent role requests may arrive in any order.
  std::multiset<std::string> roles;
  for (const auto& request : h.fake.requests(sso::kRoles)) {
    roles.insert(request.query);
  }
  EXPECT_EQ(roles, (std::multiset<std::string>{"account_id=1", "account_id=1&next_token=r2",
                                               "account_id=2", "account_id=3"}));
}

// An organisation behind a slow portal: pages of accounts, each account with a role or two (some
// over two pages of roles), the roles of the accounts asked for concurrently.
TEST(AwsContextsSlowPortal, KeepsTheOrderAndStopsAtAFailure) {
  struct Case {
    const char* name;
    int accounts;
    int page_size;
    // The account whose roles fail, and how.
    std::optional<int> failing;
    std::optional<FakeReply> failure;
    std::optional<ProviderError> error;
  };
  const Case cases[] = {
      {"one page", 5, 20, std::nullopt, std::nullopt, std::nullopt},
      {"33 accounts, 20 a page", 33, 20, std::nullopt, std::nullopt, std::nullopt},
      {"pages of one", 9, 1, std::nullopt, std::nullopt, std::nullopt},
      {"pages of 7 and a failing account", 30, 7, 17, sso::portal_error("InvalidRequestException"),
       ProviderError::other(
           "ListAccountRoles failed for 100000000017: InvalidRequestException: Invalid request "
           "(HTTP 400)")},
      {"a rejected token", 12, 5, 3, sso::portal_error("UnauthorizedException"),
       ProviderError::access_token_expired()},
      {"throttled until the attempts are used up", 10, 20, 4, sso::throttled(),
       ProviderError::other("ListAccountRoles failed for 100000000004: "
                            "TooManyRequestsException: Rate exceeded (HTTP 429)")},
  };
  // Ids are 1 followed by the index padded to eleven digits, e.g. 17 gives 100000000017, the id in
  // the expected error message.
  const auto account_id = [](int i) { return fmt::format("1{:011}", i); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AwsHarness harness;
    auto& fake = harness.fake;
    fake.set_delay(std::chrono::milliseconds(5));
    fake.on(sso::kAccounts, [&](const vantor::testing::FakeRequest& request) {
      // next_token carries the index of the page's first account. With 33 accounts at 20 a page,
      // the first page holds 0 to 19 with token 20, and the second holds 20 to 32 with no token.
      const int first =
          request.params.contains("next_token") ? std::stoi(request.params.at("next_token")) : 0;
      std::vector<json> page;
      for (int i = first; i < std::min(c.accounts, first + c.page_size); ++i) {
        page.push_back(sso::account(account_id(i), fmt::format("Account {}", i), ""));
      }
      const int next = first + c.page_size;
      return sso::accounts_page(page, next < c.accounts ? std::optional(std::to_string(next))
                                                        : std::nullopt);
    });
    fake.on(sso::kRoles, [&](const vantor::testing::FakeRequest& request) {
      const std::string& id = request.params.at("account_id");
      // The failing account gets the case's failure reply on every roles call, so a retried
      // throttle keeps failing until the attempts run out.
      if (c.failing && id == account_id(*c.failing)) {
        return *c.failure;
      }
      // Dropping the leading 1 recovers the index: 100000000017 becomes 00000000017, which is 17.
      const int i = std::stoi(id.substr(1));
      // Every account whose index is a multiple of 3 has a second roles page, asked for with
      // next_token more.
      if (request.params.contains("next_token")) {
        return sso::roles_page({sso::role("Second", id)}, std::nullopt);
      }
      return sso::roles_page({sso::role("First", id)},
                             i % 3 == 0 ? std::optional<std::string>("more") : std::nullopt);
    });

    auto provider = harness.provider();
    auto result = run_async(provider.list_contexts(testing::AwsHarness::tokens()));
    // Even with requests in flight for other accounts, one failing account makes the whole listing
    // return that error instead of a partial list.
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().display();
    std::vector<std::string> ids;
    std::vector<std::string> expected;
    for (const auto& context : result.value()) {
      ids.push_back(context.id);
    }
    // Expected order is by account index, with First before Second within an account, whatever
    // order the concurrent replies arrived in.
    for (int i = 0; i < c.accounts; ++i) {
      expected.push_back(account_id(i) + "/First");
      if (i % 3 == 0) {
        expected.push_back(account_id(i) + "/Second");
      }
    }
    EXPECT_EQ(ids, expected);
    // Ceiling division of accounts by page size: (33 + 19) / 20 = 2 pages, and (9 + 0) / 1 = 9.
    const std::size_t pages = (c.accounts + c.page_size - 1) / c.page_size;
    EXPECT_EQ(fake.count(sso::kAccounts), pages);
    // Each role page is one request and yields one context, so the request count equals the number
    // of expected ids.
    EXPECT_EQ(fake.count(sso::kRoles), expected.size());
    // Eight requests in flight at most, each connection kept for the next.
    EXPECT_LE(fake.connections(), 8u);
  }
}

// An organisation of hundreds of accounts behind a portal that answers late and throttles past
// its quota, listed with the program's own timers and random waits.
TEST(AwsContextsThrottledPortal, ListsEveryContextInOrderOrFailsByTheSameRules) {
  using vantor::testing::FakeSso;
  using vantor::testing::PortalService;
  // The PortalService answers the fake from a simulated organisation; script then queues extra
  // replies on the same fake.
  struct Case {
    const char* name;
    vantor::testing::PortalOrganisation organisation;
    std::function<void(FakeSso&)> script;
    // A failure: its kind, and how its message begins and ends.
    std::optional<ProviderError::Kind> error;
    std::string message_start = {};
    std::string message_end = {};
  };
  // Every organisation has the two roles ReadOnly and Admin per account and accepts only the
  // harness's access token.
  const auto organisation = [](std::size_t accounts, double per_second) {
    vantor::testing::PortalOrganisation o;
    o.accounts = accounts;
    o.roles = {"ReadOnly", "Admin"};
    o.delay = std::chrono::milliseconds(5);
    // A rate of 0 is not expected to throttle; only a positive rate is checked for throttling
    // below.
    o.roles_per_second = per_second;
    o.access_tokens = {"access-1"};
    return o;
  };
  const Case cases[] = {
      {"300 accounts, 100 role calls a second", organisation(300, 100), nullptr, std::nullopt},
      {"bursts of service faults", organisation(60, 0),
       [](FakeSso& fake) {
         // Four rounds of a throttle, an InternalServerException and a bare 503 on role calls,
         // then a 502 on accounts. Listing must still succeed, so each of these is retried.
         for (int i = 0; i < 4; ++i) {
           fake.enqueue(sso::kRoles, sso::portal_error("TooManyRequestsException"));
           fake.enqueue(sso::kRoles, sso::oidc_error("InternalServerException"));
           fake.enqueue(sso::kRoles, sso::json_reply({}, 503));
         }
         fake.enqueue(sso::kAccounts, sso::json_reply({}, 502));
       },
       std::nullopt},
      {"the token refused while listing roles", organisation(100, 100),
       [](FakeSso& fake) { fake.enqueue(sso::kRoles, sso::portal_error("UnauthorizedException")); },
       ProviderError::Kind::AccessTokenExpired},
      // Which account meets it depends on the order the requests went out in; the rule does not.
      {"a role call refused for good", organisation(100, 100),
       [](FakeSso& fake) {
         fake.enqueue(sso::kRoles, sso::portal_error("InvalidRequestException"));
       },
       ProviderError::Kind::Other, "ListAccountRoles failed for 5",
       ": InvalidRequestException: Invalid request (HTTP 400)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AwsHarness harness;
    PortalService portal(harness.fake, c.organisation);
    if (c.script) {
      c.script(harness.fake);
    }
    auto world = harness.io();
    // The program's real timer and full jitter replace the harness's recorded waits, so retries
    // really pause while the portal's quota refills.
    world.retry_sleeper = timer_sleeper();
    world.retry_jitter = full_jitter();
    const AwsProvider provider(testing::AwsHarness::default_settings(), world);
    auto result = run_async(provider.list_contexts(testing::AwsHarness::tokens()));
    const auto counts = portal.counts();
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind(), *c.error);
      EXPECT_TRUE(result.error().message().starts_with(c.message_start))
          << result.error().message();
      EXPECT_TRUE(result.error().message().ends_with(c.message_end)) << result.error().message();
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().display();
    std::vector<std::string> ids;
    for (const auto& context : result.value()) {
      ids.push_back(context.id);
    }
    EXPECT_EQ(ids, portal.context_ids());
    // Accounts come 20 to a page: 300 accounts take (300 + 19) / 20 = 15 pages.
    EXPECT_EQ(counts.list_accounts, (c.organisation.accounts + 19) / 20);
    // One roles call per account, plus one extra for each call the portal throttled and the
    // listing repeated.
    EXPECT_EQ(counts.list_account_roles, c.organisation.accounts + counts.throttled);
    if (c.organisation.roles_per_second > 0) {
      EXPECT_GT(counts.throttled, 0u) << "the portal never throttled the listing";
    }
  }
}

// What the progress line says as a listing goes on.
TEST(AwsListingProgress, Texts) {
  // A count of accounts seen, whether all pages are in, a count of accounts whose roles are
  // listed, and whether the service slowed the listing, as read by the progress test below.
  struct Case {
    ListingCounts counts;
    const char* text;
  };
  // "so far" disappears once all accounts are in, and the slowdown suffix appears only when slowed
  // is set.
  const Case cases[] = {
      {{240, false, 212, false}, "Listing accounts: 240 so far (roles of 212)"},
      {{668, true, 212, false}, "Listing accounts: 668 (roles of 212)"},
      {{668, true, 500, true}, "Listing accounts: 668 (roles of 500), slowed down by the service"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listing_progress_text(c.counts), c.text);
  }
}

// The listing tells its progress after every page of accounts and every account's roles.
TEST_F(AwsContextsTest, ReportsItsProgress) {
  vantor::testing::PortalOrganisation organisation;
  organisation.accounts = 45;
  organisation.delay = std::chrono::milliseconds(0);
  organisation.roles_per_second = 0;
  organisation.access_tokens = {"access-1"};
  vantor::testing::PortalService portal(h.fake, organisation);
  std::vector<ListingCounts> reports;
  // The listing function is called directly with a client, the region, no profiles and a progress
  // callback, so each report can be captured.
  const PortalClient client(h.io().client_options("eu-west-1"));
  auto result =
      run_async(list_aws_contexts(testing::AwsHarness::tokens(), client, "eu-west-1", {},
                                  [&](const ListingCounts& counts) { reports.push_back(counts); }));
  ASSERT_TRUE(result.ok()) << result.error().display();
  ASSERT_FALSE(reports.empty());
  // Three pages, then 45 accounts' roles: 48 reports, in growing order.
  EXPECT_EQ(reports.size(), 48u);
  // Neither count may go down from one report to the next.
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].accounts, reports[i - 1].accounts);
    EXPECT_GE(reports[i].accounts_listed, reports[i - 1].accounts_listed);
  }
  EXPECT_EQ(reports.back().accounts, 45u);
  EXPECT_TRUE(reports.back().all_accounts);
  EXPECT_EQ(reports.back().accounts_listed, 45u);
  EXPECT_FALSE(reports.back().slowed);
}

// Account 2 fails at once while account 1's reply is held back; the error must come back without
// waiting for it.
TEST_F(AwsContextsTest, AFailureAbandonsTheRequestsStillWaiting) {
  h.fake.enqueue(sso::kAccounts,
                 sso::accounts_page({sso::account("1", "One", ""), sso::account("2", "Two", "")},
                                    std::nullopt));
  h.fake.on(sso::kRoles, [](const vantor::testing::FakeRequest& request) {
    if (request.params.at("account_id") == "1") {
      // Longer than run_async waits: the listing must not wait for it.
      FakeReply never = sso::roles_page({sso::role("A", "1")}, std::nullopt);
      never.delay = std::chrono::hours(1);
      return never;
    }
    return sso::portal_error("ResourceNotFoundException");
  });
  auto result = list();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ProviderError::Kind::Other);
  // rfind at position 0 checks that the message starts with the prefix.
  EXPECT_EQ(result.error().message().rfind("ListAccountRoles failed for 2: ", 0), 0u);
}

// One throttled reply, then success. The harness records the pause instead of sleeping: a single
// wait of 200 ms before the retry.
TEST_F(AwsContextsTest, ThrottledRolesAreAskedAgainAfterAPause) {
  h.fake.enqueue(sso::kAccounts, sso::accounts_page({sso::account("1", "One", "")}, std::nullopt));
  h.fake.enqueue(sso::kRoles, sso::throttled());
  h.fake.enqueue(sso::kRoles, sso::roles_page({sso::role("A", "1")}, std::nullopt));
  auto result = list();
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result.value()[0].id, "1/A");
  EXPECT_EQ(h.recorded->retry_waits,
            (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(200)}));
}

// A profile matching account 1 and role Admin applies only to that context. The alias goes into
// metadata and at the end of the searchable fields. Confirm adds dangerous after the profile's own
// tags, and the profile's region replaces the default. The Dev context keeps the default region
// and no tags.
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
  // Queues a single account 111 for the cases that fail at the roles step.
  const auto one_account = [](vantor::testing::FakeSso& fake) {
    fake.enqueue(sso::kAccounts,
                 sso::accounts_page({sso::account("111", "One", "")}, std::nullopt));
  };
  // An UnauthorizedException on either call maps to an expired access token. Other errors carry
  // the call name and, for roles, the account id. An empty account list, or accounts that have no
  // roles, gives no_contexts_available.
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
  // Each case fails before consuming more than it queued, so the shared fake starts every case
  // empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(h.fake);
    auto result = list();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }

  // Without an access token the listing reports it as expired.
  auto tokens = testing::AwsHarness::tokens();
  tokens.secrets.erase("access_token");
  auto no_token = list(testing::AwsHarness::default_settings(), tokens);
  ASSERT_FALSE(no_token.ok());
  EXPECT_EQ(no_token.error(), ProviderError::access_token_expired());

  // After the cases, every accounts request hangs up, giving a NetworkError whose message starts
  // with the failing call's name.
  h.fake.on(sso::kAccounts, [](const auto&) { return hang_up(); });
  auto offline = list();
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.error().kind(), ProviderError::Kind::NetworkError);
  EXPECT_EQ(offline.error().message().rfind("ListAccounts failed: ", 0), 0u);
}

TEST(AwsContextForId, OnlyAnExactAccountAndRoleIdIsBuilt) {
  const std::string role32(32, 'r');
  struct Case {
    std::string id;
    bool built;
  };
  // An id is built only from exactly 12 ASCII digits, a slash, and a role name of 1 to 32
  // characters among letters, digits and +=,.@_-. A second slash, a space, a non-ASCII letter or a
  // provider prefix is refused.
  const Case cases[] = {
      {"111122223333/ReadOnly", true},
      {"111122223333/a+=,.@_-Z9", true},
      {"111122223333/" + role32, true},
      // Longer than a permission set's name can be.
      {"111122223333/" + role32 + "r", false},
      {"11112222333/ReadOnly", false},
      {"1111222233334/ReadOnly", false},
      {"11112222333x/ReadOnly", false},
      {"111122223333/", false},
      {"111122223333", false},
      {"/ReadOnly", false},
      {"111122223333/Read Only", false},
      {"111122223333/Read/Only", false},
      {"111122223333/Rôle", false},
      {"aws:111122223333/ReadOnly", false},
      {"ReadOnly", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::optional<Context> context = aws_context_for_id(c.id, "eu-west-1", {});
    ASSERT_EQ(context.has_value(), c.built);
    if (context) {
      EXPECT_EQ(context->id, c.id);
    }
  }
}

TEST_F(AwsContextsTest, AnExactIdIsBuiltAsTheListingBuildsAnAccountWithoutName) {
  // Without profiles, and with one that names the account and role.
  auto profiled = testing::AwsHarness::default_settings();
  core::ProfileConfig profile;
  profile.selectors.insert("account_id", "111122223333");
  profile.selectors.insert("role_name", "ReadOnly");
  profile.alias = "audit";
  profile.region = "us-west-2";
  profile.confirm = true;
  profiled.profiles = {profile};
  // For each settings value, the context rebuilt from the id must equal, field for field, the one
  // the listing built for an account without name or email.
  for (const AwsSettings& settings : {testing::AwsHarness::default_settings(), profiled}) {
    SCOPED_TRACE(settings.profiles.size());
    h.fake.enqueue(sso::kAccounts,
                   sso::json_reply({{"accountList", {{{"accountId", "111122223333"}}}}}));
    h.fake.enqueue(sso::kRoles, sso::roles_page({sso::role("ReadOnly", "x")}, std::nullopt));
    auto listed = list(settings);
    ASSERT_TRUE(listed.ok()) << listed.error().display();
    EXPECT_EQ(
        aws_context_for_id("111122223333/ReadOnly", settings.default_region, settings.profiles),
        listed.value().at(0));
  }
  // A matching profile's region overrides the default region passed in.
  EXPECT_EQ(aws_context_for_id("111122223333/ReadOnly", "eu-west-1", {profile})->region,
            "us-west-2");
}

TEST(AwsProfiles, Matching) {
  // One context with account 111, role Admin and an existing tag old.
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
  // A profile applies only when its account_id string and role_name match exactly. Dropping
  // role_name, giving the account id as a number, or changing the role's case leaves the context
  // untouched. A matching profile's tags replace the old ones, and confirm adds dangerous even
  // when already present.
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
  // Account names Org-Payer, PRODUCTION and İnfra-ROOT get the dangerous tag; Staging and a
  // missing name do not.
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
    // Called twice to show the tag is added only once.
    mark_dangerous_aws_contexts(contexts);
    mark_dangerous_aws_contexts(contexts);
    EXPECT_EQ(contexts[0].tags,
              c.dangerous ? std::vector<std::string>{"dangerous"} : std::vector<std::string>{});
  }
}

} // namespace
} // namespace vantor::providers::aws
