/*
 * Keeps each provider's login session and active-context credentials fresh on a fixed tick.
 * run_refresh_loop works out one tick period from the plug-ins' check intervals, then runs a pass
 * and sleeps until the next tick, over and over. Each pass first asks DaemonState to store held
 * sessions, then gives each provider, in id order, a turn that reads a snapshot of its state. A
 * turn either starts re-authentication for a provider that needs login, or fetches credentials
 * that are near expiry (phase A) and then refreshes a session that is near expiry (phase B). The
 * clock, the sleep and the session-expired notice come from the RefreshLoopWorld hooks.
 */
#include "core/refresh_loop.hpp"

#include "core/daemon_control.hpp"
#include "core/notify.hpp"
#include "util/error_report.hpp"
#include "util/log.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

namespace vantor::core {

namespace asio = boost::asio;
using plugin::AuthTokens;
using plugin::Context;
using plugin::ContextCredentials;
using plugin::PluginHandle;
using plugin::ProviderError;
using Kind = plugin::ProviderError::Kind;

namespace {

// Far beyond any sensible buffer, and small enough that subtracting it from an expiry cannot
// leave the range of a timestamp.
constexpr std::chrono::hours kLargestRefreshBuffer{24 * 365 * 100};

// The default sleep_until hook. With use_awaitable, a cancelled wait throws operation_aborted out
// of async_wait, which is what the hook contract asks for.
asio::awaitable<void> sleep_on_steady_timer(MonotonicTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// Whether the active context's credentials need fetching, judged on the turn's snapshot.
bool credentials_due(const ProviderState& provider, std::chrono::nanoseconds buffer,
                     plugin::Timestamp now) {
  // With no active context there is nothing to fetch, so phase A is skipped.
  if (!provider.active_context) {
    return false;
  }
  auto entry = provider.credential_cache.find(provider.active_context->id);
  // Due when the context has no cache entry, an empty entry, or an expiry that falls before now
  // once the buffer is taken off. Example: expiry 12:10, buffer 5 min, now 12:06 gives 12:05 <
  // 12:06, so the fetch is due.
  return entry == provider.credential_cache.end() || !entry->second ||
         entry->second->expires_at - buffer < now;
}

// Everything one provider's turn works with.
struct Turn {
  // Decisions below read `snapshot`, which is taken once when the turn starts; changes are written
  // back through state->update_provider.
  std::shared_ptr<DaemonState> state;
  std::shared_ptr<const RefreshLoopWorld> hooks;
  std::string id;
  PluginHandle plugin;
  // Turns made by refresh_provider leave run_turn only when this is non-null.
  ProviderStateSnapshot snapshot;
};

// The shared fetch, its time-out logged.
asio::awaitable<Limited<ContextCredentials>>
fetch_credentials_with_timeout(const Turn& turn, AuthTokens tokens, Context context) {
  // The Limited result is empty when the plug-in call gave no answer in time.
  auto fetch =
      turn.state->fetch_credentials(turn.plugin, turn.id, std::move(tokens), std::move(context));
  Limited<ContextCredentials> outcome = co_await std::move(fetch);
  // A time-out is still handed back, so that each caller can decide its own next step.
  if (!outcome) {
    util::log::warn(kDaemonLogTarget, "Credential fetch timed out for {}", turn.id);
  }
  co_return outcome;
}

// Clears the live active context, unless it was switched to another one meanwhile.
void forget_context(const Turn& turn, const std::string& context_id) {
  // Checks the live state, not the snapshot, so a context chosen by switch_context while the fetch
  // was running is left in place.
  turn.state->update_provider(turn.id, [&](ProviderState& provider) {
    if (provider.active_context && provider.active_context->id == context_id) {
      provider.active_context.reset();
    }
  });
}

// The provider refused `refused` as expired (DaemonState::end_session); when that ends the
// session, the user is told.
asio::awaitable<void> session_lost(const Turn& turn, const AuthTokens& refused) {
  // The notice depends on the value end_session reports. The session_expired hook does not wait,
  // so the turn is not held up by the notice.
  auto ending = turn.state->end_session(turn.id, refused);
  if (co_await std::move(ending)) {
    turn.hooks->session_expired(std::string(turn.plugin->display_name()));
  }
}

// The fetch after a session refresh, with the new tokens. Its failures are only logged.
asio::awaitable<void> follow_up_fetch(const Turn& turn, const AuthTokens& tokens) {
  // Only reached when phase A was due, and credentials_due only says so when the snapshot has an
  // active context, so this dereference holds.
  const Context& context = *turn.snapshot->active_context;
  auto fetch = fetch_credentials_with_timeout(turn, tokens, context);
  Limited<ContextCredentials> outcome = co_await std::move(fetch);
  if (!outcome) {
    co_return;
  }
  if (outcome->ok()) {
    util::log::info(kDaemonLogTarget, "Refreshed credentials for {}:{} after session refresh",
                    turn.id, context.id);
    co_return;
  }
  const ProviderError& error = outcome->error();
  // Failures here neither end the session nor retry. Only ContextNotFound changes state, by
  // clearing the active context.
  switch (error.kind()) {
  case Kind::RefreshTokenExpired:
    util::log::warn(kDaemonLogTarget, "Refresh token expired immediately after refresh for {}",
                    turn.id);
    break;
  case Kind::AccessTokenExpired:
    util::log::warn(kDaemonLogTarget, "Credentials still expired after session refresh for {}",
                    turn.id);
    break;
  case Kind::ContextNotFound:
    util::log::warn(kDaemonLogTarget, "Context no longer valid after session refresh for {}: {}",
                    turn.id, error.message());
    forget_context(turn, context.id);
    break;
  case Kind::NetworkError:
    util::log::warn(kDaemonLogTarget,
                    "Network error fetching credentials after session refresh for {}: {}", turn.id,
                    error.message());
    break;
  default:
    util::log::warn(kDaemonLogTarget, "Error fetching credentials after session refresh for {}: {}",
                    turn.id, error.display());
    break;
  }
}

// Phase A's verdict: whether run_turn may still go on to the session check.
enum class Next { SessionPhase, EndTurn };

// Phase A: the active context's credentials.
asio::awaitable<Next> refresh_credentials(const Turn& turn) {
  // run_turn calls this only when credentials_due held, which needs an active context. It has
  // already returned when the snapshot has no tokens.
  const Context& context = *turn.snapshot->active_context;
  auto fetch = fetch_credentials_with_timeout(turn, *turn.snapshot->tokens, context);
  Limited<ContextCredentials> outcome = co_await std::move(fetch);
  // A time-out still goes on to phase B, because the session may need its own refresh regardless.
  if (!outcome) {
    co_return Next::SessionPhase;
  }
  if (outcome->ok()) {
    // The shared fetch has put them into the cache.
    util::log::debug(kDaemonLogTarget, "Refreshed credentials for {}:{}", turn.id, context.id);
    co_return Next::SessionPhase;
  }
  const ProviderError& error = outcome->error();
  switch (error.kind()) {
  // The access tokens are stale. Phase B may renew them, and it then fetches again with the new
  // ones through follow_up_fetch.
  case Kind::AccessTokenExpired:
    co_return Next::SessionPhase;
  // The session cannot be renewed. It is ended, and phase B would be pointless.
  case Kind::RefreshTokenExpired: {
    auto losing = session_lost(turn, *turn.snapshot->tokens);
    co_await std::move(losing);
    co_return Next::EndTurn;
  }
  case Kind::ContextNotFound:
    util::log::warn(kDaemonLogTarget, "Context no longer valid for {}: {}", turn.id,
                    error.message());
    forget_context(turn, context.id);
    co_return Next::EndTurn;
  case Kind::NetworkError:
    util::log::warn(kDaemonLogTarget, "Network error refreshing {}: {}", turn.id, error.message());
    co_return Next::EndTurn;
  default:
    util::log::error(kDaemonLogTarget, "Error refreshing credentials for {}: {}", turn.id,
                     error.display());
    co_return Next::EndTurn;
  }
}

// Phase B: the login session, through the daemon's one-at-a-time refresh.
asio::awaitable<void> refresh_login_session(const Turn& turn, bool fetch_after) {
  // These are the tokens as they were at turn start. They are handed to the shared refresh and, if
  // the session is lost, to end_session.
  const AuthTokens& stale = *turn.snapshot->tokens;
  auto refresh = turn.state->refresh_session(turn.plugin, turn.id, stale);
  RefreshOutcome refreshed = co_await std::move(refresh);
  // An empty result means the plug-in call timed out. Nothing else is done this turn.
  if (!refreshed.result) {
    util::log::warn(kDaemonLogTarget, "Session refresh timed out for {}", turn.id);
    co_return;
  }
  if (!refreshed.result->ok()) {
    const ProviderError& error = refreshed.result->error();
    switch (error.kind()) {
    case Kind::RefreshTokenExpired: {
      util::log::warn(kDaemonLogTarget, "Refresh token expired for {}", turn.id);
      // A refused refresh ends the session only when the outcome marks it lost. Otherwise it is
      // just logged.
      if (refreshed.lost) {
        auto losing = session_lost(turn, stale);
        co_await std::move(losing);
      }
      break;
    }
    case Kind::NetworkError:
      util::log::warn(kDaemonLogTarget, "Network error during session refresh for {}: {}", turn.id,
                      error.message());
      break;
    default:
      util::log::error(kDaemonLogTarget, "Error refreshing session for {}: {}", turn.id,
                       error.display());
      break;
    }
    co_return;
  }
  // The follow-up fetch is skipped when storing fails, even though the refresh itself succeeded.
  if (refreshed.store_error) {
    // The new tokens are held in memory all the same: with a rotating refresh token the old
    // ones no longer work.
    util::log::warn(kDaemonLogTarget, "Refresh failed for {}: {}", turn.id, *refreshed.store_error);
    co_return;
  }
  // already_refreshed: another refresh finished first, and `result` holds the tokens it produced.
  if (refreshed.already_refreshed) {
    util::log::debug(kDaemonLogTarget, "Session for {} was already refreshed", turn.id);
  } else {
    util::log::info(kDaemonLogTarget, "Session refreshed for {}", turn.id);
  }
  // fetch_after is phase A's fetch_due, so a provider whose credentials were still fresh is not
  // fetched again.
  if (fetch_after) {
    // With the tokens now live: ours, or those of the refresh that got there first.
    const AuthTokens fresh = refreshed.result->value();
    auto fetching = follow_up_fetch(turn, fresh);
    co_await std::move(fetching);
  }
}

asio::awaitable<void> run_turn(const Turn& turn) {
  // Broken providers are left alone. NeedsLogin hands off to re-authentication and skips both
  // phases. Only Active continues.
  switch (turn.snapshot->status.kind()) {
  case SessionStatus::Kind::Broken:
    co_return;
  case SessionStatus::Kind::NeedsLogin: {
    auto hooks = turn.state->reauth_hooks();
    auto starting = start_auto_reauth(std::move(hooks), turn.id, turn.plugin);
    co_await std::move(starting);
    co_return;
  }
  case SessionStatus::Kind::Active:
    break;
  }
  // An active session without tokens has nothing to refresh.
  if (!turn.snapshot->tokens) {
    co_return;
  }
  const auto buffer = refresh_buffer(turn.plugin->timings());
  // now is read once, so both phases judge expiry against the same instant.
  const plugin::Timestamp now = turn.state->now();
  const bool fetch_due = credentials_due(*turn.snapshot, buffer, now);
  if (fetch_due) {
    auto phase_a = refresh_credentials(turn);
    if (co_await std::move(phase_a) == Next::EndTurn) {
      co_return;
    }
  }
  // Phase B runs only when the session expiry, minus the buffer, lies before now. Example: expiry
  // 13:00, buffer 5 min, now 12:56 gives 12:55 < 12:56, so the session is refreshed.
  if (!(turn.snapshot->tokens->session_expires_at - buffer < now)) {
    co_return;
  }
  auto phase_b = refresh_login_session(turn, fetch_due);
  co_await std::move(phase_b);
}

} // namespace

// Example: intervals of 30 s and 90 s give 30 s. With no plug-ins, or only non-positive intervals,
// the period stays at kMaxTickPeriod. The result is therefore never zero, which next_tick divides
// by.
std::chrono::nanoseconds refresh_tick_period(const plugin::PluginRegistry& registry) {
  std::chrono::nanoseconds period = kMaxTickPeriod;
  for (const auto& [id, plugin] : registry.sorted_providers()) {
    const auto interval = plugin->timings().check_interval;
    // The registry admits no zero interval; a non-positive one would make the loop spin.
    if (interval > std::chrono::nanoseconds::zero()) {
      period = std::min(period, interval);
    }
  }
  return period;
}

std::chrono::nanoseconds refresh_buffer(const plugin::ProviderTimings& timings) {
  // Any buffer up to kLargestRefreshBuffer is used as given. Anything larger falls back to
  // kFallbackRefreshBuffer.
  if (timings.refresh_buffer > kLargestRefreshBuffer) {
    return kFallbackRefreshBuffer;
  }
  return timings.refresh_buffer;
}

MonotonicTime next_tick(MonotonicTime start, std::chrono::nanoseconds period, MonotonicTime now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
  // Strictly after `now`: a timer that fired right on its tick never runs the same tick twice.
  const auto ticks = std::max<std::int64_t>(1, elapsed.count() / period.count() + 1);
  return start + std::chrono::duration_cast<MonotonicTime::duration>(period * ticks);
}

std::shared_ptr<const RefreshLoopWorld> with_defaults(RefreshLoopWorld hooks) {
  // Only hooks left unset are filled in. The result is shared and const, so every pass and turn
  // reads the same hooks.
  if (!hooks.clock) {
    hooks.clock = [] { return std::chrono::steady_clock::now(); };
  }
  if (!hooks.sleep_until) {
    hooks.sleep_until = &sleep_on_steady_timer;
  }
  if (!hooks.session_expired) {
    hooks.session_expired = [](const std::string& display_name) {
      spawn_session_expired_notification(display_name);
    };
  }
  return std::make_shared<const RefreshLoopWorld>(std::move(hooks));
}

asio::awaitable<void> refresh_provider(std::shared_ptr<DaemonState> state, std::string provider_id,
                                       std::shared_ptr<const RefreshLoopWorld> hooks) {
  // The plug-in and snapshot start null and are looked up right after. If either is missing, for
  // instance an id no longer registered, the turn does nothing.
  Turn turn{state, std::move(hooks), std::move(provider_id), nullptr, nullptr};
  turn.plugin = state->registry().get(turn.id);
  turn.snapshot = state->provider_state(turn.id);
  if (!turn.plugin || !turn.snapshot) {
    co_return;
  }
  // The exception is kept and examined after the catch block because co_await is not allowed
  // inside a handler, and reading the cancellation state needs co_await.
  std::exception_ptr failure;
  try {
    auto running = run_turn(turn);
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    co_return;
  }
  // The daemon's stop ends the loop; anything else (a plug-in that throws) ends only this turn.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  // When the coroutine is cancelled, the exception is rethrown so the loop ends. Any other error
  // is logged and the pass moves on to the next provider.
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    std::rethrow_exception(failure);
  }
  util::log::error(kDaemonLogTarget, "Error refreshing {}: {}", turn.id,
                   util::outer_message(failure));
}

asio::awaitable<void> run_refresh_pass(std::shared_ptr<DaemonState> state,
                                       std::shared_ptr<const RefreshLoopWorld> hooks) {
  // Space may be back since a renewal could not be stored.
  auto storing = state->store_held_sessions();
  co_await std::move(storing);
  // Turns are awaited one after another, so a slow plug-in delays the providers after it.
  for (const auto& id : state->registry().sorted_provider_ids()) {
    auto turn = refresh_provider(state, id, hooks);
    co_await std::move(turn);
  }
}

asio::awaitable<void> run_refresh_loop(std::shared_ptr<DaemonState> state,
                                       std::shared_ptr<const RefreshLoopWorld> hooks) {
  if (!hooks) {
    hooks = with_defaults(RefreshLoopWorld{});
  }
  // The period is computed once, from the plug-ins registered when the loop starts.
  const std::chrono::nanoseconds period = refresh_tick_period(state->registry());
  // Ticks are counted from this fixed start, so pass length does not shift later ticks.
  const MonotonicTime start = hooks->clock();
  for (;;) {
    auto pass = run_refresh_pass(state, hooks);
    co_await std::move(pass);
    const MonotonicTime deadline = next_tick(start, period, hooks->clock());
    auto sleeping = hooks->sleep_until(deadline);
    co_await std::move(sleeping);
  }
}

} // namespace vantor::core
