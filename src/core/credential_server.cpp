#include "core/credential_server.hpp"

#include "core/connection_table.hpp"
#include "core/http_framing.hpp"
#include "util/descriptors.hpp"
#include "util/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

namespace vantor::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void throw_errno(int error) {
  throw boost::system::system_error(error, boost::system::system_category());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Connections

namespace {

using Clock = ConnectionClock;

// An answer made on the slow path, for the loop to send. It is put on the wire only then, when
// the loop knows whether the connection is to end after it.
struct Delivery {
  // The connection's, from ConnectionTable::key_of.
  std::uint64_t key;
  unsigned version = 11;
  bool head = false;
  // None: the handling failed, and the connection ends.
  std::optional<EndpointResponse> answer = {};
};

constexpr std::size_t kMaxPendingBytes = kMaxRequestHeaderBytes + kMaxRequestBodyBytes;
// Keys of the epoll set: a connection's slot (below kNotAConnection) and generation, a
// listening socket's index with kNotAConnection set, or the wake-up descriptor.
constexpr std::uint32_t kNotAConnection = 0x8000'0000U;
constexpr std::uint64_t kWakeKey = 0xffff'ffffU;
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// An accept that failed for want of resources, not because of one client.
bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

std::string error_text(int error) { return boost::system::system_category().message(error); }

ConnectionLimits connection_limits(const DaemonLimits& limits) {
  const auto in_clock = [](std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<Clock::duration>(d);
  };
  return {in_clock(limits.connection), in_clock(limits.connection_grace),
          in_clock(limits.connection_idle)};
}

// One endpoint served on one thread of its own: a loop over an epoll set of the group's
// listening sockets, the connections it accepted and a wake-up descriptor. Every loop of the
// group watches every listening socket, each registered exclusively, so the kernel wakes one
// loop that is waiting for each new connection, and a busy loop does not hold up the
// connections queued on its own socket. Each connection is registered once, edge-triggered, and
// closing it removes it, so a request on the cached path costs a receive and a send. Requests
// the cached path cannot answer are handled on the slow executor (`attach`), whose answers come
// back through the wake-up descriptor.
class ServingLoop : public std::enable_shared_from_this<ServingLoop> {
public:
  ServingLoop(int listener, std::vector<int> neighbours,
              std::shared_ptr<const CredentialEndpoint> endpoint,
              std::shared_ptr<DaemonState> state, std::shared_ptr<ConnectionBudget> budget)
      : listeners_(std::move(neighbours)), endpoint_(std::move(endpoint)), state_(std::move(state)),
        header_name_(auth_header_name(endpoint_->auth)),
        table_(connection_limits(state_->limits()), std::move(budget)) {
    listeners_.insert(listeners_.begin(), listener);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      fail_to_start(errno);
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      fail_to_start(errno);
    }
    epoll_event waking{EPOLLIN, {.u64 = kWakeKey}};
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &waking) != 0) {
      fail_to_start(errno);
    }
    for (const int fd : listeners_) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        fail_to_start(errno);
      }
    }
    if (const int error = watch_listeners(EPOLL_CTL_ADD); error != 0) {
      fail_to_start(error);
    }
    table_.budget().add_waker(wake_);
  }

  ~ServingLoop() { release(); }

  ServingLoop(const ServingLoop&) = delete;
  ServingLoop& operator=(const ServingLoop&) = delete;

  // Where requests the cached path cannot answer are handled; set before the loop runs.
  void attach(asio::any_io_executor slow) { slow_ = std::move(slow); }

  // Serves until stop; on the loop's own thread.
  void run() {
    try {
      serve();
    } catch (const std::exception& e) {
      util::log::error(kDaemonLogTarget, "Credential endpoint for {} failed: {}",
                       endpoint_->provider_id, e.what());
    }
    close_all();
    const std::lock_guard lock(mailbox_mutex_);
    ended_ = true;
    mailbox_.clear();
  }

  // From any thread.
  void stop() {
    {
      const std::lock_guard lock(mailbox_mutex_);
      stop_requested_ = true;
    }
    signal_wake();
  }

  // Cancels the slow handlings still running; on the slow executor, once the loop has ended.
  void cancel_slow() {
    slow_stopped_ = true;
    const auto running = slow_handlings_;
    for (const auto& signal : running) {
      signal->emit(asio::cancellation_type::terminal);
    }
  }

private:
  [[noreturn]] void fail_to_start(int error) {
    release();
    throw_errno(error);
  }

  void release() {
    if (wake_ >= 0) {
      table_.budget().remove_waker(wake_);
    }
    for (const int fd : {epoll_, wake_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    epoll_ = wake_ = -1;
    for (const int fd : listeners_) {
      ::close(fd);
    }
    listeners_.clear();
  }

  // Adds the listening sockets to the epoll set, or takes them out; the error, or 0. They are
  // level-triggered: a wake takes a few connections, and while more wait, the next comes.
  int watch_listeners(int operation) {
    for (std::uint32_t i = 0; i < listeners_.size(); ++i) {
      epoll_event listening{EPOLLIN | EPOLLEXCLUSIVE, {.u64 = kNotAConnection | i}};
      if (::epoll_ctl(epoll_, operation, listeners_[i], &listening) != 0) {
        return errno;
      }
    }
    return 0;
  }

  void signal_wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void serve() {
    std::array<epoll_event, 128> events;
    now_ = Clock::now();
    for (;;) {
      const int ready =
          ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_milliseconds());
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        throw_errno(errno);
      }
      now_ = Clock::now();
      for (int i = 0; i < ready; ++i) {
        const std::uint64_t key = events[i].data.u64;
        if (key == kWakeKey) {
          if (!take_mail()) {
            return;
          }
        } else if ((key & kNotAConnection) != 0) {
          accept_some(listeners_[key & ~kNotAConnection]);
        } else {
          on_event(key, events[i].events);
        }
      }
      if (paused_until_ && *paused_until_ <= now_) {
        paused_until_.reset();
        if (watch_listeners(EPOLL_CTL_ADD) != 0) {
          watch_listeners(EPOLL_CTL_DEL);
          paused_until_ = now_ + kAcceptPause;
        }
      }
      make_room_asked_for();
      expire();
    }
  }

  // Until the next connection reaches its limit or the end of its grace, or the accepts resume;
  // -1: no end.
  int wait_milliseconds() const {
    std::optional<Clock::time_point> due = table_.next_expiry(now_);
    if (paused_until_ && (!due || *paused_until_ < *due)) {
      due = paused_until_;
    }
    if (!due) {
      return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
  }

  // ----- accepting

  // A wake takes a few connections at once when they queue up, but not so many that this loop's
  // own connections wait, or that the neighbours go without.
  static constexpr int kAcceptsPerWake = 8;

  void accept_some(int listener) {
    for (int i = 0; i < kAcceptsPerWake && !paused_until_; ++i) {
      if (table_.full() && !table_.any_waiting()) {
        // Every connection here is busy: the newcomer stays in the backlog, rather than being
        // closed unanswered, while the other loops close one that waits.
        table_.budget().ask_for_room();
        pause_accepting();
        return;
      }
      if (!accept_one(listener)) {
        return;
      }
    }
  }

  // The accepts stop for a short while; the connections wait in the backlog meanwhile.
  void pause_accepting() {
    watch_listeners(EPOLL_CTL_DEL);
    paused_until_ = now_ + kAcceptPause;
  }

  // Another loop asked for room: the oldest connection here that waits for a request goes.
  void make_room_asked_for() {
    ConnectionBudget& budget = table_.budget();
    while (budget.room_wanted() && evict_waiting()) {
      budget.room_made();
    }
  }

  // False when nothing was taken: the queue is empty, or the accepts paused.
  bool accept_one(int listener) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      failing_ = false;
      admit(fd);
      return true;
    }
    // None left (another thread took it), or the client's own trouble (reset before it was
    // accepted, say): the next wake tells.
    const int error = errno;
    if (!out_of_resources(error)) {
      return false;
    }
    // Out of descriptors: what waits makes room, and the accepts stop for a short while
    // (the connections wait in the backlog meanwhile).
    if (!failing_) {
      util::log::warn(kDaemonLogTarget, "Credential endpoint for {} failed to accept: {}",
                      endpoint_->provider_id, error_text(error));
      failing_ = true;
    }
    evict_waiting();
    pause_accepting();
    return false;
  }

  void admit(int fd) {
    if (table_.full() && !evict_waiting()) {
      ::close(fd);
      util::log::debug(kDaemonLogTarget,
                       "Credential endpoint for {} has no room for another connection",
                       endpoint_->provider_id);
      return;
    }
    Connection& c = table_.open(fd, now_);
    // Readable only: room to write is asked for when an answer does not fit.
    epoll_event ev{EPOLLIN | EPOLLRDHUP | EPOLLET, {.u64 = ConnectionTable::key_of(c)}};
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      util::log::debug(kDaemonLogTarget, "Connection error on credential endpoint: {}",
                       error_text(errno));
      close(c);
    }
  }

  // ----- closing

  void close(Connection& c) {
    if (!c.open()) {
      return;
    }
    // Closing also takes it out of the epoll set.
    ::close(c.fd);
    table_.release(c);
  }

  void fail(Connection& c, std::string_view why) {
    util::log::debug(kDaemonLogTarget, "Connection error on credential endpoint: {}", why);
    close(c);
  }

  // Reads what the client sent since the last look, and answers it; true when the connection
  // still waits for a request after that. Closing one that waits without this could close a
  // socket with a request in it: that resets the connection and costs the request.
  bool still_waiting(Connection& c) {
    receive(c);
    return c.open() && ConnectionTable::waiting(c);
  }

  // Ends a connection after its last answer. Whatever a client that asked to keep it sent on is
  // read away first: a socket closed with unread bytes resets the connection, which may destroy
  // the answer before the client has read it.
  void close_after_answer(Connection& c) {
    if (c.client_keeps) {
      std::size_t dropped = 0;
      ssize_t n;
      while (dropped < kMaxPendingBytes &&
             ((n = ::recv(c.fd, scratch_.data(), scratch_.size(), 0)) > 0 ||
              (n < 0 && errno == EINTR))) {
        dropped += n > 0 ? static_cast<std::size_t>(n) : 0;
      }
    }
    close(c);
  }

  // Closes the oldest connection that waits for a request; false when none does.
  bool evict_waiting() {
    return table_.evict([this](Connection& c) {
      if (still_waiting(c)) {
        util::log::debug(kDaemonLogTarget,
                         "Closed an idle connection on the credential endpoint for {} to make room",
                         endpoint_->provider_id);
        close(c);
        return true;
      }
      return !c.open(); // it ended by itself meanwhile
    });
  }

  // Past the connection limit (ConnectionTable says when): one that waits for a request is
  // closed once what came meanwhile is read and answered; any other is cut.
  void expire() {
    table_.expire(now_, [this](Connection& c) {
      if (!ConnectionTable::waiting(c) || still_waiting(c)) {
        util::log::warn(kDaemonLogTarget, "Credential endpoint request timed out after 30s");
        close(c);
      }
    });
  }

  void close_all() {
    while (Connection* c = table_.oldest()) {
      close(*c);
    }
  }

  // ----- reading

  void on_event(std::uint64_t key, std::uint32_t events) {
    Connection* c = table_.find(key);
    if (c == nullptr) {
      return;
    }
    const std::uint32_t generation = c->generation;
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
      c->hung_up = true;
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
      if (c->answering) {
        c->unread = true;
      } else {
        receive(*c);
      }
    }
    if (c->open() && c->generation == generation && (events & (EPOLLOUT | EPOLLERR)) != 0 &&
        c->answering && !c->out.empty()) {
      if (write(*c) && !c->answering) {
        resume(*c);
      }
    }
  }

  // Reads and answers until the socket is drained or an answer has to wait; what is left then
  // stays in the socket until the answer is out, so a client that sends ahead is slowed down
  // rather than buffered.
  void receive(Connection& c) {
    c.unread = false;
    for (;;) {
      const ssize_t n = ::recv(c.fd, scratch_.data(), scratch_.size(), 0);
      if (n > 0) {
        if (ConnectionTable::waiting(c)) {
          c.since = now_; // a request begins
        }
        const auto size = static_cast<std::size_t>(n);
        if (!take_bytes(c, std::string_view(scratch_.data(), size))) {
          return;
        }
        if (c.answering) {
          c.unread = true;
          return;
        }
        if (size < scratch_.size() && !c.hung_up) {
          return; // drained: the next bytes come with the next edge
        }
        continue;
      }
      if (n == 0) {
        end_of_input(c);
        return;
      }
      const int error = errno;
      if (error == EINTR) {
        continue;
      }
      if (error != EAGAIN && error != EWOULDBLOCK) {
        fail(c, error_text(error));
      }
      return;
    }
  }

  // Parses and answers what was read; the bytes left wait in `pending`. False once the
  // connection is closed.
  bool take_bytes(Connection& c, std::string_view bytes) {
    if (!c.pending.empty()) {
      if (c.pending.size() + bytes.size() > kMaxPendingBytes) {
        fail(c, http::make_error_code(http::error::buffer_overflow).message());
        return false;
      }
      c.pending.append(bytes);
      return parse_pending(c);
    }
    if (!parse(c, bytes)) {
      return false;
    }
    if (!bytes.empty()) {
      c.pending.assign(bytes);
    }
    return true;
  }

  bool parse_pending(Connection& c) {
    std::string_view rest = c.pending;
    if (!parse(c, rest)) {
      return false;
    }
    c.pending.erase(0, c.pending.size() - rest.size());
    return true;
  }

  // Parses requests from `rest` and answers them, one at a time, until the bytes run out or
  // an answer has to wait; `rest` keeps what is left. False once the connection is closed.
  bool parse(Connection& c, std::string_view& rest) {
    while (!rest.empty() && !c.answering) {
      if (!c.parser) {
        c.parser.emplace(c.request, header_name_);
      }
      boost::system::error_code ec;
      const std::size_t used = c.parser->put(asio::const_buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(used);
      if (ec == http::error::need_more) {
        if (used == 0) {
          break;
        }
        continue;
      }
      if (ec) {
        fail(c, ec.message());
        return false;
      }
      if (c.parser->is_done()) {
        if (!answer(c)) {
          return false;
        }
      } else if (used == 0) {
        break;
      }
    }
    return true;
  }

  // The client ended its side with nothing left to answer.
  void end_of_input(Connection& c) {
    if (c.parser && c.parser->got_some()) {
      boost::system::error_code ec;
      c.parser->put_eof(ec);
      fail(c, ec ? ec.message() : http::make_error_code(http::error::partial_message).message());
      return;
    }
    close(c);
  }

  // After an answer went out: the next requests, from what was read already and then from
  // what waits in the socket.
  void resume(Connection& c) {
    if (!c.pending.empty() && !parse_pending(c)) {
      return;
    }
    if (c.open() && !c.answering && c.unread) {
      receive(c);
    }
  }

  // ----- answering

  struct Wire {
    CachedCredentials entry; // held, so that its address names it
    std::string keep_alive;
    std::string close;
  };

  // The whole HTTP/1.1 answers for a cache entry, made once per entry. Shared with the
  // connections that send them, which may outlive the entry's place here.
  const std::shared_ptr<const Wire>& wire(const CachedCredentials& cached) {
    auto& slot = wires_[cached.get()];
    if (!slot) {
      const EndpointResponse answer = cached_response(cached);
      slot = std::make_shared<const Wire>(Wire{cached, wire_response(answer, 11, true, false),
                                               wire_response(answer, 11, false, false)});
    }
    return slot;
  }

  // The provider's state as of the last change; taken again, under the lock, only after one.
  const ProviderState* snapshot() {
    const std::uint64_t revision = state_->revision();
    if (!snapshot_taken_ || revision != revision_) {
      snapshot_ = state_->provider_state(endpoint_->provider_id);
      revision_ = revision;
      snapshot_taken_ = true;
      // Answers for entries the cache no longer holds go.
      std::erase_if(wires_, [this](const auto& item) {
        if (!snapshot_) {
          return true;
        }
        const auto& cache = snapshot_->credential_cache;
        return std::none_of(cache.begin(), cache.end(),
                            [&](const auto& entry) { return entry.second.get() == item.first; });
      });
    }
    return snapshot_.get();
  }

  // Answers the request the parser has just finished. False once the connection is closed.
  bool answer(Connection& c) {
    const RequestParser& parser = *c.parser;
    const unsigned version = parser.version();
    const bool head = parser.head();
    c.client_keeps = parser.keep_alive();
    c.keep_alive = c.client_keeps && !table_.past_limit(c, now_);
    c.parser.reset();
    c.answering = true;

    // The endpoint's decision on this thread's snapshot; only a request that needs the plug-in
    // or the stored default leaves the thread.
    Decision decision = decide_request(*endpoint_, c.request, snapshot(), state_->now());
    if (decision.kind == Decision::Kind::Cached && version == 11 && !head) {
      const auto& cached = wire(*decision.cached);
      c.out = c.keep_alive ? cached->keep_alive : cached->close;
      if (!write(c)) {
        return false;
      }
      // Still waiting for room: the bytes are held, whatever becomes of the entry here.
      if (c.answering) {
        c.held = cached;
      }
      return true;
    }
    if (decision.kind == Decision::Kind::Answer || decision.kind == Decision::Kind::Cached) {
      const EndpointResponse answer =
          decision.answer ? std::move(*decision.answer) : cached_response(*decision.cached);
      c.own = wire_response(answer, version, c.keep_alive, head);
      c.out = c.own;
      return write(c);
    }
    handle_slowly(c, version, head);
    return true;
  }

  // Writes what is left of the answer; once it is all out, the connection waits for the next
  // request or, without keep-alive, ends. False once the connection is closed.
  bool write(Connection& c) {
    // The last answer is held back until the close, which sends it with the end of the stream
    // in one segment: one packet less for the client to take in.
    const int flags = MSG_NOSIGNAL | (c.keep_alive ? 0 : MSG_MORE);
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), flags);
      if (n >= 0) {
        c.out.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const int error = errno;
      if (error == EINTR) {
        continue;
      }
      if (error == EAGAIN || error == EWOULDBLOCK) {
        return wait_for_room(c);
      }
      fail(c, error_text(error));
      return false;
    }
    c.held.reset();
    c.answering = false;
    if (!c.keep_alive) {
      // Closing the socket sends the end of the stream.
      close_after_answer(c);
      return false;
    }
    c.since = now_;
    return true;
  }

  bool wait_for_room(Connection& c) {
    if (c.wants_output) {
      return true;
    }
    epoll_event ev{EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, {.u64 = ConnectionTable::key_of(c)}};
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev) != 0) {
      fail(c, error_text(errno));
      return false;
    }
    c.wants_output = true;
    return true;
  }

  // The whole handling, on the slow executor; its answer comes back as a delivery.
  void handle_slowly(Connection& c, unsigned version, bool head) {
    asio::post(slow_, [self = shared_from_this(), key = ConnectionTable::key_of(c),
                       request = c.request, version, head]() mutable {
      self->start_slow(Delivery{key, version, head}, std::move(request));
    });
  }

  // On the slow executor.
  void start_slow(Delivery target, EndpointRequest request) {
    if (slow_stopped_) {
      return;
    }
    auto signal = std::make_shared<asio::cancellation_signal>();
    slow_handlings_.push_back(signal);
    auto place = std::prev(slow_handlings_.end());
    asio::co_spawn(slow_, handle_credential_request(state_, endpoint_, std::move(request)),
                   asio::bind_cancellation_slot(
                       signal->slot(),
                       // Holds the signal, so the slot outlives the handling.
                       [self = shared_from_this(), signal, place,
                        target](std::exception_ptr failure, EndpointResponse answer) mutable {
                         self->slow_handlings_.erase(place);
                         if (failure) {
                           self->log_failure(failure);
                         } else {
                           target.answer = std::move(answer);
                         }
                         self->deliver(std::move(target));
                       }));
  }

  void log_failure(std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      // Cancelled: the endpoint is stopping.
      if (e.code() != asio::error::operation_aborted) {
        util::log::debug(kDaemonLogTarget, "Connection error on credential endpoint: {}", e.what());
      }
    } catch (const std::exception& e) {
      util::log::debug(kDaemonLogTarget, "Connection error on credential endpoint: {}", e.what());
    } catch (...) {
    }
  }

  // From the slow executor.
  void deliver(Delivery delivery) {
    bool first = false;
    {
      const std::lock_guard lock(mailbox_mutex_);
      if (ended_) {
        return;
      }
      first = mailbox_.empty();
      mailbox_.push_back(std::move(delivery));
    }
    if (first) {
      signal_wake();
    }
  }

  // Sends the answers delivered since the last wake; false when the loop is to stop.
  bool take_mail() {
    std::uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
    {
      const std::lock_guard lock(mailbox_mutex_);
      if (stop_requested_) {
        return false;
      }
      received_.swap(mailbox_);
    }
    for (Delivery& delivery : received_) {
      Connection* c = table_.find(delivery.key);
      if (c == nullptr) {
        continue; // closed meanwhile
      }
      if (!delivery.answer) {
        close(*c);
        continue;
      }
      c->own = wire_response(*delivery.answer, delivery.version, c->keep_alive, delivery.head);
      c->out = c->own;
      if (write(*c) && !c->answering) {
        resume(*c);
      }
    }
    received_.clear();
    return true;
  }

  // This loop's own listening socket first, then the group's others.
  std::vector<int> listeners_;
  int epoll_ = -1;
  int wake_ = -1;
  std::shared_ptr<const CredentialEndpoint> endpoint_;
  std::shared_ptr<DaemonState> state_;
  std::string_view header_name_;
  // The loop thread's.
  Clock::time_point now_;
  bool failing_ = false;
  std::optional<Clock::time_point> paused_until_;
  ConnectionTable table_;
  std::array<char, 16 * 1024> scratch_{};
  std::vector<Delivery> received_;
  ProviderStateSnapshot snapshot_;
  std::uint64_t revision_ = 0;
  bool snapshot_taken_ = false;
  std::unordered_map<const plugin::ContextCredentials*, std::shared_ptr<const Wire>> wires_;

  // Between the threads.
  std::mutex mailbox_mutex_;
  std::vector<Delivery> mailbox_;
  bool stop_requested_ = false;
  bool ended_ = false;

  // The slow executor's.
  asio::any_io_executor slow_;
  std::list<std::shared_ptr<asio::cancellation_signal>> slow_handlings_;
  bool slow_stopped_ = false;
};

// Runs the loop on a thread of its own until cancelled; the slow path runs here.
asio::awaitable<void> run_serving_loop(std::shared_ptr<ServingLoop> loop) {
  auto executor = co_await asio::this_coro::executor;
  loop->attach(executor);
  // Stops and joins the loop however this ends, the io_context going away with it included.
  struct Running {
    std::shared_ptr<ServingLoop> loop;
    std::thread thread;
    ~Running() {
      loop->stop();
      if (thread.joinable()) {
        thread.join();
      }
    }
  } running{loop, std::thread([loop] { loop->run(); })};
  asio::steady_timer parked(executor, asio::steady_timer::time_point::max());
  auto [ec] = co_await parked.async_wait(kTuple);
  (void)ec;
  loop->stop();
  running.thread.join();
  loop->cancel_slow();
}

} // namespace

asio::awaitable<void> serve_credential_endpoint(tcp::acceptor acceptor,
                                                std::shared_ptr<const CredentialEndpoint> endpoint,
                                                std::shared_ptr<DaemonState> state,
                                                std::shared_ptr<ConnectionBudget> budget,
                                                std::vector<int> neighbours) {
  if (!budget) {
    budget = std::make_shared<ConnectionBudget>(
        ConnectionBudget::for_descriptor_limit(util::descriptor_limit()));
  }
  int listener = -1;
  try {
    listener = acceptor.release();
  } catch (...) {
    for (const int fd : neighbours) {
      ::close(fd);
    }
    throw;
  }
  // Made here, not when the task first runs: the descriptors it needs are taken now.
  auto loop = std::make_shared<ServingLoop>(listener, std::move(neighbours), std::move(endpoint),
                                            std::move(state), std::move(budget));
  return run_serving_loop(std::move(loop));
}

} // namespace vantor::core
