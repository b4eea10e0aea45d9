// The contexts tables (cache first, else a live listing that is cached, refreshed once when the
// access token is refused) and sync's live listing with its one refresh after an expired access
// token.
#include "cli/contexts.hpp"
#include "cli/sync.hpp"

#include "cli/provider_fixture.hpp"
#include "cli/provider_registry.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "support/run_async.hpp"
#include "support/test_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace vantor::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin::Context;
using plugin::ProviderError;
using testing::FakePlugin;
using testing::FakePluginOptions;

// A row as the table writes it to a stream that is not a terminal: without colour.
std::string plain(const std::string& row) {
  // Matches ANSI colour sequences of the form ESC [ digits-and-semicolons m. The regex is static,
  // so it is compiled once.
  static const std::regex escape("\x1b\\[[0-9;]*m");
  return std::regex_replace(row, escape, "");
}

// pad_right counts characters, not bytes. "日本語" is 3 characters and gets 2 spaces to reach width
// 5. "café" is 4 characters (5 bytes) and already fills width 4. Text longer than the width comes
// back whole.
TEST(ContextsTable, PadsByCharactersAndNeverCuts) {
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases{
      {"abc", 5, "abc  "}, {"日本語", 5, "日本語  "},
      {"café", 4, "café"}, {"toolong", 3, "toolong"},
      {"", 2, "  "},
  };
  for (const auto& [text, width, padded] : cases) {
    EXPECT_EQ(pad_right(text, width), padded) << text;
  }
}

TEST(ContextsTable, HeadersAndRowsLineUp) {
  testing::TestEnv env;
  const auto registry = cli::build_registry(core::Config{}, env.config_dir());
  const auto aws_columns = registry.get("aws")->context_columns();
  const auto gcp_columns = registry.get("gcp")->context_columns();
  // The header's first column includes the row's two-column marker. "Account" plus 23 spaces is
  // 30, which equals the 2 marker columns plus the 28 the row pads to. "Role" plus 21 is 25, and
  // "Alias" plus 10 is 15. The same holds for Google Cloud: "Context" plus 33 is 40, which is 2
  // plus 38.
  EXPECT_EQ(contexts_header(aws_columns), std::string("Account") + std::string(23, ' ') + " Role" +
                                              std::string(21, ' ') + " Alias" +
                                              std::string(10, ' ') + " Region\n");
  EXPECT_EQ(contexts_header(gcp_columns), std::string("Context") + std::string(33, ' ') + " Alias" +
                                              std::string(10, ' ') + " Region\n");
  const Context aws{
      "aws",         "1/Admin",
      "x",           {},
      {"dangerous"}, {{"account_name", "prod-ü"}, {"role_name", "Admin"}, {"alias", "p"}},
      "eu-west-1"};
  // A current row starts with a green "● ". A row tagged dangerous is printed in red and lists its
  // tag after the region behind "⚠".
  EXPECT_EQ(context_row(aws, aws_columns, true),
            "\x1b[32m● \x1b[0m\x1b[31m" + pad_right("prod-ü", 28) + " " + pad_right("Admin", 25) +
                " " + pad_right("p", 15) + " eu-west-1 ⚠ dangerous\x1b[0m\n");
  const Context gcp{"gcp", "proj", "My Project", {}, {}, {}, ""};
  // A Google Cloud row shows the display name in the first column and "-" for a missing alias. An
  // empty region still leaves the separating space before the newline.
  EXPECT_EQ(context_row(gcp, gcp_columns, false),
            "  " + pad_right("My Project", 38) + " " + pad_right("-", 15) + " \n");
  const Context bare{"aws", "2/Dev", "dev", {}, {}, {}, "us-east-1"};
  // Without account_name and role_name metadata, both columns show "?". The alias falls back to
  // "-", as for Google Cloud.
  EXPECT_EQ(context_row(bare, aws_columns, false), "  " + pad_right("?", 28) + " " +
                                                       pad_right("?", 25) + " " +
                                                       pad_right("-", 15) + " us-east-1\n");
  // Control characters from the provider are shown as the picker shows them, one column each.
  const std::string shown = "\xEF\xBF\xBD";
  const Context odd{
      "aws",   "3/Ops", "x",
      {},      {},      {{"account_name", "a\tb"}, {"role_name", "r\x1b[2J"}, {"alias", "l\n"}},
      "eu\x7f"};
  // Only control bytes are replaced. In "r\x1b[2J" the escape byte becomes one replacement
  // character and "[2J" stays as text.
  EXPECT_EQ(context_row(odd, aws_columns, false),
            "  " + pad_right("a" + shown + "b", 28) + " " + pad_right("r" + shown + "[2J", 25) +
                " " + pad_right("l" + shown, 15) + " eu" + shown + "\n");
}

// The table marks and profiles AWS contexts; Google Cloud contexts are shown as cached or listed.
TEST(ContextsTable, OnlyAwsContextsAreMarkedAndProfiled) {
  // The profile matches the first AWS context by account_id and role_name, so that context takes
  // its alias "p". Both AWS rows come out tagged dangerous, the second without matching the
  // profile. The Google Cloud context is left unchanged even though the profile's project_id
  // matches it.
  testing::TestEnv env;
  const auto registry = cli::build_registry(core::Config{}, env.config_dir());
  core::ProfileConfig profile;
  profile.alias = "p";
  profile.confirm = true;
  profile.selectors.insert("account_id", "1");
  profile.selectors.insert("role_name", "Admin");
  profile.selectors.insert("project_id", "prod-proj");

  std::vector<Context> aws{
      {"aws", "1/Admin", "x", {}, {}, {{"account_id", "1"}, {"role_name", "Admin"}}, ""},
      {"aws", "2/Dev", "y", {}, {}, {{"account_name", "prod"}}, ""}};
  registry.get("aws")->apply_table_overrides(aws, {profile});
  EXPECT_EQ(aws[0].metadata.at("alias"), "p");
  EXPECT_EQ(aws[0].tags, (std::vector<std::string>{"dangerous"}));
  EXPECT_EQ(aws[1].tags, (std::vector<std::string>{"dangerous"}));

  const std::vector<Context> gcp{
      {"gcp", "prod-proj", "Production", {}, {}, {{"project_id", "prod-proj"}}, ""}};
  std::vector<Context> shown = gcp;
  registry.get("gcp")->apply_table_overrides(shown, {profile});
  EXPECT_EQ(shown, gcp);
}

// Turns a void task into one that yields 0, so run_async, which returns the awaited value, can
// drive write_contexts to completion.
boost::asio::awaitable<int> finished(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return 0;
}

class ProviderCommands : public testing::TwoProviders {
protected:
  ProviderCommands() { aws_tables_like_real = true; }

  // Both streams are cleared first, so each call's output can be compared on its own.
  void contexts(std::optional<std::string> provider) {
    out.str("");
    err.str("");
    testing::run_async(finished(
        write_contexts(ContextsArgs{std::move(provider)}, dir(), config, registry, out, err)));
  }
  // How many providers were synced.
  std::size_t sync(std::optional<std::string> provider) {
    err.str("");
    return testing::run_async(sync_contexts(SyncArgs{std::move(provider)}, dir(), registry, err));
  }

  core::Config config;
  std::ostringstream out;
  std::ostringstream err;
};

// AWS has a cache but no stored tokens and is shown from the cache. Google Cloud has no cache and
// is listed live. Its listed context is the default, so its row is current. Each provider block is
// its display name, 70 dashes, the header, its rows and an empty line. The cached AWS row gains
// the dangerous tag when shown.
TEST_F(ProviderCommands, ContextsFromCacheOrListing) {
  const Context prod{"aws", "1/Admin", "prod", {}, {}, {{"account_name", "prod"}}, "eu-west-1"};
  core::write_context_cache(dir(), "aws", {prod});
  const Context listed{"gcp", "p1", "Project One", {}, {}, {}, ""};
  gcp->push_contexts(std::vector<Context>{listed});
  core::Vault(dir()).store_tokens("gcp", testing::fake_tokens("g", now + 1h, now + 24h, "gcp"));
  core::write_default_context(dir(), listed);

  contexts(std::nullopt);
  Context shown = prod;
  shown.tags = {"dangerous"};
  EXPECT_EQ(out.str(), "AWS Identity Center\n" + std::string(70, '-') + "\n" +
                           contexts_header(aws->context_columns()) +
                           plain(context_row(shown, aws->context_columns(), false)) + "\n" +
                           "Google Cloud\n" + std::string(70, '-') + "\n" +
                           contexts_header(gcp->context_columns()) +
                           plain(context_row(listed, gcp->context_columns(), true)) + "\n");
  EXPECT_EQ(err.str(), "");
  // The listing was cached: the next run does not ask the provider again.
  EXPECT_EQ(core::read_context_cache(dir(), "gcp"), std::vector<Context>{listed});
  // Naming one provider prints only its table, without title or dashes. ListContexts stays at 1
  // because the cache written by the first run is used.
  contexts("gcp");
  EXPECT_EQ(gcp->calls(FakePlugin::Op::ListContexts), 1);
  EXPECT_EQ(out.str(), contexts_header(gcp->context_columns()) +
                           plain(context_row(listed, gcp->context_columns(), true)) + "\n");
}

// An unsigned AWS and a failing Google Cloud listing are each reported on err, and the run goes on
// to print the no-contexts line. The failed listing leaves no cache. An unknown provider name also
// gives the no-contexts line, with nothing on err.
TEST_F(ProviderCommands, ContextsReportsEachProviderAndGoesOn) {
  gcp->push_contexts(ProviderError::network("offline"));
  core::Vault(dir()).store_tokens("gcp", testing::fake_tokens("g", now + 1h, now + 24h, "gcp"));
  contexts(std::nullopt);
  EXPECT_EQ(err.str(), "AWS Identity Center: not authenticated\nGoogle Cloud: " +
                           ProviderError::network("offline").display() + "\n");
  EXPECT_EQ(out.str(), "No contexts available. Run: tvk login <provider>\n");
  EXPECT_FALSE(core::read_context_cache(dir(), "gcp"));

  contexts("azure");
  EXPECT_EQ(out.str(), "No contexts available. Run: tvk login <provider>\n");
  EXPECT_EQ(err.str(), "");
}

// Queued results: the first listing is refused with an expired access token, the refresh returns
// new tokens, and the second listing succeeds. One refresh is made, and the stored access token
// becomes "new". No default is set, so the row is not current.
TEST_F(ProviderCommands, ContextsRefreshOnceWhenTheAccessTokenIsRefused) {
  core::Vault(dir()).store_tokens("gcp", testing::fake_tokens("old", now + 1h, now + 24h, "gcp"));
  const Context listed{"gcp", "p1", "Project One", {}, {}, {}, ""};
  gcp->push_contexts(ProviderError::access_token_expired());
  gcp->push_contexts(std::vector<Context>{listed});
  gcp->push_refresh(testing::fake_tokens("new", now + 1h, now + 24h, "gcp"));
  contexts("gcp");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(), contexts_header(gcp->context_columns()) +
                           plain(context_row(listed, gcp->context_columns(), false)) + "\n");
  EXPECT_EQ(gcp->calls(FakePlugin::Op::Refresh), 1);
  EXPECT_EQ(core::Vault(dir()).load_tokens("gcp")->secret("access_token"), "new");
}

// Only AWS is signed in, so the count is 1. Each discovered context is listed by name and region,
// with its alias in parentheses when it has one. Google Cloud is reported as not authenticated.
TEST_F(ProviderCommands, SyncListsAndCaches) {
  const core::Vault vault(dir());
  vault.store_tokens("aws", testing::fake_tokens("a", now + 1h, now + 24h, "aws"));
  const std::vector<Context> found{
      Context{"aws", "1/Admin", "prod admin", {}, {}, {{"alias", "p"}}, "eu-west-1"},
      Context{"aws", "2/Dev", "dev", {}, {}, {}, "us-east-1"}};
  aws->push_contexts(found);
  EXPECT_EQ(sync(std::nullopt), 1u);
  EXPECT_EQ(err.str(), "Syncing AWS Identity Center contexts...\n"
                       "AWS Identity Center: 2 context(s) discovered\n"
                       "  prod admin eu-west-1 (p)\n"
                       "  dev us-east-1\n"
                       "Google Cloud: not authenticated. Run: tvk login gcp\n");
  EXPECT_EQ(core::read_context_cache(dir(), "aws"), found);
  // Unlike contexts, sync throws for a provider name the registry does not know.
  EXPECT_THAT([&] { sync("azure"); },
              ::testing::ThrowsMessage<std::runtime_error>("Unknown provider: azure"));
}

// Run 1: nobody is signed in, so 0. Run 2: AWS fails with a server error and Google Cloud with a
// network error, so 0, and Google Cloud's failure is reported. Run 3: AWS repeats its last error
// and Google Cloud lists an empty vector, which still counts as synced, so 1.
TEST_F(ProviderCommands, SyncCountsOnlyTheProvidersItListed) {
  const core::Vault vault(dir());
  EXPECT_EQ(sync(std::nullopt), 0u); // nobody signed in
  vault.store_tokens("aws", testing::fake_tokens("a", now + 1h, now + 24h, "aws"));
  vault.store_tokens("gcp", testing::fake_tokens("g", now + 1h, now + 24h, "gcp"));
  aws->push_contexts(ProviderError::other("ListAccounts failed (HTTP 500)"));
  gcp->push_contexts(ProviderError::network("offline"));
  gcp->push_contexts(std::vector<Context>{}); // the next listing
  EXPECT_EQ(sync(std::nullopt), 0u);
  EXPECT_THAT(err.str(), ::testing::HasSubstr("Google Cloud: failed to sync: "));
  EXPECT_EQ(sync(std::nullopt), 1u);
}

TEST_F(ProviderCommands, SyncRefreshesOnceAfterAnExpiredAccessToken) {
  const core::Vault vault(dir());
  // The stored access token expired one second ago. Each case then has its first listing refused,
  // so the refresh path runs every time.
  vault.store_tokens("aws", testing::fake_tokens("old", now - 1s, now + 24h, "aws"));
  const auto fresh = testing::fake_tokens("new", now + 1h, now + 24h, "aws");
  const std::vector<Context> found{Context{"aws", "1/Admin", "admin", {}, {}, {}, ""}};
  struct Case {
    std::string what;
    plugin::Result<plugin::AuthTokens> refresh;
    plugin::Result<std::vector<Context>> second;
    std::string tail;
  };
  // "refused": the refresh itself fails and the message points to login. "listing fails again":
  // the refresh works but the second listing errors. "works": the second listing returns the
  // context.
  const std::vector<Case> cases{
      {"refused", ProviderError::refresh_token_expired(), found,
       "AWS Identity Center: refresh failed: " + ProviderError::refresh_token_expired().display() +
           ". Run: tvk login aws\n"},
      {"listing fails again", fresh, ProviderError::other("boom"),
       "AWS Identity Center: failed to list after refresh: " +
           ProviderError::other("boom").display() + "\n"},
      {"works", fresh, found, "AWS Identity Center: 1 context(s) after refresh\n"},
  };
  for (const auto& c : cases) {
    // A plug-in of its own per case: the fake keeps its last result for later calls.
    auto plugin = std::make_shared<FakePlugin>(
        FakePluginOptions{.id = "aws", .display_name = "AWS Identity Center"});
    plugin->push_contexts(ProviderError::access_token_expired());
    plugin->push_contexts(c.second);
    plugin->push_refresh(c.refresh);
    plugin::PluginRegistry one;
    one.register_provider(plugin);
    err.str("");
    // A registry holding only this case's plug-in, so only AWS is synced and counted.
    const std::size_t synced = testing::run_async(sync_contexts(SyncArgs{"aws"}, dir(), one, err));
    // Only the "works" case counts as a synced provider.
    EXPECT_EQ(synced, c.what == "works" ? 1u : 0u) << c.what;
    EXPECT_EQ(err.str(), "Syncing AWS Identity Center contexts...\n"
                         "AWS Identity Center: access token expired, attempting refresh...\n" +
                             c.tail)
        << c.what;
  }
  // The new session was stored before the second listing, which used it.
  EXPECT_EQ(vault.load_tokens("aws"), fresh);
  // The cache holds the listing from the "works" case. Neither failed case wrote one.
  EXPECT_EQ(core::read_context_cache(dir(), "aws"), found);
}

} // namespace
} // namespace vantor::cli
