// Paces the requests of one piece of work to a service that throttles: at most `limit` requests
// in flight and, once the service has said "too many", at most `rate` a second. A throttled answer
// cuts both (multiplicative decrease); every answer after it raises them again (additive
// increase), until the requests run unpaced again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace vantor::util {

class AdaptiveLimiter {
public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::size_t max_in_flight = 8;
    // Requests a second: the floor of the rate after cuts, and the rate past which the requests
    // run unpaced again.
    double min_rate = 1.0;
    double unpaced_above = 200.0;
    // Part of the rate measured over the last second that a cut keeps.
    double cut_to = 0.7;
    // Added to the rate by each answer that was not throttled, at least (more while the rate is
    // well below the one the service last throttled).
    double raise_by = 0.25;
    // Answers throttled together (those in flight when the service started to refuse) make one
    // cut, not one each.
    std::chrono::milliseconds cut_interval{250};
    // How long after a throttled answer the work counts as slowed down by the service.
    std::chrono::milliseconds slowed_for{3000};
  };

  enum class Outcome {
    Answered,
    Throttled,
    // A failure that says nothing about the service's load (a time-out, a refused connection).
    Failed,
  };

  AdaptiveLimiter() : AdaptiveLimiter(Options{}) {}
  explicit AdaptiveLimiter(Options options);

  // Takes a slot at `now`; otherwise how long to wait before asking again.
  std::optional<Clock::duration> try_acquire(Clock::time_point now);
  // Gives back a slot taken with try_acquire, saying how its request ended.
  void release(Outcome outcome, Clock::time_point now);

  // Whether the service throttled in the last `slowed_for`.
  bool slowed(Clock::time_point now) const;
  std::size_t in_flight_limit() const;
  // Requests a second; nothing while unpaced.
  std::optional<double> rate() const;

private:
  const Options options_;
  mutable std::mutex mutex_;
  double limit_;
  std::size_t in_flight_ = 0;
  std::optional<double> rate_;
  Clock::time_point next_send_{};
  // When each request of the last second was sent.
  std::deque<Clock::time_point> sent_;
  std::optional<Clock::time_point> first_sent_;
  // The rate measured when the service last throttled.
  double throttled_at_ = 0;
  std::optional<Clock::time_point> last_cut_;
  std::optional<Clock::time_point> last_throttled_;
};

// Waits for a slot of `limiter` on timers of the calling coroutine's executor. False when the
// coroutine was cancelled while it waited (no slot is taken then).
boost::asio::awaitable<bool> acquire(AdaptiveLimiter& limiter);

} // namespace vantor::util
