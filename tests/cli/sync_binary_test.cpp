// `tvk sync aws` from the built program against a large organisation's portal that answers late
// and throttles past its quota: through a pipe, as scripts run it, and on a terminal, where a
// progress line shows while it lists.
#include "fakes/portal_service.hpp"
#include "support/exec_world.hpp"
#include "support/pty_run.hpp"
#include "support/run_binary.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantor::testing {
namespace {

// 300 accounts, one role each; a quota of 100 ListAccountRoles calls a second (faster than the
// real one, so that the listing takes seconds), every answer 5 ms late.
struct ThrottledOrganisation {
  CredentialWorld world;
  PortalService portal{world.sso, [] {
                         PortalOrganisation o;
                         o.accounts = 300;
                         o.delay = std::chrono::milliseconds(5);
                         o.roles_per_second = 100;
                         return o;
                       }()};

  // What `sync aws` writes on standard error when every context is listed.
  static std::string listed() {
    std::string text = "Syncing AWS Identity Center contexts...\n"
                       "AWS Identity Center: 300 context(s) discovered\n";
    for (std::size_t i = 0; i < 300; ++i) {
      text += fmt::format("  {} / ReadOnly eu-west-1\n", PortalService::account_name(i));
    }
    return text;
  }
};

TEST(SyncBinary, AThrottledOrganisationListsEveryContext) {
  ThrottledOrganisation o;
  const BinaryRun run =
      run_binary(o.world.env, {"sync", "aws"}, {.timeout = std::chrono::seconds(60)});
  ASSERT_EQ(run.status, 0) << run.err;
  // Through a pipe: the lines of a listing without any progress line, byte for byte.
  EXPECT_EQ(run.err, ThrottledOrganisation::listed());
  EXPECT_EQ(run.out, "");
  EXPECT_GT(o.portal.counts().throttled, 0u) << "the portal never throttled the listing";
  const auto cached = core::read_context_cache(o.world.env.config_dir(), "aws");
  ASSERT_TRUE(cached);
  std::vector<std::string> ids;
  for (const auto& context : *cached) {
    ids.push_back(context.id);
  }
  EXPECT_EQ(ids, o.portal.context_ids());
}

TEST(SyncBinary, ATerminalShowsTheListingsProgressUntilItEnds) {
  ThrottledOrganisation o;
  PtyRun run(o.world.env, {"sync", "aws"});
  ASSERT_TRUE(run.expect("Syncing AWS Identity Center contexts...")) << run.screen();
  ASSERT_TRUE(run.expect("\r\x1b[KListing accounts: ")) << run.screen();
  // It is rewritten as the listing goes on, and says that the service slows it down.
  ASSERT_TRUE(run.expect("\r\x1b[KListing accounts: ")) << run.screen();
  ASSERT_TRUE(run.expect(", slowed down by the service", std::chrono::seconds(30))) << run.screen();
  ASSERT_TRUE(run.expect("team-299 / ReadOnly eu-west-1", std::chrono::seconds(60)))
      << run.screen();
  EXPECT_EQ(run.wait(), 0);

  const std::string& screen = run.screen();
  const auto summary = screen.find("AWS Identity Center: 300 context(s) discovered");
  ASSERT_NE(summary, std::string::npos) << screen;
  // Erased before the summary, which starts on a clean line; nothing of it comes after.
  EXPECT_EQ(screen.substr(summary - 4, 4), "\r\x1b[K");
  EXPECT_EQ(screen.find("Listing accounts", summary), std::string::npos);
}

TEST(SyncBinary, ATerminalThatCannotEraseALineShowsNoProgress) {
  ThrottledOrganisation o;
  o.world.env.set("TERM", "dumb");
  PtyRun run(o.world.env, {"sync", "aws"});
  ASSERT_TRUE(run.expect("team-299 / ReadOnly eu-west-1", std::chrono::seconds(60)))
      << run.screen();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.screen().find("Listing accounts"), std::string::npos) << run.screen();
}

// A script or a timer can tell that nothing was brought up to date.
TEST(SyncBinary, NoProviderSyncedIsAFailure) {
  CredentialWorld w; // AWS signed in, Google Cloud not
  w.sso.on(sso::kAccounts, [](const FakeRequest&) {
    return sso::service_error("ValidationException", 400, {{"message", "refused"}});
  });
  const BinaryRun failed = run_binary(w.env, {"sync"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, ::testing::HasSubstr("AWS Identity Center: failed to sync: "));
  EXPECT_THAT(failed.err, ::testing::HasSubstr("Google Cloud: not authenticated"));
  EXPECT_TRUE(failed.err.ends_with("Error: No provider was synced\n")) << failed.err;

  // One provider synced is a success, the other one's failure notwithstanding.
  w.sso.on(sso::kAccounts, [](const FakeRequest&) {
    return sso::accounts_page({sso::account(kAccountId, "prod", "ops@example.com")}, std::nullopt);
  });
  const BinaryRun synced = run_binary(w.env, {"sync"});
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_THAT(synced.err, ::testing::HasSubstr("AWS Identity Center: 2 context(s) discovered"));
}

} // namespace
} // namespace vantor::testing
