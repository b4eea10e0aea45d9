#include "util/adaptive_limiter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>

namespace vantor::util {

namespace {

using namespace std::chrono_literals;

// A request waiting for a free slot looks again this often: cheaper than waking waiters, and
// far below a service's round trip.
constexpr auto kSlotPoll = 5ms;

} // namespace

AdaptiveLimiter::AdaptiveLimiter(Options options)
    : options_(options),
      limit_(static_cast<double>(std::max<std::size_t>(1, options.max_in_flight))) {}

std::optional<AdaptiveLimiter::Clock::duration>
AdaptiveLimiter::try_acquire(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto allowed = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(limit_)));
  if (in_flight_ >= allowed) {
    return std::chrono::duration_cast<Clock::duration>(kSlotPoll);
  }
  if (rate_) {
    if (now < next_send_) {
      return next_send_ - now;
    }
    const auto gap =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / *rate_));
    // No credit for the time nobody asked: the pace starts again from now.
    next_send_ = std::max(next_send_, now) + gap;
  }
  ++in_flight_;
  if (!first_sent_) {
    first_sent_ = now;
  }
  sent_.push_back(now);
  while (!sent_.empty() && now - sent_.front() > 1s) {
    sent_.pop_front();
  }
  return std::nullopt;
}

void AdaptiveLimiter::release(Outcome outcome, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (in_flight_ > 0) {
    --in_flight_;
  }
  const double max_limit = static_cast<double>(std::max<std::size_t>(1, options_.max_in_flight));
  switch (outcome) {
  case Outcome::Throttled: {
    last_throttled_ = now;
    if (last_cut_ && now - *last_cut_ < options_.cut_interval) {
      return;
    }
    last_cut_ = now;
    while (!sent_.empty() && now - sent_.front() > 1s) {
      sent_.pop_front();
    }
    // The rate at which requests went out lately: over the last second, or over the time since
    // the first request when that is shorter.
    const auto window = std::clamp<Clock::duration>(now - first_sent_.value_or(now), 100ms, 1s);
    const double measured =
        static_cast<double>(sent_.size()) / std::chrono::duration<double>(window).count();
    const double base = rate_ ? std::min(*rate_, measured) : measured;
    throttled_at_ = base;
    rate_ = std::max(options_.min_rate, base * options_.cut_to);
    limit_ = std::max(1.0, limit_ / 2);
    // The next request waits for the new pace.
    next_send_ = std::max(next_send_, now + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(1.0 / *rate_)));
    return;
  }
  case Outcome::Answered:
    limit_ = std::min(max_limit, limit_ + 1.0 / limit_);
    if (rate_) {
      // Back quickly towards the rate that was throttled, then on carefully past it.
      *rate_ += std::max(options_.raise_by, (throttled_at_ - *rate_) * 0.05);
      if (*rate_ > options_.unpaced_above) {
        rate_.reset();
      }
    }
    return;
  case Outcome::Failed:
    return;
  }
}

bool AdaptiveLimiter::slowed(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return last_throttled_ && now - *last_throttled_ < options_.slowed_for;
}

std::size_t AdaptiveLimiter::in_flight_limit() const {
  std::lock_guard lock(mutex_);
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(limit_)));
}

std::optional<double> AdaptiveLimiter::rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

boost::asio::awaitable<bool> acquire(AdaptiveLimiter& limiter) {
  std::optional<boost::asio::steady_timer> timer;
  while (auto wait = limiter.try_acquire(AdaptiveLimiter::Clock::now())) {
    // A cancellation that came between two waits reaches no timer.
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() !=
        boost::asio::cancellation_type::none) {
      co_return false;
    }
    if (!timer) {
      timer.emplace(co_await boost::asio::this_coro::executor);
    }
    timer->expires_after(*wait);
    auto [error] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) {
      co_return false;
    }
  }
  co_return true;
}

} // namespace vantor::util
