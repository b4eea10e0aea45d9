#include "util/http_client.hpp"

#include "util/http_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vantor::util {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using http_detail::Clock;
using http_detail::Connection;
using http_detail::Deadlines;
using http_detail::Endpoints;
using http_detail::Exchanged;
using http_detail::make_error;
using http_detail::OutgoingMessage;
using http_detail::SslSession;
using http_detail::Target;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using ResolveChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Endpoints, std::string)>;

// getaddrinfo cannot be cancelled, so it runs on a thread of its own that the request may
// leave behind: a cancelled or timed-out request returns at once and the late answer is
// dropped.
asio::awaitable<Expected<Endpoints, HttpError>>
resolve(const Target& target, Clock::time_point deadline, std::chrono::milliseconds budget) {
  if (target.ip_literal) {
    co_return Endpoints{tcp::endpoint(asio::ip::make_address(target.host), target.port)};
  }
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<ResolveChannel>(executor, 1);
  std::thread([channel, host = target.host, port = target.port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    Endpoints endpoints;
    std::string failure;
    if (rc != 0) {
      failure = ::gai_strerror(rc);
    } else {
      for (auto* entry = found; entry != nullptr; entry = entry->ai_next) {
        tcp::endpoint endpoint;
        if (entry->ai_addrlen <= endpoint.capacity()) {
          std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
          endpoint.resize(entry->ai_addrlen);
          endpoints.push_back(endpoint);
        }
      }
      ::freeaddrinfo(found);
    }
    channel->try_send(boost::system::error_code{}, std::move(endpoints), std::move(failure));
  }).detach();

  asio::steady_timer timer(executor, deadline);
  auto outcome = co_await (channel->async_receive(kTuple) || timer.async_wait(kTuple));
  if (outcome.index() == 1) {
    if (std::get<0>(std::get<1>(outcome))) {
      co_return make_error(HttpErrorKind::Cancelled, "request cancelled");
    }
    co_return make_error(HttpErrorKind::Timeout,
                         fmt::format("connection timeout: could not resolve {} within {} ms",
                                     target.host, budget.count()));
  }
  auto& [ec, endpoints, failure] = std::get<0>(outcome);
  if (ec) {
    co_return make_error(HttpErrorKind::Cancelled, "request cancelled");
  }
  if (!failure.empty() || endpoints.empty()) {
    co_return make_error(HttpErrorKind::Connection,
                         fmt::format("connection failed: could not resolve {}: {}", target.host,
                                     failure.empty() ? std::string("no addresses") : failure));
  }
  co_return std::move(endpoints);
}

// Closed on its strand, where its timer's handler may still be waiting to run.
void close_on_strand(std::unique_ptr<Connection> connection) {
  if (connection) {
    auto strand = connection->strand;
    asio::post(strand, [doomed = std::move(connection)]() mutable { doomed.reset(); });
  }
}

// Connections the server may still keep open, at most this many per host, and no older than
// this (servers drop idle connections after about a minute, often sooner).
constexpr std::size_t kIdlePerHost = 8;
constexpr auto kIdleLimit = std::chrono::seconds(20);

// The idle connections and TLS sessions of one io_context, by scheme, host and port. A
// service of the io_context, so that they go before the io_context does: it is first made when
// a connection is handed back, after the services that connection stands on, and is therefore
// shut down before them.
class ConnectionPool : public asio::execution_context::service {
public:
  static inline asio::execution_context::id id;

  explicit ConnectionPool(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  std::unique_ptr<Connection> take(const std::string& host) {
    std::vector<std::unique_ptr<Connection>> stale;
    std::unique_ptr<Connection> found;
    const auto close_stale = [&] {
      for (auto& connection : stale) {
        close_on_strand(std::move(connection));
      }
    };
    {
      std::lock_guard lock(mutex_);
      auto& list = idle_[host];
      while (!list.empty() && !found) {
        auto candidate = std::move(list.back());
        list.pop_back();
        if (still_open(*candidate)) {
          found = std::move(candidate);
        } else {
          stale.push_back(std::move(candidate));
        }
      }
    }
    close_stale();
    return found;
  }

  void give(const std::string& host, std::unique_ptr<Connection> connection) {
    connection->idle_since = Clock::now();
    std::unique_ptr<Connection> dropped;
    {
      std::lock_guard lock(mutex_);
      auto& list = idle_[host];
      if (list.size() >= kIdlePerHost) {
        dropped = std::move(list.front());
        list.erase(list.begin());
      }
      list.push_back(std::move(connection));
    }
    close_on_strand(std::move(dropped));
  }

  SslSession session(const std::string& host) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(host);
    if (it == sessions_.end()) {
      return nullptr;
    }
    SSL_SESSION_up_ref(it->second.get());
    return SslSession(it->second.get());
  }

  void keep_session(const std::string& host, SslSession session) {
    std::lock_guard lock(mutex_);
    sessions_[host] = std::move(session);
  }

private:
  // No thread runs the io_context any more: the connections close here and now.
  void shutdown() override {
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
    sessions_.clear();
  }

  // Not too old, and nothing to read: a server that closed the connection (or wrote out of
  // turn) makes it readable.
  static bool still_open(Connection& connection) {
    if (Clock::now() - connection.idle_since > kIdleLimit) {
      return false;
    }
    auto& socket = connection.socket();
    if (!socket.is_open()) {
      return false;
    }
    pollfd fd{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&fd, 1, 0) == 0;
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
  std::map<std::string, SslSession> sessions_;
};

std::string pool_key(const Target& target) {
  return fmt::format("{}://{}:{}", target.tls ? "https" : "http", target.host, target.port);
}

ConnectionPool* existing_pool(asio::execution_context& context) {
  return asio::has_service<ConnectionPool>(context) ? &asio::use_service<ConnectionPool>(context)
                                                    : nullptr;
}

// A strand of its own, beside the caller's strand rather than inside it: the connection outlives
// the caller's task.
asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  return asio::make_strand(executor);
}

// One exchange on a connection, opened first when `endpoints` is given; runs on the
// connection's strand.
asio::awaitable<Exchanged> use_connection(Connection& connection, const Target& target,
                                          const Endpoints* endpoints,
                                          const OutgoingMessage& message, const HttpLimits& limits,
                                          const Deadlines& deadlines, SslSession session) {
  if (endpoints != nullptr) {
    if (auto failed = co_await connection.open(target, *endpoints, deadlines, std::move(session))) {
      co_return Exchanged{std::move(*failed)};
    }
  }
  co_return co_await connection.exchange(target, message, limits, deadlines.total);
}

asio::awaitable<HttpResult> run_request(const HttpRequest& request, const HttpLimits& limits) {
  auto parsed = http_detail::parse_target(request.url);
  if (!parsed) {
    co_return std::move(parsed).error();
  }
  const Target target = std::move(parsed).value();

  const auto verb = request.method == HttpMethod::Post ? http::verb::post : http::verb::get;
  OutgoingMessage message{verb, target.path_and_query, 11};
  message.set(http::field::host, target.host_header);
  message.set(http::field::user_agent, "vorn-vantor/" VANTOR_VERSION);
  for (const auto& header : request.headers) {
    if (!http_detail::valid_header(header)) {
      // The value may be a token: name only.
      co_return make_error(HttpErrorKind::InvalidRequest,
                           fmt::format("invalid HTTP header {}", header.name));
    }
    message.set(header.name, header.value);
  }
  message.keep_alive(true);
  message.body() = request.body;
  message.prepare_payload();

  const auto start = Clock::now();
  Deadlines deadlines;
  deadlines.total = start + limits.total_timeout;
  deadlines.connect = std::min(deadlines.total, start + limits.connect_timeout);
  deadlines.connect_budget = std::min(limits.connect_timeout, limits.total_timeout);

  auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  const std::string key = pool_key(target);
  // Only a request that may be sent twice goes out on a kept connection: the server may have
  // closed it just as the request went out, and then it is sent again on a new one.
  const bool idempotent = request.method == HttpMethod::Get || request.repeatable;

  std::unique_ptr<Connection> connection;
  if (idempotent) {
    if (auto* pool = existing_pool(context)) {
      connection = pool->take(key);
    }
  }
  if (connection) {
    auto kept = co_await asio::co_spawn(
        connection->strand,
        use_connection(*connection, target, nullptr, message, limits, deadlines, nullptr),
        asio::use_awaitable);
    if (kept.result.ok() || !kept.nothing_received) {
      if (kept.reusable) {
        asio::use_service<ConnectionPool>(context).give(key, std::move(connection));
      }
      close_on_strand(std::move(connection));
      co_return std::move(kept.result);
    }
    close_on_strand(std::move(connection));
  }

  auto resolved = co_await resolve(target, deadlines.connect, deadlines.connect_budget);
  if (!resolved) {
    co_return std::move(resolved).error();
  }
  Endpoints endpoints = std::move(resolved).value();
  if (!target.tls) {
    // A hosts file could map a loopback name elsewhere; plain HTTP never leaves the machine.
    std::erase_if(endpoints, [](const tcp::endpoint& e) {
      return !http_detail::is_loopback_address(e.address());
    });
    if (endpoints.empty()) {
      co_return make_error(HttpErrorKind::InvalidRequest,
                           fmt::format("refusing plain HTTP to {}: it does not resolve to "
                                       "a loopback address",
                                       target.host));
    }
  }

  SslSession session;
  if (target.tls) {
    connection = http_detail::tls_connection(connection_strand(executor));
    if (auto* pool = existing_pool(context)) {
      session = pool->session(key);
    }
  } else {
    connection = http_detail::plain_connection(connection_strand(executor));
  }
  auto fresh = co_await asio::co_spawn(connection->strand,
                                       use_connection(*connection, target, &endpoints, message,
                                                      limits, deadlines, std::move(session)),
                                       asio::use_awaitable);
  if (fresh.result.ok()) {
    auto& pool = asio::use_service<ConnectionPool>(context);
    if (SslSession kept = connection->session()) {
      pool.keep_session(key, std::move(kept));
    }
    if (fresh.reusable) {
      pool.give(key, std::move(connection));
    }
  }
  close_on_strand(std::move(connection));
  co_return std::move(fresh.result);
}

} // namespace

asio::awaitable<HttpResult> http_request(HttpRequest request, HttpLimits limits) {
  // Request and response bodies and the authorisation headers carry tokens: never logged.
  try {
    co_return co_await run_request(request, limits);
  } catch (const boost::system::system_error& e) {
    // An operation started after cancellation was requested throws instead of completing.
    if (e.code() == asio::error::operation_aborted) {
      co_return make_error(HttpErrorKind::Cancelled, "request cancelled");
    }
    co_return make_error(HttpErrorKind::Connection,
                         fmt::format("connection failed: {}", e.code().message()));
  }
}

} // namespace vantor::util
