// The parts of the HTTP client (util/http_client) that its units share: the parsed target, the
// connection to a host (plain in util/http_connection.cpp, TLS in util/http_tls.cpp, so that
// each stream's Beast operations are compiled once, in one unit) and the error texts. Only the
// client's own units include it.
#pragma once

#include "util/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::util::http_detail {

using Clock = std::chrono::steady_clock;
using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
using OutgoingMessage = boost::beast::http::request<boost::beast::http::string_body>;

HttpError make_error(HttpErrorKind kind, std::string message);

struct Target {
  bool tls = false;
  std::string host; // as used for SNI and certificate checks; IPv6 without brackets
  bool ip_literal = false;
  std::uint16_t port = 0;
  std::string host_header;
  std::string path_and_query;
};

Expected<Target, HttpError> parse_target(std::string_view url);
bool valid_header(const HttpHeader& header);
bool is_loopback_address(const boost::asio::ip::address& address);
std::string endpoint_text(const Target& target);

// A failed write or read, and a failed connect or handshake, as the caller is told them.
HttpError read_error(const Target& target, const boost::system::error_code& ec,
                     const HttpLimits& limits);
HttpError connect_error(const Target& target, const boost::system::error_code& ec,
                        std::chrono::milliseconds budget);

struct SslSessionFree {
  void operator()(SSL_SESSION* session) const;
};
using SslSession = std::unique_ptr<SSL_SESSION, SslSessionFree>;

struct Deadlines {
  Clock::time_point total;
  Clock::time_point connect;
  std::chrono::milliseconds connect_budget;
};

struct Exchanged {
  HttpResult result;
  // The reply was read whole and the server keeps the connection open.
  bool reusable = false;
  // Nothing of a reply came before the failure: a server that had closed a reused connection.
  bool nothing_received = false;
};

// One open connection to a host. Everything done with it, its timer included, runs on its own
// strand, so that it can pass between tasks on different threads of the daemon.
class Connection {
public:
  explicit Connection(boost::asio::any_io_executor strand_executor)
      : strand(std::move(strand_executor)) {}
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const boost::asio::any_io_executor strand;
  Clock::time_point idle_since{};

  virtual boost::asio::ip::tcp::socket& socket() = 0;
  // Connects (and shakes hands, resuming the host's last TLS session when there is one).
  virtual boost::asio::awaitable<std::optional<HttpError>> open(const Target& target,
                                                                const Endpoints& endpoints,
                                                                const Deadlines& deadlines,
                                                                SslSession session) = 0;
  // Sends the request and reads the whole reply.
  virtual boost::asio::awaitable<Exchanged> exchange(const Target& target,
                                                     const OutgoingMessage& request,
                                                     const HttpLimits& limits,
                                                     Clock::time_point deadline) = 0;
  // The TLS session to resume on the host's next connection; none for plain HTTP.
  virtual SslSession session() { return nullptr; }
};

std::unique_ptr<Connection> plain_connection(boost::asio::any_io_executor strand);
std::unique_ptr<Connection> tls_connection(boost::asio::any_io_executor strand);

} // namespace vantor::util::http_detail
