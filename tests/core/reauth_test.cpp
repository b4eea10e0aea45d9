/*
 * Tests the tracker that spaces out-of-band re-authentication attempts, and the task that runs
 * one. ReauthTracker reads a settable clock and lets each provider have one attempt at a time,
 * with no new one until 300 whole seconds after the last attempt ended; an attempt ends when its
 * ReauthAttempt object is destroyed, whether by scope, move, cancellation or a destroyed coroutine
 * frame. The task tests give start_auto_reauth a ReauthWorld whose hooks record what they are
 * asked to store, install, clear and show. They run it on an io_context against a FakePlugin, then
 * check the plug-in's calls, the notices, the log and the tracker.
 */
#include "core/reauth.hpp"

#include "core/config.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace vantor::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using plugin::AuthTokens;
using plugin::ProviderError;
using testing::LogCapture;

// A settable monotonic clock.
struct FakeClock {
  // Starts 1000 hours after the clock's epoch; the tests here only ever move it forward.
  MonotonicTime now{std::chrono::hours(1000)};
  // The lambda captures this, so the FakeClock must outlive the tracker that holds it, and any
  // later change to now is seen at the tracker's next call.
  ReauthTracker::Clock fn() {
    return [this] { return now; };
  }
};

TEST(ReauthTracker, SpacingAndExclusivity) {
  FakeClock clock;
  ReauthTracker tracker(clock.fn());
  std::map<std::string, std::optional<ReauthAttempt>> running;
  const MonotonicTime t0 = clock.now;

  enum class Op { Begin, End };
  struct Step {
    Op op;
    const char* provider;
    std::chrono::milliseconds at; // since t0
    bool started = false;         // for Begin
  };
  // An attempt that starts at 0 and ends after 60 s blocks new ones until 360 s.
  const std::vector<Step> steps{
      {Op::Begin, "aws", 0ms, true},
      {Op::Begin, "aws", 0ms, false},       // already running
      {Op::Begin, "gcp", 1000ms, true},     // other providers are independent
      {Op::Begin, "aws", 50'000ms, false},  // still running
      {Op::End, "aws", 60'000ms},           // ends at 60 s
      {Op::Begin, "aws", 60'000ms, false},  // just ended
      {Op::Begin, "aws", 359'000ms, false}, // 299 s after the end
      {Op::Begin, "aws", 359'999ms, false}, // 299.999 s: not yet 300 whole seconds
      {Op::Begin, "aws", 360'000ms, true},  // 300 s after the end
      {Op::End, "gcp", 2000ms},
      {Op::Begin, "gcp", 302'000ms, true},
  };
  // Steps run in list order, not time order; the clock is set from each step's offset, and
  // providers are independent. Worked: aws ends at 60 s, so 359.999 s is 299.999 s later and is
  // refused, while 360 s is exactly 300 s later and starts. gcp ends at 2 s, so it may start again
  // at 302 s.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i << " " << step.provider);
    clock.now = t0 + step.at;
    if (step.op == Op::End) {
      // An end is modelled by destroying the held attempt: reset() runs ReauthAttempt's
      // destructor, which records the end at the current clock.
      ASSERT_TRUE(running[step.provider].has_value());
      running[step.provider].reset();
      auto status = tracker.status(step.provider);
      ASSERT_TRUE(status.has_value());
      // After an end, the status is no longer in progress and last_attempt holds the end time, not
      // the start time.
      EXPECT_EQ(*status, (ReauthStatus{false, clock.now}));
      continue;
    }
    auto attempt = tracker.try_begin(step.provider);
    EXPECT_EQ(attempt.has_value(), step.started);
    if (attempt) {
      EXPECT_EQ(attempt->provider_id(), step.provider);
      // A started attempt sets last_attempt to its start time.
      EXPECT_EQ(tracker.status(step.provider)->last_attempt, clock.now);
      // Holding the attempt keeps it running; dropping it here would end it at once.
      running[step.provider] = std::move(attempt);
    }
  }
}

TEST(ReauthTracker, FirstConsiderationCreatesAnIdleEntryAndMovedAttemptsEndOnce) {
  FakeClock clock;
  ReauthTracker tracker(clock.fn());
  // Before any try_begin the tracker has no entry for the provider, so status is nullopt rather
  // than an idle entry.
  EXPECT_EQ(tracker.status("aws"), std::nullopt);
  EXPECT_FALSE(tracker.in_progress("aws"));

  auto first = tracker.try_begin("aws");
  ASSERT_TRUE(first);
  ReauthAttempt moved = std::move(*first);
  // Resetting the optional that held the moved-from attempt must not end it; in_progress just
  // below proves it still runs.
  first.reset(); // the moved-from shell ends nothing
  EXPECT_TRUE(tracker.in_progress("aws"));
  clock.now += 5s;
  { ReauthAttempt gone = std::move(moved); }
  EXPECT_EQ(tracker.status("aws"), (ReauthStatus{false, clock.now}));
}

// A provider whose re-authentication does what the test says.
class FakePlugin : public plugin::ProviderPlugin {
public:
  // Chooses what out_of_band_reauth does: return the tokens, return a login_failed error, throw,
  // or wait on a 24-hour timer.
  enum class Mode { Succeed, Fail, Throw, Hang };
  Mode mode = Mode::Succeed;
  bool supports = true;
  AuthTokens tokens{"aws", {{"access_token", "new"}}, {}, {}};
  // calls and seen_port are mutable because the overridden methods are const; calls is atomic.
  mutable std::atomic<int> calls{0};
  // The port of the ProviderConfig the task passed in, to show the daemon's configuration reaches
  // the plug-in.
  mutable std::optional<std::uint16_t> seen_port;

  std::string_view id() const override { return "aws"; }
  std::string_view display_name() const override { return "AWS Identity Center"; }
  plugin::Async<AuthTokens> login(const ProviderConfig&) const override {
    co_return ProviderError::other("unused");
  }
  plugin::Async<AuthTokens> refresh_tokens(const AuthTokens&) const override {
    co_return ProviderError::other("unused");
  }
  plugin::Async<std::vector<plugin::Context>> list_contexts(const AuthTokens&) const override {
    co_return ProviderError::other("unused");
  }
  plugin::Async<plugin::ContextCredentials> get_credentials(const AuthTokens&,
                                                            const plugin::Context&) const override {
    co_return ProviderError::other("unused");
  }
  bool has_credential_endpoint() const override { return false; }
  plugin::EndpointSpec endpoint_spec() const override { return {}; }
  plugin::EnvVars shell_env(std::uint16_t) const override { return {}; }
  plugin::PromptSegment prompt_segment(const plugin::Context&) const override { return {}; }
  plugin::Result<std::string> console_url(const plugin::Context&,
                                          const plugin::ContextCredentials&) const override {
    return ProviderError::other("unused");
  }
  // With supports false, start_auto_reauth gives up before the tracker is consulted, as
  // WhenNothingStarts checks.
  bool supports_out_of_band_reauth() const override { return supports; }
  plugin::Async<AuthTokens> out_of_band_reauth(const ProviderConfig& config) const override {
    ++calls;
    seen_port = config.port;
    switch (mode) {
    case Mode::Succeed:
      co_return tokens;
    case Mode::Fail:
      co_return ProviderError::login_failed("device authorization denied");
    case Mode::Throw:
      // Thrown out of the coroutine, so the task sees an exception rather than a ProviderError.
      throw std::runtime_error("plug-in crashed");
    case Mode::Hang:
      break;
    }
    // Hang: stays suspended for a day, so the attempt stays in progress until the coroutine is
    // cancelled or its frame destroyed.
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);
    co_return ProviderError::other("woke up");
  }
};

// What the ReauthWorld hooks were asked to do, plus switches (store_fails, has_session, config)
// that steer how they answer.
struct Recorded {
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::string> stored;
  std::vector<std::string> cleared;
  std::vector<std::pair<std::string, AuthTokens>> installed;
  bool store_fails = false;
  bool has_session = true;
  ProviderConfig config;
};

class ReauthTaskTest : public ::testing::Test {
protected:
  // tracker takes clock.fn(), which works because clock is declared before tracker and members are
  // built in declaration order.
  ReauthTaskTest() : tracker(clock.fn()), plugin_(std::make_shared<FakePlugin>()) {
    recorded.config.port = 4242;
    ReauthWorld h;
    // Every hook captures this and writes into recorded, so the fixture must outlive any task
    // spawned with these hooks.
    h.provider_config = [this](const std::string&) { return recorded.config; };
    h.install_tokens = [this](const std::string& id, AuthTokens tokens) {
      recorded.installed.emplace_back(id, std::move(tokens));
    };
    h.store_tokens = [this](const std::string& id, const AuthTokens&) {
      if (recorded.store_fails) {
        // store_tokens throws here, to show that a vault failure does not stop the tokens from
        // being installed.
        throw std::runtime_error("disk full");
      }
      recorded.stored.push_back(id);
    };
    h.clear_needs_login = [this](const std::string& id) { recorded.cleared.push_back(id); };
    h.notify = [this](std::string summary, std::string body) {
      recorded.notifications.emplace_back(std::move(summary), std::move(body));
    };
    h.tracker = &tracker;
    h.has_session = [this](const std::string&) { return recorded.has_session; };
    // The task takes the world as a shared const pointer; the fixture keeps it for every spawn.
    hooks = with_defaults(std::move(h));
  }

  FakePlugin& plugin() { return *plugin_; }

  // Runs start_auto_reauth to completion, together with whatever it spawned.
  void start_and_run(int times = 1) {
    // Spawning several tasks before running makes them meet at the tracker; run returns only when
    // no work is left, so this is for modes that finish, and restart lets the next call run again.
    for (int i = 0; i < times; ++i) {
      asio::co_spawn(io, start_auto_reauth(hooks, "aws", plugin_), asio::detached);
    }
    io.run();
    io.restart();
  }

  FakeClock clock;
  ReauthTracker tracker;
  std::shared_ptr<FakePlugin> plugin_;
  Recorded recorded;
  std::shared_ptr<const ReauthWorld> hooks;
  LogCapture log;
  asio::io_context io;
};

// Expected notices: the plug-in's display name appears in each body.
const std::pair<std::string, std::string> kStarted{
    "vorn-vantor: Re-authenticating",
    "AWS Identity Center session lapsed — opening a browser to re-authenticate."};
const std::pair<std::string, std::string> kFailed{
    "vorn-vantor: Re-auth Failed", "AWS Identity Center re-auth failed. Run `tvk login aws`."};
const std::pair<std::string, std::string> kRestored{
    "vorn-vantor: Session Restored", "AWS Identity Center re-authenticated. Resuming."};

TEST_F(ReauthTaskTest, SuccessStoresInstallsAndNotifies) {
  start_and_run();
  EXPECT_EQ(plugin().calls, 1);
  EXPECT_EQ(plugin().seen_port, 4242); // the configuration from the daemon reaches the plug-in
  EXPECT_EQ(recorded.stored, std::vector<std::string>{"aws"});
  // On success the needs-login mark is cleared and the tokens installed, besides being stored.
  EXPECT_EQ(recorded.cleared, std::vector<std::string>{"aws"});
  ASSERT_EQ(recorded.installed.size(), 1U);
  EXPECT_EQ(recorded.installed[0].second, plugin().tokens);
  EXPECT_EQ(recorded.notifications, (std::vector{kStarted, kRestored}));
  // The success is logged exactly once.
  EXPECT_EQ(
      log.matching("INFO vantor::core::daemon: Out-of-band reauth succeeded for aws\n").size(), 1U);
  // The attempt has ended by the time the task finishes.
  EXPECT_FALSE(tracker.in_progress("aws"));
}

TEST_F(ReauthTaskTest, FailuresLogOneWarningAndNotify) {
  struct Case {
    const char* name;
    FakePlugin::Mode mode;
    const char* warning;
  };
  const std::vector<Case> cases{
      {"provider error", FakePlugin::Mode::Fail,
       " WARN vantor::core::daemon: Out-of-band reauth failed for aws: login failed: device "
       "authorization denied\n"},
      {"exception", FakePlugin::Mode::Throw,
       " WARN vantor::core::daemon: Out-of-band reauth failed for aws: plug-in crashed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorded.notifications.clear();
    plugin().mode = c.mode;
    // The previous case's attempt ended at the old clock time, so an hour later is well past the
    // 300-second spacing.
    clock.now += 1h; // past the spacing of the previous case
    // Counting lines before and after shows each failure adds exactly one log line, the warning.
    auto before = log.lines().size();
    start_and_run();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_THAT(lines.back(), ::testing::EndsWith(c.warning));
    EXPECT_EQ(recorded.notifications, (std::vector{kStarted, kFailed}));
    EXPECT_TRUE(recorded.stored.empty());
    EXPECT_TRUE(recorded.installed.empty());
    // A failed attempt still ends, at the current clock time.
    EXPECT_EQ(tracker.status("aws"), (ReauthStatus{false, clock.now}));
  }
}

TEST_F(ReauthTaskTest, VaultFailureStillRestoresTheSession) {
  recorded.store_fails = true;
  start_and_run();
  // The vault failure is logged once as a warning naming the provider and the error text.
  EXPECT_EQ(log.matching(" WARN vantor::core::daemon: Failed to store tokens after reauth for "
                         "aws: disk full\n")
                .size(),
            1U);
  // Even though storing failed, the mark is cleared, the tokens installed and the restored notice
  // shown.
  EXPECT_EQ(recorded.cleared, std::vector<std::string>{"aws"});
  EXPECT_EQ(recorded.installed.size(), 1U);
  EXPECT_EQ(recorded.notifications, (std::vector{kStarted, kRestored}));
}

TEST_F(ReauthTaskTest, WhenNothingStarts) {
  // Unsupported plug-in: never even considered by the tracker.
  plugin().supports = false;
  start_and_run();
  EXPECT_EQ(plugin().calls, 0);
  // Unsupported: the tracker has no entry at all.
  EXPECT_EQ(tracker.status("aws"), std::nullopt);

  // No session to renew: nothing is tried, nothing is shown.
  plugin().supports = true;
  recorded.has_session = false;
  start_and_run();
  EXPECT_EQ(plugin().calls, 0);
  // Without a session, not even the starting notice is shown.
  EXPECT_TRUE(recorded.notifications.empty());
  recorded.has_session = true;

  // auto_reauth = false (the boolean) stops it; the text "false" does not.
  recorded.config.settings.insert_or_assign("auto_reauth", false);
  start_and_run();
  EXPECT_EQ(plugin().calls, 0);
  // The string value leaves re-authentication on, so the plug-in is called once and that attempt
  // succeeds at the current clock.
  recorded.config.settings.insert_or_assign("auto_reauth", "false");
  start_and_run();
  EXPECT_EQ(plugin().calls, 1);

  // Within 300 s of that attempt's end nothing starts.
  clock.now += 299s;
  start_and_run();
  EXPECT_EQ(plugin().calls, 1);
  clock.now += 1s;
  start_and_run();
  EXPECT_EQ(plugin().calls, 2);
}

TEST_F(ReauthTaskTest, TwoCallsInARowStartOneAttempt) {
  plugin().mode = FakePlugin::Mode::Hang;
  // Both tasks are spawned before poll, so the second finds the first's attempt in progress; Hang
  // keeps it there.
  asio::co_spawn(io, start_auto_reauth(hooks, "aws", plugin_), asio::detached);
  asio::co_spawn(io, start_auto_reauth(hooks, "aws", plugin_), asio::detached);
  // poll runs only handlers that are ready, so the hanging attempt stays suspended and the test
  // never blocks.
  io.poll();
  EXPECT_EQ(plugin().calls, 1);
  EXPECT_TRUE(tracker.in_progress("aws"));
}

TEST_F(ReauthTaskTest, AbandonedTaskEndsTheAttempt) {
  plugin().mode = FakePlugin::Mode::Hang;
  {
    // A separate io_context whose destruction destroys the suspended coroutine frame, and with it
    // the ReauthAttempt the frame owns.
    asio::io_context doomed;
    asio::co_spawn(doomed, start_auto_reauth(hooks, "aws", plugin_), asio::detached);
    doomed.poll();
    ASSERT_EQ(plugin().calls, 1);
    EXPECT_TRUE(tracker.in_progress("aws"));
    clock.now += 42s;
  } // the suspended task's frame is destroyed with its io_context
  // The end is recorded at destruction, 42 s after the start.
  EXPECT_EQ(tracker.status("aws"), (ReauthStatus{false, clock.now}));
}

TEST_F(ReauthTaskTest, CancelledOrTimedOutTaskEndsTheAttempt) {
  using namespace asio::experimental::awaitable_operators;
  plugin().mode = FakePlugin::Mode::Hang;
  // The test takes the attempt itself and hands it to run_out_of_band_reauth, without
  // start_auto_reauth.
  auto attempt = tracker.try_begin("aws");
  ASSERT_TRUE(attempt);
  // The re-authentication loses a race against a timer that is already due, as under a
  // caller's time-out; the loser is cancelled.
  auto race = [&]() -> asio::awaitable<void> {
    asio::steady_timer due(co_await asio::this_coro::executor, 0s);
    // The || of awaitable_operators completes when either side does and cancels the other; the
    // zero-length timer finishes first, so the hanging re-authentication is cancelled.
    co_await (run_out_of_band_reauth(hooks, plugin_, "aws",
                                     std::make_shared<const ProviderConfig>(),
                                     std::move(*attempt)) ||
              due.async_wait(asio::use_awaitable));
  };
  asio::co_spawn(io, race(), asio::detached);
  io.run();
  EXPECT_EQ(plugin().calls, 1);
  // Cancelling the task destroyed the attempt, so the tracker shows it ended.
  EXPECT_FALSE(tracker.in_progress("aws"));
  // The starting notice went out before the plug-in call the timer interrupted.
  EXPECT_EQ(recorded.notifications.front(), kStarted);
}

} // namespace
} // namespace vantor::core
