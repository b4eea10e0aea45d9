// The serving loop's bookkeeping of its connections, driven without sockets: slots and their
// generations, the age list, the budget, when connections end and which one makes room.
#include "core/connection_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace vantor::core {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionTable::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1h;

class ConnectionTableTest : public ::testing::Test {
protected:
  std::shared_ptr<ConnectionBudget> budget = std::make_shared<ConnectionBudget>(3);
  // Limit 1 s, grace 200 ms, idle spell 500 ms.
  ConnectionTable table{ConnectionLimits{1s, 200ms, 500ms}, budget};

  std::vector<const Connection*> age_list() const {
    std::vector<const Connection*> out;
    for (const Connection* c = table.oldest(); c != nullptr; c = c->newer) {
      out.push_back(c);
    }
    return out;
  }
};

TEST_F(ConnectionTableTest, ASlotIsReusedAndAnOldKeyFindsNothing) {
  Connection& first = table.open(10, t0);
  const auto first_key = ConnectionTable::key_of(first);
  EXPECT_EQ(table.find(first_key), &first);
  first.pending = "GET /cre";
  table.release(first);
  EXPECT_EQ(table.find(first_key), nullptr);
  EXPECT_FALSE(first.open());
  EXPECT_TRUE(first.pending.empty());

  Connection& second = table.open(11, t0 + 1s);
  EXPECT_EQ(&second, &first); // the slot, buffers and all
  EXPECT_EQ(second.fd, 11);
  EXPECT_EQ(table.find(first_key), nullptr);
  EXPECT_EQ(table.find(ConnectionTable::key_of(second)), &second);
  // A key past the slots, and one of a free slot.
  EXPECT_EQ(table.find(ConnectionTable::key_of(second) + 1), nullptr);
  table.release(second);
  EXPECT_EQ(table.find(ConnectionTable::key_of(second)), nullptr);
}

TEST_F(ConnectionTableTest, TheAgeListIsOldestFirstAndTheBudgetCountsWhatIsOpen) {
  Connection& a = table.open(10, t0);
  Connection& b = table.open(11, t0 + 1ms);
  Connection& c = table.open(12, t0 + 2ms);
  EXPECT_EQ(age_list(), (std::vector<const Connection*>{&a, &b, &c}));
  EXPECT_TRUE(table.full());
  // Also past the budget: the caller made room or closes it at once.
  Connection& d = table.open(13, t0 + 3ms);
  EXPECT_EQ(budget->open(), 4u);
  table.release(d);
  table.release(b);
  EXPECT_EQ(age_list(), (std::vector<const Connection*>{&a, &c}));
  EXPECT_FALSE(table.full());
  table.release(a);
  table.release(a); // once only
  EXPECT_EQ(age_list(), (std::vector<const Connection*>{&c}));
  EXPECT_EQ(budget->open(), 1u);
  table.release(c);
  EXPECT_EQ(table.oldest(), nullptr);
  EXPECT_EQ(budget->open(), 0u);
}

enum class Phase { Waiting, Reading, Writing, MadeElsewhere };

void put_in(Connection& c, Phase phase) {
  c.answering = phase == Phase::Writing || phase == Phase::MadeElsewhere;
  if (phase == Phase::Reading) {
    c.pending = "GET /credentials HTTP/1.1\r\n";
  }
  if (phase == Phase::Writing) {
    c.out = "HTTP/1.1 200 OK\r\n";
  }
}

// A connection opened at t0 (limit 1 s, grace 200 ms, idle spell 500 ms).
TEST_F(ConnectionTableTest, WhenAConnectionPastTheLimitEnds) {
  struct Case {
    const char* name;
    Phase phase;
    Clock::duration since; // after t0
    std::optional<Clock::duration> end;
  };
  const Case cases[] = {
      {"waits since before the limit: a whole idle spell past the limit", Phase::Waiting, 0ms,
       1500ms},
      {"waits since its last answer past the limit", Phase::Waiting, 1200ms, 1700ms},
      {"reads a request begun before the limit: the grace past the limit", Phase::Reading, 100ms,
       1200ms},
      {"reads a request begun past the limit", Phase::Reading, 1400ms, 1600ms},
      {"writes an answer its client does not take", Phase::Writing, 300ms, 1200ms},
      {"waits for the slow path", Phase::MadeElsewhere, 0ms, std::nullopt},
  };
  for (const Case& c : cases) {
    Connection& conn = table.open(10, t0);
    conn.since = t0 + c.since;
    put_in(conn, c.phase);
    EXPECT_FALSE(table.past_limit(conn, t0 + 999ms)) << c.name;
    EXPECT_TRUE(table.past_limit(conn, t0 + 1s)) << c.name;
    const auto end = table.end_of(conn);
    ASSERT_EQ(end.has_value(), c.end.has_value()) << c.name;
    if (c.end) {
      EXPECT_EQ(*end, t0 + *c.end) << c.name;
    }
    // Under the limit the limit is next; past it, the end.
    EXPECT_EQ(table.next_expiry(t0), t0 + 1s) << c.name;
    EXPECT_EQ(table.next_expiry(t0 + 1s), c.end ? std::optional(t0 + *c.end) : std::nullopt)
        << c.name;
    table.release(conn);
  }
  EXPECT_EQ(table.next_expiry(t0), std::nullopt);
}

TEST_F(ConnectionTableTest, ExpiryHandsOverWhatHasComeToItsEndOldestFirst) {
  Connection& old_waiting = table.open(10, t0);
  Connection& old_slow = table.open(11, t0);
  put_in(old_slow, Phase::MadeElsewhere);
  Connection& old_reading = table.open(12, t0 + 100ms);
  old_reading.since = t0 + 1100ms; // begun at its limit: its grace ends at 1.3 s
  put_in(old_reading, Phase::Reading);
  Connection& young = table.open(13, t0 + 900ms);
  // The reading one's grace ends before the waiting one's idle spell and the young one's limit.
  EXPECT_EQ(table.next_expiry(t0 + 1100ms), t0 + 1300ms);

  std::vector<const Connection*> ended;
  table.expire(t0 + 1500ms, [&](Connection& c) {
    ended.push_back(&c);
    table.release(c);
  });
  EXPECT_EQ(ended, (std::vector<const Connection*>{&old_waiting, &old_reading}));
  EXPECT_EQ(age_list(), (std::vector<const Connection*>{&old_slow, &young}));
  table.release(old_slow);
  table.release(young);
}

TEST_F(ConnectionTableTest, RoomIsMadeByTheOldestConnectionThatWaitsAndLetsItself) {
  Connection& reading = table.open(10, t0);
  put_in(reading, Phase::Reading);
  Connection& busy = table.open(11, t0 + 1ms);
  put_in(busy, Phase::Writing);
  Connection& got_a_request = table.open(12, t0 + 2ms);
  Connection& waiting = table.open(13, t0 + 3ms);
  std::vector<const Connection*> offered;
  // The first one offered turns out to have a request waiting: it is answered, not closed.
  EXPECT_TRUE(table.evict([&](Connection& c) {
    offered.push_back(&c);
    if (&c == &got_a_request) {
      return false;
    }
    table.release(c);
    return true;
  }));
  EXPECT_EQ(offered, (std::vector<const Connection*>{&got_a_request, &waiting}));
  EXPECT_EQ(age_list(), (std::vector<const Connection*>{&reading, &busy, &got_a_request}));
  // None but that one waits now.
  offered.clear();
  EXPECT_FALSE(table.evict([&](Connection& c) {
    offered.push_back(&c);
    return false;
  }));
  EXPECT_EQ(offered, (std::vector<const Connection*>{&got_a_request}));
  for (Connection* c : {&reading, &busy, &got_a_request}) {
    table.release(*c);
  }
}

} // namespace
} // namespace vantor::core
