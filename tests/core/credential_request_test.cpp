/*
 * Tests how a credential request is handled, in three layers. `route_request` checks the path and
 * then the auth header. `decide_request` chooses between a fixed answer, a cached payload, a fetch
 * and reading the stored default. `handle_credential_request` runs the whole path on `fx.io`
 * against a fake plugin, covering fetches, stale entries, inline refresh after an expired access
 * token, timeouts and sharing one plugin call among concurrent requests. Each stateful test first
 * gives `fx.start` a provider state, then queues plugin results, then asks. It checks answers,
 * plugin call counts and the live state and files left behind.
 */
#include "core/credential_request.hpp"

#include "core/agent_allowlist.hpp"
#include "core/daemon_support.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "util/fs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantor::core {
namespace {

using namespace std::chrono_literals;
using plugin::ProviderError;
using test::active_provider;
using test::drive;
using test::drive_all;
using testing::fake_context;
using testing::fake_credentials;
using testing::fake_tokens;
using testing::FakePlugin;
using Op = testing::FakePlugin::Op;

// The endpoint most tests use: named "aws", served at "/credentials", opened by the bearer token
// "tok-123".
const CredentialEndpoint kBearer{"aws", "/credentials", plugin::BearerToken{"tok-123"}};

// ---------------------------------------------------------------------------------------------
// Path and authentication

struct RouteCase {
  const char* name;
  std::string target;
  std::optional<std::string> auth;
  // A status of 0 means `route_request` gave no answer and passed the request on, so the test
  // checks the extracted `context_id` instead.
  unsigned status; // 0: passed on
  std::optional<std::string> context_id;
};

// Lets gtest print a case by its name in failure messages instead of dumping the struct's bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, PathThenAuth) {
  const auto& c = GetParam();
  const Routed routed = route_request(kBearer, EndpointRequest{c.target, c.auth});
  if (c.status == 0) {
    EXPECT_FALSE(routed.answer) << routed.answer->body;
    EXPECT_EQ(routed.context_id, c.context_id);
  } else {
    ASSERT_TRUE(routed.answer);
    EXPECT_EQ(routed.answer->status, c.status);
    // Rejections are plain text, not JSON: 404 carries "Not Found", and each other status used
    // here carries "Unauthorized".
    EXPECT_EQ(routed.answer->body, c.status == 404 ? "Not Found" : "Unauthorized");
    EXPECT_FALSE(routed.answer->json);
  }
}

// The path is checked before the header: "/credentialsX" with no header is 404, not 401. Only the
// id after the endpoint path is percent-decoded, once: "111%2FA%2520b" becomes "111/A%20b", since
// %25 yields a literal percent that is not decoded again. The "Bearer " prefix is case-sensitive
// with exactly one blank, a bare token is also accepted, and any byte past the token fails the
// match.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteTest,
    ::testing::Values(
        RouteCase{"bare_path", "/credentials", "Bearer tok-123", 0, std::nullopt},
        RouteCase{"trailing_slash", "/credentials/", "Bearer tok-123", 0, std::nullopt},
        RouteCase{"account_and_role_with_query", "/credentials/123456789012/Admin?x=1",
                  "Bearer tok-123", 0, "123456789012/Admin"},
        RouteCase{"absolute_form", "http://localhost:9911/credentials/1/R", "Bearer tok-123", 0,
                  "1/R"},
        RouteCase{"bare_token", "/credentials", "tok-123", 0, std::nullopt},
        RouteCase{"letter_after_path_no_auth", "/credentialsX", std::nullopt, 404, std::nullopt},
        RouteCase{"root_no_auth", "/", std::nullopt, 404, std::nullopt},
        // Only the id is decoded, and only once.
        RouteCase{"endpoint_path_not_decoded", "/%63redentials", "Bearer tok-123", 404,
                  std::nullopt},
        RouteCase{"encoded_blank", "/credentials/111/Read%20Only", "Bearer tok-123", 0,
                  "111/Read Only"},
        RouteCase{"encoded_slash_and_percent", "/credentials/111%2FA%2520b", "Bearer tok-123", 0,
                  "111/A%20b"},
        RouteCase{"broken_escape", "/credentials/111/A%2", "Bearer tok-123", 404, std::nullopt},
        RouteCase{"no_header", "/credentials", std::nullopt, 401, std::nullopt},
        RouteCase{"one_char_differs", "/credentials", "Bearer tok-124", 401, std::nullopt},
        RouteCase{"lower_case_prefix", "/credentials", "bearer tok-123", 401, std::nullopt},
        RouteCase{"two_blanks", "/credentials", "Bearer  tok-123", 401, std::nullopt},
        RouteCase{"prefix_only", "/credentials", "Bearer ", 401, std::nullopt},
        RouteCase{"control_byte", "/credentials", "Bearer tok-123\x01", 401, std::nullopt},
        RouteCase{"non_ascii_byte", "/credentials", "Bearer tok-123\xc3\xa9", 401, std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A required header must match exactly: "google" in lower case and a missing header are both 401.
// `auth_header_name` tells the caller which header to pass in as the auth value.
TEST(RouteRequiredHeader, ExactValueOnly) {
  const CredentialEndpoint endpoint{"gcp", "/token",
                                    plugin::RequiredHeader{"Metadata-Flavor", "Google"}};
  EXPECT_EQ(auth_header_name(endpoint.auth), "Metadata-Flavor");
  EXPECT_FALSE(route_request(endpoint, {"/token", "Google"}).answer);
  EXPECT_EQ(route_request(endpoint, {"/token", "google"}).answer->status, 401u);
  EXPECT_EQ(route_request(endpoint, {"/token", std::nullopt}).answer->status, 401u);
}

// With an empty configured token, neither "Bearer " nor an empty header opens the endpoint, so an
// empty secret never matches.
TEST(RouteBearer, EmptyTokenOpensNothing) {
  const CredentialEndpoint endpoint{"aws", "/credentials", plugin::BearerToken{""}};
  EXPECT_EQ(route_request(endpoint, {"/credentials", "Bearer "}).answer->status, 401u);
  EXPECT_EQ(route_request(endpoint, {"/credentials", ""}).answer->status, 401u);
}

// ---------------------------------------------------------------------------------------------
// The decision, which the serving loop's cached path and the whole handling both make

TEST(DecideRequest, EveryRuleComesBeforeTheCache) {
  // The agent token, its allowlist (only "111/Admin") and the `AgentGate` all use the same config
  // dir, so the gate sees the allowlist written here.
  testing::TestEnv env;
  const std::string agent = load_or_create_agent_token(env.config_dir());
  save_agent_allowlist(env.config_dir(), {"111/Admin"});
  const CredentialEndpoint endpoint{"aws", "/credentials", plugin::BearerToken{"tok-123"},
                                    std::make_shared<AgentGate>(env.config_dir())};
  const plugin::Timestamp now = test::test_time();
  auto provider = active_provider({fake_context("111/Admin"), fake_context("222/Read")},
                                  fake_context("222/Read"), now);
  // Both contexts are cached with credentials valid for one hour past `now`. Each payload equals
  // its id, so a Cached case can tell which entry was served.
  for (const char* id : {"111/Admin", "222/Read"}) {
    provider.credential_cache.emplace(
        id, std::make_shared<const plugin::ContextCredentials>(fake_credentials(id, id, now + 1h)));
  }
  using Kind = Decision::Kind;
  struct Case {
    std::string target;
    std::string token;
    const ProviderState* state;
    Kind kind;
    std::string detail; // the answer's status, the cached payload or the id to fetch
  };
  // A copy of the provider with no active context: a request naming no context must then read the
  // stored default.
  const ProviderState none_active = [&] {
    auto copy = provider;
    copy.active_context.reset();
    return copy;
  }();
  // The rules come before the cache. The agent token asking for the cached "222/Read" gets 403
  // because the allowlist holds only "111/Admin". The agent's bare request gets 403 too, since the
  // active context is "222/Read". An unlisted "333/New" with the main token becomes a Fetch. A
  // null state with a bare path means ReadDefault. The "/other" path gives 404 even for the agent
  // token.
  for (const Case& c : std::vector<Case>{
           {"/credentials/222/Read", "tok-123", &provider, Kind::Cached, "222/Read"},
           {"/credentials/222/Read", agent, &provider, Kind::Answer, "403"},
           {"/credentials", agent, &provider, Kind::Answer, "403"},
           {"/credentials/111/Admin", agent, &provider, Kind::Cached, "111/Admin"},
           {"/credentials/333/New", "tok-123", &provider, Kind::Fetch, "333/New"},
           {"/credentials/333/New", agent, &provider, Kind::Answer, "403"},
           {"/credentials", "tok-123", &none_active, Kind::ReadDefault, ""},
           {"/credentials", agent, nullptr, Kind::ReadDefault, ""},
           {"/credentials/222/Read", "wrong", &provider, Kind::Answer, "401"},
           {"/other", agent, &provider, Kind::Answer, "404"},
       }) {
    SCOPED_TRACE(c.target + " " + (c.token == agent ? "agent" : c.token));
    const Decision decision =
        decide_request(endpoint, {c.target, "Bearer " + c.token}, c.state, now);
    ASSERT_EQ(decision.kind, c.kind);
    if (c.kind == Kind::Answer) {
      EXPECT_EQ(std::to_string(decision.answer->status), c.detail);
    } else if (c.kind == Kind::Cached) {
      EXPECT_EQ((*decision.cached)->payload, c.detail);
    } else if (c.kind == Kind::Fetch) {
      EXPECT_EQ(decision.context_id, c.detail);
    }
  }
  // Once the stored default is read, the same rules hold for it.
  const StoredDefault stored{"222/Read"};
  EXPECT_EQ(
      decide_request(endpoint, {"/credentials", "Bearer " + agent}, &none_active, now, &stored)
          .answer->status,
      403u);
  EXPECT_EQ(decide_request(endpoint, {"/credentials", "tok-123"}, &none_active, now, &stored).kind,
            Kind::Cached);
  const StoredDefault missing;
  EXPECT_EQ(decide_request(endpoint, {"/credentials", "tok-123"}, &none_active, now, &missing)
                .answer->body,
            "No active context. Run: tvk use <pattern>");
}

// ---------------------------------------------------------------------------------------------
// Answers with state

class EndpointTest : public ::testing::Test {
protected:
  // The limits are a default argument, so a derived fixture can build the state with other limits.
  explicit EndpointTest(DaemonLimits limits = {50ms, 30s}) : fx({}, limits) {}

  // `ask` drives one handler to completion with the main token. `ask_together` creates all the
  // handlers before driving any, so they overlap and can share calls in flight.
  EndpointResponse ask(const std::string& target) {
    return drive(fx.io, handle_credential_request(fx.state, endpoint_, {target, "Bearer tok-123"}));
  }
  std::vector<EndpointResponse> ask_together(const std::string& target, int count) {
    std::vector<boost::asio::awaitable<EndpointResponse>> tasks;
    for (int i = 0; i < count; ++i) {
      tasks.push_back(handle_credential_request(fx.state, endpoint_, {target, "Bearer tok-123"}));
    }
    return drive_all(fx.io, std::move(tasks));
  }

  const plugin::Context ctx_a = fake_context("111/Admin");
  const plugin::Context ctx_b = fake_context("222/Read");
  test::StateFixture fx;
  std::shared_ptr<const CredentialEndpoint> endpoint_ =
      std::make_shared<const CredentialEndpoint>(kBearer);
};

// A successful answer is status 200 flagged as JSON; `plain` builds a non-JSON answer with the
// given status and body.
EndpointResponse ok(const std::string& payload) { return {200, payload, true}; }
EndpointResponse plain(unsigned status, const std::string& body) { return {status, body, false}; }

// The entry expires one second after `now`, so it is fresh. It is served for both the bare path
// (the active context is a) and the explicit id, with no plugin call, although the session needs
// login.
TEST_F(EndpointTest, FreshCacheEntryIsServedWithoutPluginEvenWhenNeedsLogin) {
  auto provider = active_provider({ctx_a}, ctx_a, fx.now);
  provider.status = SessionStatus::needs_login();
  provider.credential_cache.emplace(
      ctx_a.id, std::make_shared<const plugin::ContextCredentials>(
                    fake_credentials(ctx_a.id, R"({"cached":1})", fx.now + 1s)));
  fx.start(std::move(provider));

  EXPECT_EQ(ask("/credentials"), ok(R"({"cached":1})"));
  EXPECT_EQ(ask("/credentials/111/Admin"), ok(R"({"cached":1})"));
  EXPECT_EQ(fx.plugin->calls(Op::GetCredentials), 0);
}

// An entry expiring exactly at `now` counts as stale. One fetch replaces it, and the second ask is
// served from the new entry, so the call count stays at 1.
TEST_F(EndpointTest, EntryExpiringNowIsFetchedAgainAndReplaced) {
  auto provider = active_provider({ctx_a}, ctx_a, fx.now);
  provider.credential_cache.emplace(ctx_a.id, std::make_shared<const plugin::ContextCredentials>(
                                                  fake_credentials(ctx_a.id, "old", fx.now)));
  fx.start(std::move(provider));
  fx.plugin->push_credentials(fake_credentials(ctx_a.id, "new", fx.now + 1h));

  EXPECT_EQ(ask("/credentials"), ok("new"));
  EXPECT_EQ(fx.live()->credential_cache.at(ctx_a.id)->payload, "new");
  EXPECT_EQ(ask("/credentials"), ok("new"));
  EXPECT_EQ(fx.plugin->calls(Op::GetCredentials), 1);
}

// The bare path fetches for the active context b even though b is missing from the list. An
// explicit id must be in the list: "333/Other" gets 503 without a fetch. The credentials pushed
// carry the id "x", yet both results are cached under the id that was asked for.
TEST_F(EndpointTest, ContextChoice) {
  // b is active but not in the context list (a stale cache); a is in the list only.
  fx.start(active_provider({ctx_a}, ctx_b, fx.now));
  fx.plugin->push_credentials(fake_credentials("x", "creds", fx.now + 1h));

  EXPECT_EQ(ask("/credentials"), ok("creds"));
  EXPECT_EQ(fx.plugin->credential_args().back().second, ctx_b);
  EXPECT_EQ(ask("/credentials/111/Admin"), ok("creds"));
  EXPECT_EQ(fx.plugin->credential_args().back().second, ctx_a);
  EXPECT_EQ(ask("/credentials/333/Other"), plain(503, "Context not found or not logged in"));
  // Cached under the id that was asked for.
  EXPECT_TRUE(fx.live()->credential_cache.contains(ctx_b.id));
  EXPECT_TRUE(fx.live()->credential_cache.contains(ctx_a.id));
}

// With no active context and no default file the answer is 503. Once a default for b is written,
// even "/credentials/" with a trailing slash fetches b.
TEST_F(EndpointTest, WithoutActiveContextTheDefaultFileDecides) {
  fx.start(active_provider({ctx_a, ctx_b}, std::nullopt, fx.now));
  EXPECT_EQ(ask("/credentials"), plain(503, "No active context. Run: tvk use <pattern>"));

  write_default_context(fx.env.config_dir(), ctx_b);
  fx.plugin->push_credentials(fake_credentials(ctx_b.id, "b-creds", fx.now + 1h));
  EXPECT_EQ(ask("/credentials/"), ok("b-creds"));
  EXPECT_EQ(fx.plugin->credential_args().back().second, ctx_b);
}

// What commands store while the daemon runs is served at once: a context that a listing added,
// and a new default for requests that name no context, which the serving loop's decision sends
// to be made again instead of answering from the old active context's cache.
TEST_F(EndpointTest, ContextsAndDefaultsThatCommandsStoreAreServedAtOnce) {
  const std::filesystem::path dir = fx.env.config_dir();
  const plugin::Context ctx_new = fake_context("333/New");
  write_context_cache(dir, "aws", {ctx_a});
  write_default_context(dir, ctx_a);
  auto provider = active_provider({ctx_a}, ctx_a, fx.now);
  provider.credential_cache.emplace(ctx_a.id, std::make_shared<const plugin::ContextCredentials>(
                                                  fake_credentials(ctx_a.id, "a", fx.now + 1h)));
  fx.start(std::move(provider));
  // A copy of the endpoint given the state's stored contexts for "aws", so what commands write to
  // the context cache and default files is seen by the next request.
  CredentialEndpoint watched = kBearer;
  watched.stored_contexts = fx.state->stored_contexts("aws");
  endpoint_ = std::make_shared<const CredentialEndpoint>(watched);

  EXPECT_EQ(ask("/credentials/333/New"), plain(503, "Context not found or not logged in"));
  write_context_cache(dir, "aws", {ctx_a, ctx_new});
  fx.plugin->push_credentials(fake_credentials(ctx_new.id, "new", fx.now + 1h));
  EXPECT_EQ(ask("/credentials/333/New"), ok("new"));

  const EndpointRequest bare{"/credentials", "Bearer tok-123"};
  write_default_context(dir, ctx_new);
  // After the default changes, the decision is ReadDefault, even though a's cached credentials are
  // still fresh.
  EXPECT_EQ(decide_request(watched, bare, fx.live().get(), fx.now).kind,
            Decision::Kind::ReadDefault);
  EXPECT_EQ(ask("/credentials"), ok("new"));
  EXPECT_EQ(fx.live()->active_context, ctx_new);

  // A cache that does not parse (a writer half done) keeps the list; a default that is gone is.
  util::write_file_atomic(context_cache_path(dir, "aws"), "[{", util::FileMode::Private);
  std::filesystem::remove(default_context_path(dir, "aws"));
  EXPECT_EQ(ask("/credentials"), plain(503, "No active context. Run: tvk use <pattern>"));
  EXPECT_EQ(ask("/credentials/333/New"), ok("new"));
  EXPECT_EQ(*fx.live()->contexts, (std::vector<plugin::Context>{ctx_a, ctx_new}));
  EXPECT_EQ(fx.plugin->calls(Op::GetCredentials), 1);
}

// Without tokens the provider counts as not logged in: 503 and no plugin call.
TEST_F(EndpointTest, NoTokensIsNotLoggedIn) {
  auto provider = active_provider({ctx_a}, ctx_a, fx.now);
  provider.tokens.reset();
  fx.start(std::move(provider));
  EXPECT_EQ(ask("/credentials"), plain(503, "Context not found or not logged in"));
  EXPECT_EQ(fx.plugin->calls(Op::GetCredentials), 0);
}

// A nullopt step queues no result for that call; a delay of 0 answers at once.
struct FailureCase {
  const char* name;
  // Results of get_credentials, refresh_tokens, get_credentials (retry); delay in ms.
  std::optional<plugin::Result<plugin::ContextCredentials>> fetch;
  int fetch_delay;
  std::optional<plugin::Result<plugin::AuthTokens>> refresh;
  int refresh_delay;
  std::optional<plugin::Result<plugin::ContextCredentials>> retry;
  int retry_delay;
  EndpointResponse expected;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class EndpointFailureTest : public EndpointTest,
                            public ::testing::WithParamInterface<FailureCase> {};

const plugin::Timestamp kNow = test::test_time();
const plugin::AuthTokens kNewTokens = fake_tokens("new-access", kNow + 2h, kNow + 48h);

// Both credential results are pushed with `push_credentials` before the refresh result; fetch is
// pushed ahead of retry, matching the order the case lists them in.
TEST_P(EndpointFailureTest, Answer) {
  const auto& c = GetParam();
  fx.start(active_provider({ctx_a}, ctx_a, fx.now));
  if (c.fetch) {
    fx.plugin->push_credentials(*c.fetch, std::chrono::milliseconds(c.fetch_delay));
  }
  if (c.retry) {
    fx.plugin->push_credentials(*c.retry, std::chrono::milliseconds(c.retry_delay));
  }
  if (c.refresh) {
    fx.plugin->push_refresh(*c.refresh, std::chrono::milliseconds(c.refresh_delay));
  }
  // Captures log lines for the rest of the test, so the refresh message can be counted.
  test::LogLines log;
  EXPECT_EQ(ask("/credentials"), c.expected);
  // A request that reached the refresh says so once; the status never moves here.
  EXPECT_EQ(
      log.matching("Session expired on credential request for aws — refreshing inline").size(),
      c.refresh ? 1u : 0u);
  EXPECT_EQ(fx.live()->status, SessionStatus::active());
  EXPECT_FALSE(needs_login_flagged(fx.env.config_dir(), "aws"));
  // Calls that ran into the limit were cancelled, not left running.
  EXPECT_EQ(fx.plugin->cancelled(Op::GetCredentials) + fx.plugin->cancelled(Op::Refresh),
            (c.fetch_delay > 0) + (c.refresh_delay > 0) + (c.retry_delay > 0));
}

const auto kExpired = ProviderError::access_token_expired();

// A network error on fetch gives 503 with the error's text. A slow fetch or retry gives 504, while
// a slow refresh gives the same 503 as a refused one. An expired access token on the first fetch
// leads to a refresh, then a retry whose result decides the answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointFailureTest,
    ::testing::Values(
        FailureCase{"fetch_error", ProviderError::network("connection reset"), 0, std::nullopt, 0,
                    std::nullopt, 0,
                    plain(503, "Failed to fetch credentials: network error: connection reset")},
        FailureCase{"fetch_times_out", fake_credentials("111/Admin", "late", kNow + 1h), 5000,
                    std::nullopt, 0, std::nullopt, 0,
                    plain(504, "Credential fetch timed out (15s)")},
        FailureCase{"refresh_refused", kExpired, 0, ProviderError::refresh_token_expired(), 0,
                    std::nullopt, 0,
                    plain(503, "Session expired and refresh failed. Run: tvk login")},
        FailureCase{"refresh_times_out", kExpired, 0, kNewTokens, 5000, std::nullopt, 0,
                    plain(503, "Session expired and refresh failed. Run: tvk login")},
        FailureCase{"retry_times_out", kExpired, 0, kNewTokens, 0,
                    fake_credentials("111/Admin", "late", kNow + 1h), 5000,
                    plain(504, "Credential retry timed out")},
        FailureCase{"retry_fails", kExpired, 0, kNewTokens, 0, kExpired, 0,
                    plain(503, "Retry after refresh failed: access token expired")},
        FailureCase{"retry_succeeds", kExpired, 0, kNewTokens, 0,
                    fake_credentials("111/Admin", "fresh", kNow + 1h), 0, ok("fresh")}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The needs-login flag is set beforehand. The inline refresh clears it, stores the new tokens in
// the vault and the live state, and the retry (the second credential call) uses the new tokens.
TEST_F(EndpointTest, InlineRefreshStoresAndKeepsTheNewTokens) {
  fx.start(active_provider({ctx_a}, ctx_a, fx.now));
  mark_needs_login(fx.env.config_dir(), "aws");
  fx.plugin->push_credentials(ProviderError::access_token_expired());
  fx.plugin->push_credentials(fake_credentials(ctx_a.id, "fresh", fx.now + 1h));
  fx.plugin->push_refresh(kNewTokens);

  EXPECT_EQ(ask("/credentials"), ok("fresh"));
  EXPECT_EQ(Vault(fx.env.config_dir()).load_tokens("aws"), kNewTokens);
  EXPECT_FALSE(needs_login_flagged(fx.env.config_dir(), "aws"));
  EXPECT_EQ(fx.live()->tokens, kNewTokens);
  const auto args = fx.plugin->credential_args();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[1].first, kNewTokens);
  EXPECT_EQ(fx.live()->credential_cache.at(ctx_a.id)->payload, "fresh");
}

// ---------------------------------------------------------------------------------------------
// One call for concurrent requests

TEST_F(EndpointTest, ConcurrentColdRequestsMakeOneFetch) {
  // One fetch takes 20 ms. Five concurrent cold requests all get its payload from a single call,
  // and no call is left in flight afterwards.
  fx.start(active_provider({ctx_a}, ctx_a, fx.now));
  fx.plugin->push_credentials(fake_credentials(ctx_a.id, "shared", fx.now + 1h), 20ms);

  const auto answers = ask_together("/credentials", 5);
  for (const auto& answer : answers) {
    EXPECT_EQ(answer, ok("shared"));
  }
  EXPECT_EQ(fx.plugin->calls(Op::GetCredentials), 1);
  EXPECT_EQ(fx.state->calls_in_flight(), 0u);
}

// Four concurrent requests see one expired fetch after 10 ms. The refresh runs once, then one
// retry serves them all: 1 refresh and 2 credential calls.
TEST_F(EndpointTest, ConcurrentExpiredRequestsSpendTheRefreshTokenOnce) {
  fx.start(active_provider({ctx_a}, ctx_a, fx.now));
  fx.plugin->push_credentials(ProviderError::access_token_expired(), 10ms);
  fx.plugin->push_credentials(fake_credentials(ctx_a.id, "fresh", fx.now + 1h));
  fx.plugin->push_refresh(kNewTokens, 20ms);

  for (const auto& answer : ask_together("/credentials/111/Admin", 4)) {
    EXPECT_EQ(answer, ok("fresh"));
  }
  EXPECT_EQ(fx.plugin->calls(Op::Refresh), 1);
  EXPECT_EQ(fx.plugin->calls(Op::GetCredentials), 2);
}

// The tokens are replaced before the refresh is asked for with the stale ones. Because the live
// tokens differ from the stale ones, the current tokens come back marked `already_refreshed`, with
// no plugin call.
TEST_F(EndpointTest, ARefreshOfTokensAlreadyReplacedCallsNothing) {
  fx.start(active_provider({ctx_a}, ctx_a, fx.now));
  const auto stale = *fx.live()->tokens;
  fx.state->replace_tokens("aws", kNewTokens);

  const RefreshOutcome outcome = drive(fx.io, fx.state->refresh_session(fx.plugin, "aws", stale));
  ASSERT_TRUE(outcome.result && outcome.result->ok());
  EXPECT_EQ(outcome.result->value(), kNewTokens);
  EXPECT_TRUE(outcome.already_refreshed);
  EXPECT_EQ(fx.plugin->calls(Op::Refresh), 0);
}

// A file in place of the vault directory makes storing the tokens fail. The refresh still succeeds
// with `store_error` set, and the new tokens and active status stay in memory.
TEST_F(EndpointTest, ARefreshWhoseStoreFailsKeepsTheTokensInMemory) {
  fx.start(active_provider({ctx_a}, ctx_a, fx.now));
  // A file where the vault directory belongs makes every write fail, root or not.
  std::filesystem::remove_all(Vault(fx.env.config_dir()).dir());
  fx.env.write_file(Vault(fx.env.config_dir()).dir(), "not a directory");
  fx.plugin->push_refresh(kNewTokens);

  const RefreshOutcome outcome =
      drive(fx.io, fx.state->refresh_session(fx.plugin, "aws", *fx.live()->tokens));
  ASSERT_TRUE(outcome.result && outcome.result->ok());
  EXPECT_TRUE(outcome.store_error);
  EXPECT_EQ(fx.live()->tokens, kNewTokens);
  EXPECT_EQ(fx.live()->status, SessionStatus::active());
}

} // namespace
} // namespace vantor::core
