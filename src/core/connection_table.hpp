// The bookkeeping of a serving loop's open connections, apart from their sockets: slots reused
// with their buffers, the generations that tell a late event from a live connection, the age
// list (oldest first), when each connection is to end, and which one makes room. Nothing here
// reads, writes or closes a socket: the loop does that, and tells the table.
#pragma once

#include "core/connection_budget.hpp"
#include "core/credential_request.hpp"
#include "core/http_framing.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::core {

using ConnectionClock = std::chrono::steady_clock;

// One open connection of a serving loop. The table keeps these in slots and reuses them,
// buffers and all; a connection is named by its slot and the slot's generation (key_of), so
// that an event that comes for a connection already closed (its socket still held by a child
// process between fork and exec, say) finds a newer generation and is dropped.
struct Connection {
  bool open() const { return fd >= 0; }

  int fd = -1;
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  ConnectionClock::time_point started;
  // When it last began to wait for a request, or, once bytes of one came, to read and answer it.
  ConnectionClock::time_point since;
  // The age list, oldest first.
  Connection* older = nullptr;
  Connection* newer = nullptr;
  // An answer is on its way: being made on the slow path, or not all written yet. Nothing
  // further is parsed meanwhile, so answers go out in the order of the requests.
  bool answering = false;
  // Bytes may wait in the socket: reading stopped while an answer was on its way.
  bool unread = false;
  // The end of the stream was announced: a short read no longer means the socket is drained.
  bool hung_up = false;
  bool keep_alive = true;
  // The client asked to keep the connection: when it ends anyway, what the client sent on is
  // read away first.
  bool client_keeps = true;
  // Waits for room to write too.
  bool wants_output = false;
  EndpointRequest request;
  std::optional<RequestParser> parser;
  // Bytes received and not parsed yet.
  std::string pending;
  // What is left to write: from the loop's cached answers or from `own`.
  std::string_view out;
  std::shared_ptr<const void> held;
  std::string own;
};

// When connections end; from DaemonLimits.
struct ConnectionLimits {
  // The age past which a connection ends at a request boundary: a request read later gets the
  // last answer.
  ConnectionClock::duration age;
  // How long past that a request still being read, or an answer its client does not take, may
  // go on before the connection is cut.
  ConnectionClock::duration grace;
  // How long past that a connection may wait for its next request.
  ConnectionClock::duration idle_spell;
};

class ConnectionTable {
public:
  using Clock = ConnectionClock;

  ConnectionTable(ConnectionLimits limits, std::shared_ptr<ConnectionBudget> budget);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // The budget is spent: a new connection needs another to make room.
  bool full() const { return budget_->full(); }
  ConnectionBudget& budget() const { return *budget_; }

  // The connection on `fd`, accepted at `now`: the newest, counted in the budget (also past
  // it: the caller made room, or the connection goes at once).
  Connection& open(int fd, Clock::time_point now);
  // Takes the connection out once its socket is closed: out of the age list and the budget, its
  // generation moved on, its state reset and its small buffers kept for the slot's next one.
  void release(Connection& c);

  // Its key in the loop's epoll set: generation and slot.
  static std::uint64_t key_of(const Connection& c) {
    return (std::uint64_t{c.generation} << 32) | c.slot;
  }
  // The open connection that `key` named; null once that one has gone.
  Connection* find(std::uint64_t key) {
    const auto slot = static_cast<std::uint32_t>(key);
    if (slot >= slots_.size()) {
      return nullptr;
    }
    Connection& c = *slots_[slot];
    return c.open() && c.generation == static_cast<std::uint32_t>(key >> 32) ? &c : nullptr;
  }
  Connection* oldest() const { return oldest_; }

  // The connection limit ends a connection at a request boundary, so that it never costs a
  // request: a request read past it gets the last answer, with "Connection: close"; one read
  // before it is answered as asked, however long the slow path takes (the plug-in calls have
  // limits of their own). A connection that waits for a request past the limit is closed once
  // it has waited a whole idle spell past the limit, after the loop has read what came
  // meanwhile. One that is still reading a request, or whose client does not take its answer,
  // gets a short grace and is then cut: slow clients still go.
  bool past_limit(const Connection& c, Clock::time_point now) const {
    return c.started + limits_.age <= now;
  }
  static bool reading(const Connection& c) {
    return !c.pending.empty() || (c.parser && c.parser->got_some());
  }
  static bool waiting(const Connection& c) { return !c.answering && !reading(c); }
  // Whether some open connection waits for a request, and so could make room.
  bool any_waiting() const {
    for (const Connection* c = oldest_; c != nullptr; c = c->newer) {
      if (waiting(*c)) {
        return true;
      }
    }
    return false;
  }
  // Its answer is being made on the slow path.
  static bool made_elsewhere(const Connection& c) { return c.answering && c.out.empty(); }
  // When a connection past the limit is to end; none while its answer is being made.
  std::optional<Clock::time_point> end_of(const Connection& c) const;

  // When expire() next has something to do; none when nothing is open.
  std::optional<Clock::time_point> next_expiry(Clock::time_point now) const;

  // Hands `end` each connection whose end has come at `now`, oldest first; `end` may release
  // that connection, and no other.
  template <class End> void expire(Clock::time_point now, End&& end) {
    for (Connection* c = oldest_; c != nullptr && past_limit(*c, now);) {
      Connection* const next = c->newer;
      if (const auto at = end_of(*c); at && *at <= now) {
        end(*c);
      }
      c = next;
    }
  }

  // Offers the connections that wait for a request, oldest first, to `make_room` until it
  // returns true (it released one, or one ended by itself); false when none made room.
  // `make_room` may release the connection it is given, and no other.
  template <class MakeRoom> bool evict(MakeRoom&& make_room) {
    for (Connection* c = oldest_; c != nullptr;) {
      Connection* const next = c->newer;
      if (waiting(*c) && make_room(*c)) {
        return true;
      }
      c = next;
    }
    return false;
  }

private:
  const ConnectionLimits limits_;
  const std::shared_ptr<ConnectionBudget> budget_;
  std::vector<std::unique_ptr<Connection>> slots_;
  std::vector<std::uint32_t> free_;
  Connection* oldest_ = nullptr;
  Connection* newest_ = nullptr;
};

} // namespace vantor::core
