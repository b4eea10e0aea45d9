#include "util/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vantor::util {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Endpoints = std::vector<tcp::endpoint>;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

HttpError make_error(HttpErrorKind kind, std::string message) {
  return HttpError{kind, std::move(message)};
}

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

struct Target {
  bool tls = false;
  std::string host; // as used for SNI and certificate checks; IPv6 without brackets
  bool ip_literal = false;
  std::uint16_t port = 0;
  std::string host_header;
  std::string path_and_query;
};

bool valid_host_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

Expected<Target, HttpError> parse_target(std::string_view url) {
  auto invalid = [&](std::string_view why) {
    return make_error(HttpErrorKind::InvalidRequest, fmt::format("invalid URL {}: {}", url, why));
  };
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) {
    return invalid(parsed.error().message());
  }
  const urls::url_view& u = *parsed;
  Target target;
  if (u.scheme_id() == urls::scheme::https) {
    target.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    return invalid("only http and https are supported");
  }
  if (u.has_userinfo()) {
    return invalid("credentials in the URL are not supported");
  }
  switch (u.host_type()) {
  case urls::host_type::ipv4:
    target.host = u.host_ipv4_address().to_string();
    target.ip_literal = true;
    break;
  case urls::host_type::ipv6:
    target.host = u.host_ipv6_address().to_string();
    target.ip_literal = true;
    break;
  case urls::host_type::name:
    target.host = std::string(u.encoded_host());
    if (!valid_host_name(target.host)) {
      return invalid("bad host name");
    }
    break;
  default:
    return invalid("missing or unsupported host");
  }
  target.port = target.tls ? 443 : 80;
  if (u.has_port()) {
    auto text = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 ||
        value > 65535) {
      return invalid("bad port");
    }
    target.port = static_cast<std::uint16_t>(value);
  }
  const std::string host_text =
      u.host_type() == urls::host_type::ipv6 ? "[" + target.host + "]" : target.host;
  const bool default_port = target.port == (target.tls ? 443 : 80);
  target.host_header = default_port ? host_text : fmt::format("{}:{}", host_text, target.port);
  target.path_and_query = std::string(u.encoded_path());
  if (target.path_and_query.empty()) {
    target.path_and_query = "/";
  }
  if (u.has_query()) {
    target.path_and_query += "?";
    target.path_and_query += std::string(u.encoded_query());
  }
  if (!target.tls && !is_loopback_host(target.host)) {
    return make_error(HttpErrorKind::InvalidRequest,
                      fmt::format("refusing plain HTTP to {}: only loopback hosts may be "
                                  "reached without TLS",
                                  target.host));
  }
  return target;
}

bool valid_header(const HttpHeader& header) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  const bool name_ok =
      !header.name.empty() && std::all_of(header.name.begin(), header.name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               kTokenExtra.find(c) != std::string_view::npos;
      });
  const bool value_ok =
      header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  return name_ok && value_ok;
}

bool is_loopback_address(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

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

std::atomic<bool> openssl_config_deferred{false};

ssl::context& tls_context() {
  static ssl::context context = [] {
    if (openssl_config_deferred.load()) {
      // What OpenSSL's own first use would have read: the system's TLS policy among it.
      CONF_modules_load_file(nullptr, nullptr,
                             CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE |
                                 CONF_MFLAGS_IGNORE_RETURN_CODES);
      ERR_clear_error();
    }
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
    return c;
  }();
  return context;
}

std::string endpoint_text(const Target& target) {
  return fmt::format("{}:{}", target.host, target.port);
}

HttpError read_error(const Target& target, const boost::system::error_code& ec,
                     const HttpLimits& limits) {
  if (ec == beast::error::timeout) {
    return make_error(HttpErrorKind::Timeout,
                      fmt::format("timeout: no complete reply from {} within {} ms",
                                  endpoint_text(target), limits.total_timeout.count()));
  }
  if (ec == asio::error::operation_aborted) {
    return make_error(HttpErrorKind::Cancelled, "request cancelled");
  }
  if (ec == http::error::body_limit) {
    return make_error(HttpErrorKind::BodyTooLarge,
                      fmt::format("response body from {} exceeds {} bytes", endpoint_text(target),
                                  limits.max_body_bytes));
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    return make_error(HttpErrorKind::Connection,
                      fmt::format("connection closed by {} before the reply was complete",
                                  endpoint_text(target)));
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return make_error(HttpErrorKind::Protocol, fmt::format("invalid HTTP reply from {}: {}",
                                                           endpoint_text(target), ec.message()));
  }
  return make_error(HttpErrorKind::Connection,
                    fmt::format("connection to {} failed while reading the reply: {}",
                                endpoint_text(target), ec.message()));
}

// One open connection to a host. Everything done with it, its timer included, runs on its own
// strand, so that it can pass between tasks on different threads of the daemon.
struct Connection {
  asio::any_io_executor strand;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<ssl::stream<beast::tcp_stream>> secure;
  Clock::time_point idle_since{};

  beast::tcp_stream& tcp() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
};

// Closed on its strand, where its timer's handler may still be waiting to run.
void close_on_strand(std::unique_ptr<Connection> connection) {
  if (connection) {
    auto strand = connection->strand;
    asio::post(strand, [doomed = std::move(connection)]() mutable { doomed.reset(); });
  }
}

struct SslSessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SslSession = std::unique_ptr<SSL_SESSION, SslSessionFree>;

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
    auto& socket = connection.tcp().socket();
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

struct Exchanged {
  HttpResult result;
  // The reply was read whole and the server keeps the connection open.
  bool reusable = false;
  // Nothing of a reply came before the failure: a server that had closed a reused connection.
  bool nothing_received = false;
};

template <class Stream>
asio::awaitable<Exchanged> exchange(Stream& stream, const Target& target,
                                    const http::request<http::string_body>& request,
                                    const HttpLimits& limits, Clock::time_point deadline) {
  auto& tcp_layer = beast::get_lowest_layer(stream);
  tcp_layer.expires_at(deadline);
  auto [write_ec, written] = co_await http::async_write(stream, request, kTuple);
  (void)written;
  if (write_ec) {
    if (write_ec == beast::error::timeout || write_ec == asio::error::operation_aborted) {
      co_return Exchanged{read_error(target, write_ec, limits)};
    }
    co_return Exchanged{
        make_error(HttpErrorKind::Connection,
                   fmt::format("connection to {} failed while sending the request: {}",
                               endpoint_text(target), write_ec.message())),
        false, true};
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(limits.max_body_bytes);
  parser.header_limit(kMaxHeaderBytes);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  (void)read;
  if (read_ec) {
    const bool timed_out =
        read_ec == beast::error::timeout || read_ec == asio::error::operation_aborted;
    co_return Exchanged{read_error(target, read_ec, limits), false,
                        !timed_out && !parser.got_some() && buffer.size() == 0};
  }
  auto message = parser.release();
  HttpResponse response;
  response.status = message.result_int();
  for (const auto& field : message) {
    response.headers.push_back(
        HttpHeader{std::string(field.name_string()), std::string(field.value())});
  }
  response.body = std::move(message.body());
  // Bytes after the reply would be taken for the next one.
  const bool reusable = message.keep_alive() && buffer.size() == 0;
  tcp_layer.expires_never();
  co_return Exchanged{std::move(response), reusable, false};
}

HttpError connect_error(const Target& target, const boost::system::error_code& ec,
                        std::chrono::milliseconds budget) {
  if (ec == beast::error::timeout) {
    return make_error(HttpErrorKind::Timeout,
                      fmt::format("connection timeout: could not connect to {} within {} ms",
                                  endpoint_text(target), budget.count()));
  }
  if (ec == asio::error::operation_aborted) {
    return make_error(HttpErrorKind::Cancelled, "request cancelled");
  }
  return make_error(HttpErrorKind::Connection,
                    fmt::format("connection failed: {}: {}", endpoint_text(target), ec.message()));
}

struct Deadlines {
  Clock::time_point total;
  Clock::time_point connect;
  std::chrono::milliseconds connect_budget;
};

// Connects (and shakes hands, resuming the host's last TLS session when there is one).
asio::awaitable<std::optional<HttpError>>
open_connection(Connection& connection, const Target& target, const Endpoints& endpoints,
                const Deadlines& deadlines, SslSession session) {
  auto& tcp_layer = connection.tcp();
  tcp_layer.expires_at(deadlines.connect);
  auto [connect_ec, endpoint] = co_await tcp_layer.async_connect(endpoints, kTuple);
  (void)endpoint;
  if (connect_ec) {
    co_return connect_error(target, connect_ec, deadlines.connect_budget);
  }
  if (!connection.secure) {
    co_return std::nullopt;
  }
  auto& stream = *connection.secure;
  if (!target.ip_literal &&
      !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
    co_return make_error(
        HttpErrorKind::Tls,
        fmt::format("TLS connection failed: cannot set server name {}", target.host));
  }
  stream.set_verify_mode(ssl::verify_peer);
  // OpenSSL's own check of the name, so that a mismatch is reported as one.
  X509_VERIFY_PARAM* check = SSL_get0_param(stream.native_handle());
  X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int name_set = target.ip_literal
                           ? X509_VERIFY_PARAM_set1_ip_asc(check, target.host.c_str())
                           : X509_VERIFY_PARAM_set1_host(check, target.host.c_str(), 0);
  if (name_set != 1) {
    co_return make_error(
        HttpErrorKind::Tls,
        fmt::format("TLS connection failed: cannot check the certificate for {}", target.host));
  }
  if (session) {
    // A session the server no longer knows only means a full handshake.
    SSL_set_session(stream.native_handle(), session.get());
  }
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (handshake_ec) {
    if (handshake_ec == beast::error::timeout || handshake_ec == asio::error::operation_aborted) {
      co_return connect_error(target, handshake_ec, deadlines.connect_budget);
    }
    const long verify = SSL_get_verify_result(stream.native_handle());
    std::string reason = verify != X509_V_OK ? std::string(X509_verify_cert_error_string(verify))
                                             : handshake_ec.message();
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      reason = fmt::format("the certificate is for another host, not {} ({})", target.host, reason);
    }
    co_return make_error(HttpErrorKind::Tls, fmt::format("TLS connection failed: {}: {}",
                                                         endpoint_text(target), reason));
  }
  co_return std::nullopt;
}

// One exchange on a connection, opened first when `endpoints` is given; runs on the
// connection's strand.
asio::awaitable<Exchanged> use_connection(Connection& connection, const Target& target,
                                          const Endpoints* endpoints,
                                          const http::request<http::string_body>& message,
                                          const HttpLimits& limits, const Deadlines& deadlines,
                                          SslSession session) {
  if (endpoints != nullptr) {
    if (auto failed = co_await open_connection(connection, target, *endpoints, deadlines,
                                               std::move(session))) {
      co_return Exchanged{std::move(*failed)};
    }
  }
  if (connection.secure) {
    co_return co_await exchange(*connection.secure, target, message, limits, deadlines.total);
  }
  co_return co_await exchange(*connection.plain, target, message, limits, deadlines.total);
}

asio::awaitable<HttpResult> run_request(const HttpRequest& request, const HttpLimits& limits) {
  auto parsed = parse_target(request.url);
  if (!parsed) {
    co_return std::move(parsed).error();
  }
  const Target target = std::move(parsed).value();

  const auto verb = request.method == HttpMethod::Post ? http::verb::post : http::verb::get;
  http::request<http::string_body> message{verb, target.path_and_query, 11};
  message.set(http::field::host, target.host_header);
  message.set(http::field::user_agent, "vorn-vantor/" VANTOR_VERSION);
  for (const auto& header : request.headers) {
    if (!valid_header(header)) {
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
    std::erase_if(endpoints,
                  [](const tcp::endpoint& e) { return !is_loopback_address(e.address()); });
    if (endpoints.empty()) {
      co_return make_error(HttpErrorKind::InvalidRequest,
                           fmt::format("refusing plain HTTP to {}: it does not resolve to "
                                       "a loopback address",
                                       target.host));
    }
  }

  connection = std::make_unique<Connection>();
  connection->strand = connection_strand(executor);
  SslSession session;
  if (target.tls) {
    connection->secure =
        std::make_unique<ssl::stream<beast::tcp_stream>>(connection->strand, tls_context());
    if (auto* pool = existing_pool(context)) {
      session = pool->session(key);
    }
  } else {
    connection->plain = std::make_unique<beast::tcp_stream>(connection->strand);
  }
  auto fresh = co_await asio::co_spawn(connection->strand,
                                       use_connection(*connection, target, &endpoints, message,
                                                      limits, deadlines, std::move(session)),
                                       asio::use_awaitable);
  if (fresh.result.ok()) {
    auto& pool = asio::use_service<ConnectionPool>(context);
    if (connection->secure) {
      if (SSL_SESSION* kept = SSL_get1_session(connection->secure->native_handle())) {
        pool.keep_session(key, SslSession(kept));
      }
    }
    if (fresh.reusable) {
      pool.give(key, std::move(connection));
    }
  }
  close_on_strand(std::move(connection));
  co_return std::move(fresh.result);
}

} // namespace

void openssl_started_without_config() { openssl_config_deferred.store(true); }

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (iequals(header.name, name)) {
      return header.value;
    }
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost")) {
    return true;
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && is_loopback_address(address);
}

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

std::optional<std::string> build_url(std::string_view base, std::string_view path,
                                     const QueryParams& query) {
  auto parsed = urls::parse_absolute_uri(base);
  if (!parsed ||
      (parsed->scheme_id() != urls::scheme::http && parsed->scheme_id() != urls::scheme::https)) {
    return std::nullopt;
  }
  urls::url url(*parsed);
  std::string full_path(url.encoded_path());
  while (!full_path.empty() && full_path.back() == '/') {
    full_path.pop_back();
  }
  if (path.empty() || path.front() != '/') {
    full_path += '/';
  }
  full_path += path;
  url.set_encoded_path(full_path);
  std::string encoded;
  for (const auto& [name, value] : query) {
    if (!encoded.empty()) {
      encoded += '&';
    }
    encoded += urls::encode(name, urls::unreserved_chars);
    encoded += '=';
    encoded += urls::encode(value, urls::unreserved_chars);
  }
  if (query.empty()) {
    url.remove_query();
  } else {
    url.set_encoded_query(encoded);
  }
  url.remove_fragment();
  return std::string(url.buffer());
}

namespace {

void form_encode_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
}

} // namespace

std::string form_urlencode(const QueryParams& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) {
      out += '&';
    }
    form_encode_into(out, name);
    out += '=';
    form_encode_into(out, value);
  }
  return out;
}

} // namespace vantor::util
