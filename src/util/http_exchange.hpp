// The exchange on an open stream, written once for both kinds of connection and compiled in
// their units (util/http_connection.cpp, util/http_tls.cpp), and the TCP connect they share.
#pragma once

#include "util/http_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace vantor::util::http_detail {

// Makes each awaited operation return its error code in a tuple instead of throwing, so failures
// can be sorted by kind below.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Connects the stream to the first endpoint that answers before the connect deadline.
boost::asio::awaitable<std::optional<HttpError>> connect_tcp(boost::beast::tcp_stream& stream,
                                                             const Target& target,
                                                             const Endpoints& endpoints,
                                                             const Deadlines& deadlines);

template <class Stream>
boost::asio::awaitable<Exchanged> exchange(Stream& stream, const Target& target,
                                           const OutgoingMessage& request, const HttpLimits& limits,
                                           Clock::time_point deadline) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  auto& tcp_layer = beast::get_lowest_layer(stream);
  // The deadline is set on the TCP layer beneath any TLS layer, so one budget covers the write and
  // the read; only a full reply clears it below.
  tcp_layer.expires_at(deadline);
  auto [write_ec, written] = co_await http::async_write(stream, request, kTuple);
  (void)written;
  if (write_ec) {
    // A timeout or abort while sending is worded through read_error, the same as one while
    // receiving.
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
  // The parser fails the read once the body passes max_body_bytes or the header passes 64 KiB.
  parser.body_limit(limits.max_body_bytes);
  parser.header_limit(kMaxHeaderBytes);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  (void)read;
  if (read_ec) {
    const bool timed_out =
        read_ec == beast::error::timeout || read_ec == asio::error::operation_aborted;
    // The last flag is set only for a failure that was not a timeout and came before any byte of
    // the reply arrived, as for the write failures above.
    co_return Exchanged{read_error(target, read_ec, limits), false,
                        !timed_out && !parser.got_some() && buffer.size() == 0};
  }
  auto message = parser.release();
  HttpResponse response;
  response.status = message.result_int();
  // Headers are copied in their received order, with repeated names kept as separate entries.
  for (const auto& field : message) {
    response.headers.push_back(
        HttpHeader{std::string(field.name_string()), std::string(field.value())});
  }
  response.body = std::move(message.body());
  // Bytes after the reply would be taken for the next one.
  const bool reusable = message.keep_alive() && buffer.size() == 0;
  // Clears the deadline so that it cannot carry over to a later exchange on this stream.
  tcp_layer.expires_never();
  co_return Exchanged{std::move(response), reusable, false};
}

} // namespace vantor::util::http_detail
