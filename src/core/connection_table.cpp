/*
 * Keeps a serving loop's connections in reusable slots, linked into a list ordered by age. open
 * takes a free slot or grows the vector, links the connection as the newest and charges the
 * budget. release unlinks it and moves its generation on, so old keys miss. It then resets its
 * state and returns the slot to the free list. end_of and next_expiry work out deadlines from the
 * age limit plus either the idle spell or the grace.
 */
#include "core/connection_table.hpp"

#include <algorithm>
#include <utility>

namespace vantor::core {

ConnectionTable::ConnectionTable(ConnectionLimits limits, std::shared_ptr<ConnectionBudget> budget)
    : limits_(limits), budget_(std::move(budget)) {}

Connection& ConnectionTable::open(int fd, Clock::time_point now) {
  Connection* c = nullptr;
  if (free_.empty()) {
    auto fresh = std::make_unique<Connection>();
    // A slot's index is fixed for its life because slots_ only grows, and unique_ptr keeps each
    // Connection's address stable for the age-list pointers.
    fresh->slot = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back(std::move(fresh));
    c = slots_.back().get();
  } else {
    c = slots_[free_.back()].get();
    free_.pop_back();
  }
  c->fd = fd;
  c->started = c->since = now;
  // Charged even when the budget is already spent: the caller has made room or closes the
  // connection at once.
  budget_->take();
  c->older = newest_;
  if (newest_ != nullptr) {
    newest_->newer = c;
  } else {
    oldest_ = c;
  }
  newest_ = c;
  return *c;
}

void ConnectionTable::release(Connection& c) {
  // A second release of the same connection does nothing, because the first one set fd to -1. A
  // null neighbour means c was at one end of the list, so oldest_ or newest_ moves instead.
  if (!c.open()) {
    return;
  }
  (c.older != nullptr ? c.older->newer : oldest_) = c.newer;
  (c.newer != nullptr ? c.newer->older : newest_) = c.older;
  c.older = c.newer = nullptr;
  c.fd = -1;
  // Any key made by key_of before this now fails find, even after the slot is reused; the counter
  // wraps at 2^32.
  ++c.generation;
  budget_->give_back();
  c.answering = c.unread = c.hung_up = c.wants_output = false;
  c.keep_alive = c.client_keeps = true;
  c.parser.reset();
  c.out = {};
  c.held.reset();
  // Large buffers go; small ones are kept for the next connection.
  constexpr std::size_t kKept = 4096;
  for (std::string* buffer : {&c.pending, &c.own}) {
    if (buffer->capacity() > kKept) {
      std::string().swap(*buffer);
    } else {
      buffer->clear();
    }
  }
  free_.push_back(c.slot);
}

std::optional<ConnectionTable::Clock::time_point>
ConnectionTable::end_of(const Connection& c) const {
  if (made_elsewhere(c)) {
    return std::nullopt;
  }
  // Example: started 0, age 60s, since 70s, waiting, idle_spell 5s gives max(70, 60) + 5 = 75s.
  return std::max(c.since, c.started + limits_.age) +
         (waiting(c) ? limits_.idle_spell : limits_.grace);
}

std::optional<ConnectionTable::Clock::time_point>
ConnectionTable::next_expiry(Clock::time_point now) const {
  std::optional<Clock::time_point> due;
  const auto earliest = [&](Clock::time_point at) {
    if (!due || at < *due) {
      due = at;
    }
  };
  // Connections are linked in the order they opened, so the first one not yet past the age limit
  // bounds every newer one.
  for (const Connection* c = oldest_; c != nullptr; c = c->newer) {
    const Clock::time_point limit = c->started + limits_.age;
    if (limit > now) {
      earliest(limit); // the rest are younger
      break;
    }
    if (const auto end = end_of(*c)) {
      earliest(*end);
    }
  }
  return due;
}

} // namespace vantor::core
