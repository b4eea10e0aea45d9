/*
 * Tests the daemon's refresh loop at three levels: one provider's turn in a refresh pass, the
 * re-authentication a pass may start for a provider that needs login, and the tick schedule of the
 * loop. LoopFixture builds a DaemonState around one FakePlugin whose queued steps (a result and a
 * delay) answer get_credentials, refresh_tokens and out-of-band re-authentication. It records
 * notices instead of sending them and gives the ReauthTracker a settable monotonic clock. Each
 * test queues steps, calls start with a ProviderState, runs a pass, then reads the live state, the
 * vault, the needs-login mark and the log. Plug-in calls are limited to 500 ms, and the delayed
 * steps exceed that to cause time-outs.
 */
#include "core/refresh_loop.hpp"

#include "core/daemon_support.hpp"
#include "core/notify.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vantor::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin::AuthTokens;
using plugin::ContextCredentials;
using plugin::ProviderError;
using test::test_time;
using testing::fake_context;
using testing::fake_credentials;
using testing::fake_tokens;
using testing::FakePlugin;
using testing::FakePluginOptions;
using testing::FakeStep;

// Turns a void task into awaitable<int> so test::drive and test::drive_all can run it alongside
// tasks that return numbers.
asio::awaitable<int> as_int(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return 0;
}

// A daemon state for one fake plug-in, with the re-authentication parts and the loop's
// notifications recorded instead of sent, and a settable monotonic clock for the tracker.
struct LoopFixture {
  testing::TestEnv env;
  asio::io_context io;
  std::shared_ptr<FakePlugin> plugin;
  plugin::Timestamp now = test_time();
  MonotonicTime mono{std::chrono::hours(1000)};
  // The tracker reads mono through this capture, so tests move its clock by assigning mono; mono
  // is declared first so it exists when the tracker is built.
  ReauthTracker tracker{[this] { return mono; }};
  std::vector<std::pair<std::string, std::string>> reauth_notices;
  std::vector<std::string> expired_notices;
  // Null until start is called.
  std::shared_ptr<DaemonState> state;
  std::shared_ptr<const RefreshLoopWorld> hooks;

  explicit LoopFixture(FakePluginOptions options = {})
      : plugin(std::make_shared<FakePlugin>(std::move(options))) {
    fs::create_directories(env.config_dir());
    RefreshLoopWorld h;
    // Each call appends the provider's display name, so tests can count the "session expired"
    // notices.
    h.session_expired = [this](const std::string& name) { expired_notices.push_back(name); };
    hooks = with_defaults(std::move(h));
  }
  // Dropping the state first, then running the io_context for up to 2 s, lets tasks that still
  // hold the state finish before env and io are destroyed.
  ~LoopFixture() {
    state.reset();
    io.restart();
    io.run_for(2s);
  }
  LoopFixture(const LoopFixture&) = delete;
  LoopFixture& operator=(const LoopFixture&) = delete;

  void start(ProviderState provider, Config config = {}) {
    plugin::PluginRegistry registry;
    // The registry holds only this plug-in, and the state map is keyed by its id.
    registry.register_provider(plugin);
    std::map<std::string, ProviderState> states;
    states.emplace(std::string(plugin->id()), std::move(provider));
    ReauthWorld reauth;
    reauth.notify = [this](std::string summary, std::string body) {
      reauth_notices.emplace_back(std::move(summary), std::move(body));
    };
    // The daemon's re-authentication uses the fixture's tracker, so tests can read its status and
    // move its clock.
    reauth.tracker = &tracker;
    DaemonLimits limits;
    // Each plug-in call is limited to 500 ms; steps delayed 5000 ms or 60 s therefore time out.
    // The daemon's wall clock below is the fixture's now.
    limits.plugin_call = 500ms;
    state = DaemonState::create(io.get_executor(),
                                DaemonStateInit{std::move(config), std::move(registry),
                                                std::move(states), env.config_dir(), limits,
                                                [this] { return now; }},
                                std::move(reauth));
  }

  // One pass, then whatever it spawned (a re-authentication) until it is done.
  void pass() {
    // drive runs the pass itself; the run_for after it gives a re-authentication the pass spawned
    // up to 2 s to finish.
    test::drive(io, as_int(run_refresh_pass(state, hooks)));
    io.restart();
    io.run_for(2s);
  }

  ProviderStateSnapshot live() const { return state->provider_state("aws"); }
  // Whether the needs-login mark for aws exists in the configuration directory.
  bool marked() const { return needs_login_flagged(env.config_dir(), "aws"); }
};

// Active tokens with the access token "old-access" whose session ends at session_end, a later
// expiry a day after now, and an empty credential cache.
ProviderState active_with(std::optional<plugin::Context> context, plugin::Timestamp session_end,
                          plugin::Timestamp now) {
  ProviderState provider;
  provider.active_context = std::move(context);
  provider.tokens = fake_tokens("old-access", session_end, now + 24h);
  provider.status = SessionStatus::active();
  return provider;
}

std::string access_token(const std::optional<AuthTokens>& tokens) {
  return tokens ? tokens->secrets.at("access_token") : "<none>";
}

// ---------------------------------------------------------------------------------------------
// One provider's turn: what each outcome of the two phases leaves behind

enum class Cache { None, Fresh, Stale };

// One scripted turn and what it should leave; fetches answer successive get_credentials calls in
// order, refresh answers one refresh_tokens call.
struct PhaseCase {
  const char* name = "";
  bool has_context = false;
  Cache cache = Cache::None; // fresh: expires in 10 min, stale: in 4 min (buffer 5 min)
  std::chrono::minutes session_in{};
  std::vector<FakeStep<ContextCredentials>> fetches{};
  std::optional<FakeStep<AuthTokens>> refresh{};
  bool store_fails = false;
  // Expected.
  std::vector<std::string> fetched_with{}; // access token of each get_credentials call
  bool refreshed = false;                  // refresh_tokens was called
  bool needs_login = false;                // status, mark and one notice
  std::string live_access = "old-access";
  std::string cached_payload{}; // the live cache entry of "ctx"; empty: none or unchanged "old"
  bool context_kept = true;
  std::string log_line{}; // one line that holds this text; empty: none checked
};

TEST(RefreshTurn, PhaseOutcomes) {
  const auto t = test_time();
  // A successful fetch of "ctx" with the given payload, valid for one hour.
  const auto creds = [&](std::string payload) {
    return FakeStep<ContextCredentials>{fake_credentials("ctx", std::move(payload), t + 1h)};
  };
  const auto fetch_error = [](ProviderError error) {
    return FakeStep<ContextCredentials>{std::move(error)};
  };
  // Delayed 5000 ms, far past the 500 ms call limit, so this fetch times out.
  const FakeStep<ContextCredentials> slow_fetch{fake_credentials("ctx", "late", t + 1h), 5000ms};
  const FakeStep<AuthTokens> new_tokens{fake_tokens("new-access", t + 1h, t + 48h)};
  const auto refresh_error = [](ProviderError error) {
    return std::optional<FakeStep<AuthTokens>>(FakeStep<AuthTokens>{std::move(error)});
  };
  const FakeStep<AuthTokens> slow_refresh{fake_tokens("late", t + 1h, t + 48h), 5000ms};
  const auto due = 2min;    // session ends within the buffer
  const auto later = 60min; // session ends well after it

  // Worked cases: with a 5-minute buffer, a cache ending in 10 min needs nothing, one ending in 4
  // min is fetched again. An access-token-expired fetch with the session 60 min away leads to no
  // refresh; with it 2 min away the session is refreshed and the context fetched again with
  // "new-access". A refresh-token-expired fetch ends the session and leaves the queued refresh
  // uncalled. A timed-out fetch still lets the session phase run.
  const std::vector<PhaseCase> cases{
      {.name = "nothing_due", .has_context = true, .cache = Cache::Fresh, .session_in = later},
      {.name = "empty_cache_fetched",
       .has_context = true,
       .cache = Cache::None,
       .session_in = later,
       .fetches = {creds("fresh")},
       .fetched_with = {"old-access"},
       .cached_payload = "fresh",
       .log_line = "Refreshed credentials for aws:ctx"},
      {.name = "stale_cache_fetched",
       .has_context = true,
       .cache = Cache::Stale,
       .session_in = later,
       .fetches = {creds("fresh")},
       .fetched_with = {"old-access"},
       .cached_payload = "fresh"},
      {.name = "no_context_session_renewed",
       .has_context = false,
       .cache = Cache::None,
       .session_in = due,
       .refresh = new_tokens,
       .refreshed = true,
       .live_access = "new-access",
       .context_kept = false,
       .log_line = "Session refreshed for aws"},
      {.name = "access_expired_session_not_due",
       .has_context = true,
       .cache = Cache::None,
       .session_in = later,
       .fetches = {fetch_error(ProviderError::access_token_expired())},
       .fetched_with = {"old-access"}},
      {.name = "access_expired_then_refresh_and_follow_up",
       .has_context = true,
       .cache = Cache::None,
       .session_in = due,
       .fetches = {fetch_error(ProviderError::access_token_expired()), creds("after")},
       .refresh = new_tokens,
       .fetched_with = {"old-access", "new-access"},
       .refreshed = true,
       .live_access = "new-access",
       .cached_payload = "after",
       .log_line = "Refreshed credentials for aws:ctx after session refresh"},
      {.name = "fetched_then_fetched_again_with_new_tokens",
       .has_context = true,
       .cache = Cache::Stale,
       .session_in = due,
       .fetches = {creds("first"), creds("second")},
       .refresh = new_tokens,
       .fetched_with = {"old-access", "new-access"},
       .refreshed = true,
       .live_access = "new-access",
       .cached_payload = "second"},
      {.name = "fetch_refused_ends_session",
       .has_context = true,
       .cache = Cache::None,
       .session_in = due,
       .fetches = {fetch_error(ProviderError::refresh_token_expired())},
       .refresh = new_tokens,
       .fetched_with = {"old-access"},
       .needs_login = true},
      {.name = "fetch_context_not_found",
       .has_context = true,
       .cache = Cache::None,
       .session_in = due,
       .fetches = {fetch_error(ProviderError::context_not_found("ctx is gone"))},
       .fetched_with = {"old-access"},
       .context_kept = false,
       .log_line = "Context no longer valid for aws: ctx is gone"},
      {.name = "fetch_network_error",
       .has_context = true,
       .cache = Cache::None,
       .session_in = due,
       .fetches = {fetch_error(ProviderError::network("timed out"))},
       .fetched_with = {"old-access"},
       .log_line = "Network error refreshing aws: timed out"},
      {.name = "fetch_other_error",
       .has_context = true,
       .cache = Cache::None,
       .session_in = due,
       .fetches = {fetch_error(ProviderError::login_failed("denied"))},
       .fetched_with = {"old-access"},
       .log_line = "Error refreshing credentials for aws: login failed: denied"},
      {.name = "fetch_timeout_goes_on_to_session",
       .has_context = true,
       .cache = Cache::None,
       .session_in = due,
       .fetches = {slow_fetch, creds("after")},
       .refresh = new_tokens,
       .fetched_with = {"old-access", "new-access"},
       .refreshed = true,
       .live_access = "new-access",
       .cached_payload = "after",
       .log_line = "Credential fetch timed out for aws"},
      {.name = "refresh_refused",
       .has_context = false,
       .cache = Cache::None,
       .session_in = due,
       .refresh = refresh_error(ProviderError::refresh_token_expired()),
       .refreshed = true,
       .needs_login = true,
       .context_kept = false,
       .log_line = "Refresh token expired for aws"},
      {.name = "refresh_network_error",
       .has_context = false,
       .cache = Cache::None,
       .session_in = due,
       .refresh = refresh_error(ProviderError::network("unreachable")),
       .refreshed = true,
       .context_kept = false,
       .log_line = "Network error during session refresh for aws: unreachable"},
      {.name = "refresh_other_error",
       .has_context = false,
       .cache = Cache::None,
       .session_in = due,
       .refresh = refresh_error(ProviderError::other("boom")),
       .refreshed = true,
       .context_kept = false,
       .log_line = "Error refreshing session for aws: boom"},
      {.name = "refresh_timeout",
       .has_context = false,
       .cache = Cache::None,
       .session_in = due,
       .refresh = slow_refresh,
       .refreshed = true,
       .context_kept = false,
       .log_line = "Session refresh timed out for aws"},
      {.name = "refresh_not_stored",
       .has_context = true,
       .cache = Cache::None,
       .session_in = due,
       .fetches = {fetch_error(ProviderError::access_token_expired())},
       .refresh = new_tokens,
       .store_fails = true,
       .fetched_with = {"old-access"},
       .refreshed = true,
       // Held in memory: a rotated refresh token leaves no other usable session.
       .live_access = "new-access",
       .log_line = "Refresh failed for aws: "},
      {.name = "follow_up_refused_is_only_logged",
       .has_context = true,
       .cache = Cache::None,
       .session_in = due,
       .fetches = {fetch_error(ProviderError::access_token_expired()),
                   fetch_error(ProviderError::refresh_token_expired())},
       .refresh = new_tokens,
       .fetched_with = {"old-access", "new-access"},
       .refreshed = true,
       .live_access = "new-access",
       .log_line = "Refresh token expired immediately after refresh for aws"},
      {.name = "follow_up_still_expired",
       .has_context = true,
       .cache = Cache::None,
       .session_in = due,
       .fetches = {fetch_error(ProviderError::access_token_expired()),
                   fetch_error(ProviderError::access_token_expired())},
       .refresh = new_tokens,
       .fetched_with = {"old-access", "new-access"},
       .refreshed = true,
       .live_access = "new-access",
       .log_line = "Credentials still expired after session refresh for aws"},
      {.name = "follow_up_context_not_found",
       .has_context = true,
       .cache = Cache::None,
       .session_in = due,
       .fetches = {fetch_error(ProviderError::access_token_expired()),
                   fetch_error(ProviderError::context_not_found("gone"))},
       .refresh = new_tokens,
       .fetched_with = {"old-access", "new-access"},
       .refreshed = true,
       .live_access = "new-access",
       .context_kept = false,
       .log_line = "Context no longer valid after session refresh for aws: gone"},
  };

  // Each case gets a new fixture and log capture, so calls, notices and log lines belong to that
  // case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    test::LogLines log;
    // The session ends at now plus session_in: due (2 min) is inside the default 5-minute buffer,
    // later (60 min) is not.
    ProviderState provider =
        active_with(c.has_context ? std::optional(fake_context("ctx")) : std::nullopt,
                    f.now + c.session_in, f.now);
    // A fresh entry ends in 10 min and a stale one in 4 min, on either side of that buffer.
    if (c.cache != Cache::None) {
      provider.credential_cache["ctx"] = std::make_shared<const ContextCredentials>(
          fake_credentials("ctx", "old", f.now + (c.cache == Cache::Fresh ? 10min : 4min)));
    }
    // Steps are queued before start and consumed in call order.
    for (const auto& step : c.fetches) {
      f.plugin->push_credentials(step.result, step.delay);
    }
    if (c.refresh) {
      f.plugin->push_refresh(c.refresh->result, c.refresh->delay);
    }
    if (c.store_fails) {
      // A directory where the vault file goes cannot be replaced by a file.
      f.env.write_file(Vault(f.env.config_dir()).token_file_path("aws") / "blocker", "x");
    }
    // The plug-in is fully scripted before the daemon state exists.
    f.start(std::move(provider));

    f.pass();

    std::vector<std::string> fetched_with;
    // One entry per get_credentials call, in call order; its access token shows whether the call
    // used the old or the refreshed tokens.
    for (const auto& [tokens, context] : f.plugin->credential_args()) {
      fetched_with.push_back(tokens.secrets.at("access_token"));
      EXPECT_EQ(context.id, "ctx");
    }
    EXPECT_EQ(fetched_with, c.fetched_with);
    EXPECT_EQ(f.plugin->calls(FakePlugin::Op::Refresh) > 0, c.refreshed);
    const auto live = f.live();
    // Needs-login shows up three ways at once: the status, the mark file, and exactly one expired
    // notice naming Fake Cloud.
    EXPECT_EQ(live->status, c.needs_login ? SessionStatus::needs_login() : SessionStatus::active());
    EXPECT_EQ(f.marked(), c.needs_login);
    EXPECT_EQ(f.expired_notices,
              c.needs_login ? std::vector<std::string>{"Fake Cloud"} : std::vector<std::string>{});
    EXPECT_EQ(access_token(live->tokens), c.live_access);
    // An empty expected payload allows either no entry or the untouched "old" one, but no new
    // payload.
    auto entry = live->credential_cache.find("ctx");
    if (!c.cached_payload.empty()) {
      ASSERT_NE(entry, live->credential_cache.end());
      EXPECT_EQ(entry->second->payload, c.cached_payload);
    } else if (entry != live->credential_cache.end()) {
      EXPECT_EQ(entry->second->payload, "old");
    }
    EXPECT_EQ(live->active_context.has_value(), c.context_kept);
    if (!c.log_line.empty()) {
      // Exactly one log line must contain the text; other lines are not checked.
      EXPECT_EQ(log.matching(c.log_line).size(), 1u);
    }
    // A renewed session that was stored is in the vault.
    if (c.refreshed && c.live_access == "new-access" && !c.store_fails) {
      EXPECT_EQ(access_token(Vault(f.env.config_dir()).load_tokens("aws")), "new-access");
    }
    // Nothing the turn started is left running.
    EXPECT_EQ(f.state->calls_in_flight(), 0u);
  }
}

// A session renewed while it could not be stored is stored at the next pass, once it can be;
// never over a newer one, and never where the user has signed out.
TEST(RefreshTurn, EachPassStoresAHeldSessionNewerThanTheVaults) {
  // The vault's session before the pass, against a held session that ends in 60 min.
  struct Case {
    const char* name;
    std::optional<std::string> stored; // access token of the vault's session, its expiry below
    std::chrono::minutes stored_ends;
    std::string after; // the vault's access token after the pass
  };
  // Worked: a stored session ending in 10 min is older than the held one, so the held one is
  // written and logged once. One ending in 120 min is newer and stays. The same tokens need no
  // write. With nothing stored the user has signed out, and nothing is written.
  const std::vector<Case> cases{
      {"older stored", "stored-access", 10min, "old-access"},
      {"newer stored", "stored-access", 120min, "stored-access"},
      {"same stored", "old-access", 60min, "old-access"},
      {"signed out", std::nullopt, 0min, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    test::LogLines log;
    const Vault vault(f.env.config_dir());
    ProviderState provider = active_with(std::nullopt, f.now + 60min, f.now);
    if (c.stored) {
      // For "same stored" the vault gets the held tokens themselves, so they match the live ones
      // exactly.
      vault.store_tokens("aws", *c.stored == "old-access"
                                    ? *provider.tokens
                                    : fake_tokens(*c.stored, f.now + c.stored_ends, f.now + 24h));
    }
    f.start(std::move(provider));
    f.pass();
    EXPECT_EQ(access_token(vault.load_tokens("aws")), c.after);
    EXPECT_EQ(log.matching("Stored the renewed session of aws").size(),
              std::string(c.name) == "older stored" ? 1u : 0u);
    // The held session ends in 60 min, outside the buffer, so no refresh takes part; only storing
    // is under test.
    EXPECT_EQ(f.plugin->calls(FakePlugin::Op::Refresh), 0);
  }
}

TEST(RefreshTurn, TheBufferComesFromThePlugin) {
  // With a 15-minute buffer, credentials 10 minutes from expiry are due.
  FakePluginOptions options;
  // Worked: with a 15-minute buffer, cached credentials ending in 10 min are due, whereas the
  // default 5 minutes would keep them.
  options.timings.refresh_buffer = 15min;
  LoopFixture f(options);
  ProviderState provider = active_with(fake_context("ctx"), f.now + 60min, f.now);
  provider.credential_cache["ctx"] =
      std::make_shared<const ContextCredentials>(fake_credentials("ctx", "old", f.now + 10min));
  f.plugin->push_credentials(fake_credentials("ctx", "fresh", f.now + 1h));
  f.start(std::move(provider));
  f.pass();
  EXPECT_EQ(f.live()->credential_cache.at("ctx")->payload, "fresh");
}

TEST(RefreshTurn, RefusalOfTokensThatWereReplacedMeanwhileKeepsTheNewSession) {
  LoopFixture f;
  f.start(active_with(std::nullopt, f.now + 1min, f.now));
  // The refresh answers after 30 ms that the refresh token expired.
  f.plugin->push_refresh(ProviderError::refresh_token_expired(), 30ms);
  // While the refresh is under way, a re-authentication installs a new session.
  auto replace = [](LoopFixture* fixture) -> asio::awaitable<int> {
    // Fires after 5 ms, well before the 30 ms refresh answers, so the tokens are replaced while
    // the refresh is in flight.
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    co_await timer.async_wait(asio::use_awaitable);
    fixture->state->replace_tokens("aws",
                                   fake_tokens("reauth", fixture->now + 1h, fixture->now + 48h));
    co_return 0;
  };
  std::vector<asio::awaitable<int>> tasks;
  tasks.push_back(as_int(run_refresh_pass(f.state, f.hooks)));
  tasks.push_back(replace(&f));
  // Both tasks run on the io_context together until each has finished.
  test::drive_all(f.io, std::move(tasks));

  // The refusal was about tokens that are no longer live, so the new session stays active,
  // unmarked and without an expired notice.
  EXPECT_EQ(f.live()->status, SessionStatus::active());
  EXPECT_EQ(access_token(f.live()->tokens), "reauth");
  EXPECT_FALSE(f.marked());
  EXPECT_TRUE(f.expired_notices.empty());
}

TEST(RefreshTurn, SharesTheSessionRefreshWithOtherCallers) {
  LoopFixture f;
  f.start(active_with(std::nullopt, f.now + 1min, f.now));
  f.plugin->push_refresh(fake_tokens("new-access", f.now + 1h, f.now + 48h), 30ms);
  // Copied before the pass, so the endpoint's request carries the same tokens the pass will want
  // to refresh.
  const AuthTokens stale = *f.live()->tokens;
  auto endpoint_refresh = [](LoopFixture* fixture, AuthTokens tokens) -> asio::awaitable<int> {
    auto refresh = fixture->state->refresh_session(fixture->plugin, "aws", std::move(tokens));
    RefreshOutcome outcome = co_await std::move(refresh);
    // 1 only when this caller got a result and it is ok.
    co_return outcome.result&& outcome.result->ok() ? 1 : 0;
  };
  std::vector<asio::awaitable<int>> tasks;
  tasks.push_back(endpoint_refresh(&f, stale));
  tasks.push_back(as_int(run_refresh_pass(f.state, f.hooks)));
  const auto results = test::drive_all(f.io, std::move(tasks));

  // The endpoint caller got the renewed session, yet the plug-in was asked once: the pass and the
  // caller shared one refresh.
  EXPECT_EQ(results.front(), 1);
  EXPECT_EQ(f.plugin->calls(FakePlugin::Op::Refresh), 1);
  EXPECT_EQ(access_token(f.live()->tokens), "new-access");
}

TEST(RefreshTurn, BrokenAndTokenlessProvidersAreSkipped) {
  struct Case {
    const char* name;
    SessionStatus status;
    bool tokens;
  };
  for (const auto& c :
       std::vector<Case>{{"broken", SessionStatus::broken("bad"), true},
                         {"active_without_tokens", SessionStatus::active(), false}}) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    // The session ended a minute ago, so a provider that was not skipped would be due for every
    // phase.
    ProviderState provider = active_with(fake_context("ctx"), f.now - 1min, f.now);
    provider.status = c.status;
    if (!c.tokens) {
      provider.tokens.reset();
    }
    f.start(std::move(provider));
    f.pass();
    EXPECT_EQ(f.plugin->calls(FakePlugin::Op::GetCredentials), 0);
    EXPECT_EQ(f.plugin->calls(FakePlugin::Op::Refresh), 0);
    EXPECT_EQ(f.plugin->calls(FakePlugin::Op::Reauth), 0);
    // The skipped provider's status is left exactly as it was.
    EXPECT_EQ(f.live()->status, c.status);
  }
}

// ---------------------------------------------------------------------------------------------
// Re-authentication of providers that need login

// A session the provider refused to renew: its tokens stay, its status says login.
ProviderState needing_login() {
  ProviderState provider;
  provider.active_context = fake_context("ctx");
  // Both expiries of the tokens are already past.
  provider.tokens = fake_tokens("refused", test_time() - 1h, test_time() - 1s);
  return provider;
}

TEST(RefreshReauth, SuccessRestoresTheSession) {
  LoopFixture f;
  f.plugin->push_reauth(fake_tokens("reauth", f.now + 1h, f.now + 48h));
  // The mark is set before the pass, so its absence afterward shows that success clears it.
  mark_needs_login(f.env.config_dir(), "aws");
  f.start(needing_login());
  f.pass();

  EXPECT_EQ(f.plugin->calls(FakePlugin::Op::Reauth), 1);
  // A provider needing login is re-authenticated, not fetched for.
  EXPECT_EQ(f.plugin->calls(FakePlugin::Op::GetCredentials), 0);
  EXPECT_EQ(f.live()->status, SessionStatus::active());
  EXPECT_EQ(access_token(f.live()->tokens), "reauth");
  EXPECT_EQ(access_token(Vault(f.env.config_dir()).load_tokens("aws")), "reauth");
  EXPECT_FALSE(f.marked());
  // Both notices name the plug-in's display name, Fake Cloud, and come from the ReauthWorld hook,
  // not the loop's session_expired hook.
  EXPECT_EQ(f.reauth_notices,
            (std::vector<std::pair<std::string, std::string>>{
                {"vorn-vantor: Re-authenticating",
                 "Fake Cloud session lapsed — opening a browser to re-authenticate."},
                {"vorn-vantor: Session Restored", "Fake Cloud re-authenticated. Resuming."}}));
  EXPECT_FALSE(f.tracker.in_progress("aws"));
}

TEST(RefreshReauth, FailedAttemptsAreSpacedByTheTracker) {
  LoopFixture f;
  f.plugin->push_reauth(ProviderError::login_failed("denied"));
  f.start(needing_login());

  struct Step {
    std::chrono::seconds after_first_end;
    int attempts; // reauth calls so far
  };
  f.pass();
  ASSERT_EQ(f.plugin->calls(FakePlugin::Op::Reauth), 1);
  // The failed attempt ended at this monotonic time, since nothing moves mono during a pass.
  const MonotonicTime first_end = f.mono;
  // Worked: 0 s and 299 s after the first end nothing starts; at 300 s a second attempt starts and
  // ends at once, so 301 s is only 1 s after its end and nothing starts.
  for (const auto& step : std::vector<Step>{{0s, 1}, {299s, 1}, {300s, 2}, {301s, 2}}) {
    SCOPED_TRACE(step.after_first_end.count());
    // Each step is measured from the first attempt's end, not from the previous step.
    f.mono = first_end + step.after_first_end;
    f.pass();
    EXPECT_EQ(f.plugin->calls(FakePlugin::Op::Reauth), step.attempts);
  }
  EXPECT_EQ(f.live()->status, SessionStatus::needs_login());
  EXPECT_EQ(f.reauth_notices.back(),
            (std::pair<std::string, std::string>{
                "vorn-vantor: Re-auth Failed", "Fake Cloud re-auth failed. Run `tvk login aws`."}));
}

TEST(RefreshReauth, NotStartedWhenUnsupportedOrSwitchedOff) {
  struct Case {
    const char* name;
    bool supported;
    const char* config;
    int attempts;
  };
  // A boolean false under [providers.aws] switches re-authentication off; the string "false" does
  // not, so one attempt is made.
  const std::vector<Case> cases{
      {"unsupported", false, "", 0},
      {"switched_off", true, "[providers.aws]\nauto_reauth = false\n", 0},
      {"text_false_is_not_off", true, "[providers.aws]\nauto_reauth = \"false\"\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePluginOptions options;
    options.out_of_band_reauth = c.supported;
    LoopFixture f(options);
    f.plugin->push_reauth(ProviderError::login_failed("denied"));
    // parse_config turns the text into the Config the daemon state is built with.
    f.start(needing_login(), parse_config(c.config));
    f.pass();
    EXPECT_EQ(f.plugin->calls(FakePlugin::Op::Reauth), c.attempts);
  }
}

TEST(RefreshReauth, OnlyASessionThatExistedIsRenewed) {
  // A provider registered by default and never set up stays quietly signed out, tick after tick.
  struct Case {
    const char* name;
    bool tokens_in_memory;
    bool lapsed_in_vault;
    bool marked;
    int attempts;
  };
  // Worked: with no tokens in memory, nothing in the vault and no mark, nothing is tried; any one
  // of the three signs of an earlier session gives one attempt per tick.
  const std::vector<Case> cases{
      {"never_signed_in", false, false, false, 0},
      {"refused_in_memory", true, false, false, 1},
      {"lapsed_in_the_vault", false, true, false, 1},
      {"marked_needs_login", false, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    f.plugin->push_reauth(ProviderError::login_failed("denied"));
    ProviderState provider = needing_login();
    if (!c.tokens_in_memory) {
      provider.tokens.reset();
    }
    if (c.lapsed_in_vault) {
      Vault(f.env.config_dir()).store_tokens("aws", fake_tokens("old", f.now - 2h, f.now - 1h));
    }
    if (c.marked) {
      mark_needs_login(f.env.config_dir(), "aws");
    }
    f.start(std::move(provider));
    for (int tick = 0; tick < 3; ++tick) {
      // 301 s per tick is more than the 300-second spacing after each failed attempt's end, so
      // every tick may start a new attempt.
      f.mono += 301s;
      f.pass();
    }
    // Three ticks: either no attempts or three.
    EXPECT_EQ(f.plugin->calls(FakePlugin::Op::Reauth), c.attempts * 3);
    EXPECT_EQ(f.reauth_notices.empty(), c.attempts == 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Ticks

TEST(RefreshTicks, PeriodIsTheSmallestCheckIntervalAtMostAMinute) {
  struct Case {
    std::vector<std::chrono::seconds> intervals;
    std::chrono::seconds period;
  };
  // Worked: no providers gives 60 s; 90 s is capped at 60 s; 45 s and 30 s give 30 s; 90 s and 20
  // s give 20 s.
  const std::vector<Case> cases{{{}, 60s},    {{60s}, 60s},      {{10s}, 10s},
                                {{90s}, 60s}, {{45s, 30s}, 30s}, {{90s, 20s}, 20s}};
  for (const auto& c : cases) {
    plugin::PluginRegistry registry;
    // Ids for up to two providers, as many as any case has intervals.
    const char* ids[] = {"aws", "gcp"};
    for (std::size_t i = 0; i < c.intervals.size(); ++i) {
      FakePluginOptions options;
      options.id = ids[i];
      options.timings.check_interval = c.intervals[i];
      registry.register_provider(std::make_shared<FakePlugin>(options));
    }
    EXPECT_EQ(refresh_tick_period(registry), c.period) << c.intervals.size();
  }
}

TEST(RefreshTicks, MissedTicksAreSkipped) {
  const MonotonicTime start{std::chrono::hours(5)};
  struct Case {
    std::chrono::milliseconds pass_ended; // after start
    std::chrono::milliseconds next;       // after start
  };
  for (const auto& c : std::vector<Case>{{0ms, 10'000ms},
                                         {3'000ms, 10'000ms},
                                         {10'000ms, 20'000ms},
                                         {10'001ms, 20'000ms},
                                         {25'000ms, 30'000ms}}) {
    // Worked: ticks every 10 s from start; a pass ending at 0 or 3 s waits for 10 s, one ending at
    // 10 s or 10.001 s waits for 20 s, and one ending at 25 s waits for 30 s, so missed ticks are
    // skipped, not made up.
    EXPECT_EQ(next_tick(start, 10s, start + c.pass_ended), start + c.next) << c.pass_ended.count();
  }
}

TEST(RefreshTicks, TooLargeBufferCountsAsFiveMinutes) {
  plugin::ProviderTimings timings;
  // Unset, the buffer counts as 300 s.
  EXPECT_EQ(refresh_buffer(timings), 300s);
  timings.refresh_buffer = 90s;
  EXPECT_EQ(refresh_buffer(timings), 90s);
  // A maximal nanosecond count is treated as 5 minutes.
  timings.refresh_buffer = std::chrono::nanoseconds::max();
  EXPECT_EQ(refresh_buffer(timings), 5min);
}

// Thrown from the sleep hook, the only way this test leaves run_refresh_loop.
struct LoopEnded : std::runtime_error {
  LoopEnded() : std::runtime_error("loop ended by the test") {}
};

TEST(RefreshLoop, PassesAtOnceThenOnEveryTick) {
  FakePluginOptions options;
  options.timings.check_interval = 10s;
  LoopFixture f(options);
  // Each pass fetches: the credentials it gets are already within the buffer.
  f.plugin->push_credentials(fake_credentials("ctx", "short", f.now + 1min));
  f.start(active_with(fake_context("ctx"), f.now + 1h, f.now));

  // The loop's own clock, separate from the fixture's mono; only the sleep hook moves it.
  MonotonicTime clock{std::chrono::hours(7)};
  const MonotonicTime start = clock;
  std::vector<std::chrono::seconds> sleeps; // deadline after start
  std::vector<int> fetches_before_sleep;
  RefreshLoopWorld h;
  h.clock = [&] { return clock; };
  h.session_expired = [](const std::string&) {};
  // Records each deadline and the fetches so far, then sets the clock to the deadline as though
  // the sleep had ended then; the third call throws to end the loop.
  h.sleep_until = [&](MonotonicTime deadline) -> asio::awaitable<void> {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(deadline - start));
    fetches_before_sleep.push_back(f.plugin->calls(FakePlugin::Op::GetCredentials));
    if (sleeps.size() == 3) {
      throw LoopEnded();
    }
    // The second pass outlasts two periods: the ticks it missed are skipped.
    clock = deadline + (sleeps.size() == 1 ? 25s : 0s);
    co_return;
  };
  auto hooks = with_defaults(std::move(h));
  EXPECT_THROW(test::drive(f.io, as_int(run_refresh_loop(f.state, hooks))), LoopEnded);
  // Worked: the first pass ends at 0 s, so the next tick is 10 s; the hook then sets the clock to
  // 10 + 25 = 35 s, so the second pass ends at 35 s and waits for 40 s, skipping 20 and 30; the
  // third waits for 50 s.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{10s, 40s, 50s}));
  // One fetch per pass, counted before each sleep.
  EXPECT_EQ(fetches_before_sleep, (std::vector<int>{1, 2, 3}));
}

TEST(RefreshLoop, StopsPromptlyOnCancellationEvenInAHungCall) {
  for (const bool hung : {false, true}) {
    SCOPED_TRACE(hung ? "in a plug-in call" : "between ticks");
    LoopFixture f;
    // Cancelled while waiting for the fetch, before its 500 ms limit.
    f.plugin->push_credentials(fake_credentials("ctx", "x", f.now + 1h), hung ? 60s : 0ms);
    f.start(active_with(fake_context("ctx"), f.now + 1h, f.now));

    // The loop is spawned on a strand, and emit is later dispatched through the same strand.
    auto strand = asio::make_strand(f.io);
    asio::cancellation_signal signal;
    bool ended = false;
    std::exception_ptr failure;
    asio::co_spawn(strand, run_refresh_loop(f.state, with_defaults(RefreshLoopWorld{})),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error) {
                     ended = true;
                     failure = error;
                   }));
    // Let the first pass start its fetch (and, without the delay, finish it).
    f.io.run_for(hung ? 20ms : 100ms);
    ASSERT_FALSE(ended);
    EXPECT_EQ(f.plugin->calls(FakePlugin::Op::GetCredentials), 1);
    // Terminal cancellation, emitted on the loop's strand.
    asio::dispatch(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // Runs handlers in short slices until the loop reports its end or 2 s pass, so a loop that
    // ignores cancellation fails the test instead of hanging it.
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      f.io.run_one_for(100ms);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(failure); // operation_aborted
  }
}

} // namespace
} // namespace vantor::core
