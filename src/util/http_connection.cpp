/*
 * Provides the plain-HTTP connection and the error texts that both connection kinds share.
 * PlainConnection owns a Beast TCP stream bound to the connection's strand: open hands that stream
 * to connect_tcp, which gives it the connect deadline, and exchange hands it to the shared
 * http_detail::exchange. Failures come back as HttpError values from connect_error or read_error,
 * which turn an error code into a kind and a text naming the target.
 */
#include "util/http_connection.hpp"
#include "util/http_exchange.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

namespace vantor::util::http_detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

class PlainConnection final : public Connection {
public:
  // The base is built before the members, so `strand` is already set when the stream is bound to
  // it, and the stream's timer runs on that strand too.
  explicit PlainConnection(asio::any_io_executor strand_executor)
      : Connection(std::move(strand_executor)), stream_(strand) {}

  asio::ip::tcp::socket& socket() override { return stream_.socket(); }

  // Plain HTTP has no TLS session to resume, so the session is dropped unused.
  asio::awaitable<std::optional<HttpError>> open(const Target& target, const Endpoints& endpoints,
                                                 const Deadlines& deadlines,
                                                 SslSession /*session*/) override {
    return connect_tcp(stream_, target, endpoints, deadlines);
  }

  asio::awaitable<Exchanged> exchange(const Target& target, const OutgoingMessage& request,
                                      const HttpLimits& limits,
                                      Clock::time_point deadline) override {
    return http_detail::exchange(stream_, target, request, limits, deadline);
  }

private:
  beast::tcp_stream stream_;
};

} // namespace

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
  // These are tested before the category check below because the HTTP ones among them, like
  // body_limit above, belong to that category and would otherwise be reported as Protocol.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    return make_error(HttpErrorKind::Connection,
                      fmt::format("connection closed by {} before the reply was complete",
                                  endpoint_text(target)));
  }
  // Any other code of Beast's HTTP category, found by comparing with a known member of it, means
  // the reply was not valid HTTP.
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return make_error(HttpErrorKind::Protocol, fmt::format("invalid HTTP reply from {}: {}",
                                                           endpoint_text(target), ec.message()));
  }
  // Connection-kind texts contain "connection" and timeout texts contain "timeout", which are the
  // words that text-only callers classify by.
  return make_error(HttpErrorKind::Connection,
                    fmt::format("connection to {} failed while reading the reply: {}",
                                endpoint_text(target), ec.message()));
}

HttpError connect_error(const Target& target, const boost::system::error_code& ec,
                        std::chrono::milliseconds budget) {
  // The budget appears only in the text, because the stream's expiry came from deadlines.connect.
  // With the default limits (10000 ms connect, 30000 ms total), the text reads "within 10000 ms".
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

asio::awaitable<std::optional<HttpError>> connect_tcp(beast::tcp_stream& stream,
                                                      const Target& target,
                                                      const Endpoints& endpoints,
                                                      const Deadlines& deadlines) {
  // The expiry covers the whole attempt across all endpoints, so time spent on a failing first
  // address is lost to the others.
  stream.expires_at(deadlines.connect);
  // Endpoints are tried in order until one connects, and the one that did is not needed.
  auto [connect_ec, endpoint] = co_await stream.async_connect(endpoints, kTuple);
  (void)endpoint;
  if (connect_ec) {
    co_return connect_error(target, connect_ec, deadlines.connect_budget);
  }
  co_return std::nullopt;
}

std::unique_ptr<Connection> plain_connection(asio::any_io_executor strand) {
  return std::make_unique<PlainConnection>(std::move(strand));
}

} // namespace vantor::util::http_detail
