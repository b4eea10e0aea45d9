// The daemon's refresh loop: on every tick it keeps each provider's active-context credentials
// and login session fresh ahead of their expiry, marks providers whose refresh is refused as
// needing login and asks for their re-authentication.
#pragma once

#include "core/daemon.hpp"
#include "core/reauth.hpp"
#include "plugin/mod.hpp"
#include "plugin/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vantor::core {

// The longest time between two passes.
inline constexpr std::chrono::seconds kMaxTickPeriod{60};
// The buffer used when a plug-in asks for one too large to subtract from a time.
inline constexpr std::chrono::minutes kFallbackRefreshBuffer{5};

// The smallest check_interval of the registered plug-ins, never more than 60 s.
std::chrono::nanoseconds refresh_tick_period(const plugin::PluginRegistry& registry);

// The plug-in's refresh_buffer, or 5 minutes when it is too large to be a time difference.
std::chrono::nanoseconds refresh_buffer(const plugin::ProviderTimings& timings);

// When the next pass is due: the first multiple of `period` after `start` that lies strictly
// after `now`. Ticks missed by a long pass are skipped, not caught up.
MonotonicTime next_tick(MonotonicTime start, std::chrono::nanoseconds period, MonotonicTime now);

// The loop's contact with the outside world, replaced by tests.
struct RefreshLoopWorld {
  // Default: std::chrono::steady_clock.
  std::function<MonotonicTime()> clock;
  // Waits until the given time; must end with operation_aborted when the waiting coroutine is
  // cancelled. Default: a steady timer.
  std::function<boost::asio::awaitable<void>(MonotonicTime)> sleep_until;
  // The "Session Expired" notice, without waiting. Default: spawn_session_expired_notification.
  std::function<void(const std::string& display_name)> session_expired;
};

// Fills the unset hooks.
std::shared_ptr<const RefreshLoopWorld> with_defaults(RefreshLoopWorld hooks);

// One provider's turn of a pass: all its plug-in calls are finished when it returns. Plug-in
// failures, time-outs and storage errors are logged and end only this turn.
boost::asio::awaitable<void> refresh_provider(std::shared_ptr<DaemonState> state,
                                              std::string provider_id,
                                              std::shared_ptr<const RefreshLoopWorld> hooks);

// One pass: every provider's turn, in id order, one after the other.
boost::asio::awaitable<void> run_refresh_pass(std::shared_ptr<DaemonState> state,
                                              std::shared_ptr<const RefreshLoopWorld> hooks);

// The loop: a pass at once, then one per tick. It never returns while the daemon runs; it ends
// when its coroutine is cancelled. Null hooks: the real clock, timer and notifications.
boost::asio::awaitable<void> run_refresh_loop(std::shared_ptr<DaemonState> state,
                                              std::shared_ptr<const RefreshLoopWorld> hooks = {});

} // namespace vantor::core
