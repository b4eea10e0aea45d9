#include "util/adaptive_limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vantor::util {
namespace {

using namespace std::chrono_literals;
using Clock = AdaptiveLimiter::Clock;
using Outcome = AdaptiveLimiter::Outcome;

const Clock::time_point t0 = Clock::time_point() + 1h;

// Sends `count` requests evenly over one second from `start`, each answered at once with
// `outcome`; how many got a slot.
int send_for_a_second(AdaptiveLimiter& limiter, Clock::time_point start, int count,
                      Outcome outcome) {
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    const auto at = start + i * (1000ms / count);
    if (!limiter.try_acquire(at)) {
      ++sent;
      limiter.release(outcome, at);
    }
  }
  return sent;
}

TEST(AdaptiveLimiter, UnpacedUpToTheLimitInFlight) {
  AdaptiveLimiter limiter({.max_in_flight = 3});
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(limiter.try_acquire(t0)) << i;
  }
  // A fourth waits for a slot, however long it has waited.
  EXPECT_TRUE(limiter.try_acquire(t0));
  EXPECT_TRUE(limiter.try_acquire(t0 + 1min));
  limiter.release(Outcome::Answered, t0 + 1min);
  EXPECT_FALSE(limiter.try_acquire(t0 + 1min));
  EXPECT_FALSE(limiter.rate());
  EXPECT_FALSE(limiter.slowed(t0 + 1min));
}

TEST(AdaptiveLimiter, ThrottledAnswersCutRateAndConcurrencyOnce) {
  struct Case {
    const char* name;
    // Throttled answers that come together, 10 ms apart.
    int throttled;
    double rate;
    std::size_t limit;
  };
  // 100 requests in the last second and those throttled: the rate falls to 70 % of theirs, the
  // concurrency to half.
  const Case cases[] = {
      {"one", 1, 0.7 * 101, 4},
      {"a burst of them is one cut", 8, 0.7 * 108, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptiveLimiter limiter({.max_in_flight = 8});
    EXPECT_EQ(send_for_a_second(limiter, t0, 100, Outcome::Answered), 100);
    const auto now = t0 + 1s;
    for (int i = 0; i < c.throttled; ++i) {
      ASSERT_FALSE(limiter.try_acquire(now));
    }
    for (int i = 0; i < c.throttled; ++i) {
      limiter.release(Outcome::Throttled, now + i * 10ms);
    }
    ASSERT_TRUE(limiter.rate());
    EXPECT_NEAR(*limiter.rate(), c.rate, 0.5);
    EXPECT_EQ(limiter.in_flight_limit(), c.limit);
    EXPECT_TRUE(limiter.slowed(now + 2s));
    EXPECT_FALSE(limiter.slowed(now + 4s));
  }
}

TEST(AdaptiveLimiter, PacedRequestsKeepTheirGap) {
  AdaptiveLimiter limiter({.max_in_flight = 8});
  send_for_a_second(limiter, t0, 10, Outcome::Answered);
  limiter.release(Outcome::Throttled, t0 + 1s);
  // 10 a second measured: 7 a second, one every ~143 ms.
  ASSERT_TRUE(limiter.rate());
  EXPECT_NEAR(*limiter.rate(), 7.0, 0.5);
  const auto wait = limiter.try_acquire(t0 + 1s);
  ASSERT_TRUE(wait);
  using Millis = std::chrono::duration<double, std::milli>;
  EXPECT_NEAR(Millis(*wait).count(), 143, 5);
  EXPECT_FALSE(limiter.try_acquire(t0 + 1s + 150ms));
  EXPECT_TRUE(limiter.try_acquire(t0 + 1s + 160ms));
  // Idle time gives no burst: after a pause the gap is kept again.
  limiter.release(Outcome::Answered, t0 + 10s);
  EXPECT_FALSE(limiter.try_acquire(t0 + 10s));
  EXPECT_TRUE(limiter.try_acquire(t0 + 10s + 10ms));
}

TEST(AdaptiveLimiter, AnswersRaiseItBackUntilUnpaced) {
  AdaptiveLimiter limiter({.max_in_flight = 8, .unpaced_above = 50});
  send_for_a_second(limiter, t0, 40, Outcome::Answered);
  limiter.release(Outcome::Throttled, t0 + 1s);
  ASSERT_TRUE(limiter.rate());
  const double cut = *limiter.rate();
  EXPECT_EQ(limiter.in_flight_limit(), 4u);

  auto at = t0 + 2s;
  std::vector<double> rates;
  while (limiter.rate() && at < t0 + 2min) {
    if (!limiter.try_acquire(at)) {
      limiter.release(Outcome::Answered, at);
      rates.push_back(limiter.rate().value_or(1e9));
    }
    at += 5ms;
  }
  EXPECT_FALSE(limiter.rate()) << "still paced after two minutes";
  ASSERT_FALSE(rates.empty());
  EXPECT_GT(rates.front(), cut);
  EXPECT_TRUE(std::is_sorted(rates.begin(), rates.end()));
  EXPECT_EQ(limiter.in_flight_limit(), 8u);
}

TEST(AdaptiveLimiter, OtherFailuresChangeNothingAndTheRateHasAFloor) {
  AdaptiveLimiter limiter({.max_in_flight = 2, .min_rate = 2.0});
  EXPECT_FALSE(limiter.try_acquire(t0));
  limiter.release(Outcome::Failed, t0);
  EXPECT_FALSE(limiter.rate());
  EXPECT_EQ(limiter.in_flight_limit(), 2u);
  // No request in the last second is a rate of 0: the floor holds.
  limiter.release(Outcome::Throttled, t0 + 2s);
  ASSERT_TRUE(limiter.rate());
  EXPECT_EQ(*limiter.rate(), 2.0);
  EXPECT_EQ(limiter.in_flight_limit(), 1u);
}

} // namespace
} // namespace vantor::util
