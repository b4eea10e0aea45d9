// Reading newline-delimited messages (one JSON text per line) from an Asio stream, one line at a
// time and never more than a cap, so that a peer that sends no line feed cannot make us buffer
// without end.
#pragma once

#include "util/line_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>

namespace vantor::util {

// Reads the next line from `stream`: with its "\n" (without it when the stream ended first), or
// TooLong once `max_bytes` were buffered without a line feed among them. `pending` keeps what was
// read past that line for the next call; it must live as long as the stream is read. A line
// counts against `max_bytes` with its line feed.
template <class AsyncReadStream>
boost::asio::awaitable<LineRead> async_read_line(AsyncReadStream& stream, std::string& pending,
                                                 std::size_t max_bytes) {
  auto [ec, length] = co_await boost::asio::async_read_until(
      stream, boost::asio::dynamic_buffer(pending, max_bytes), '\n',
      boost::asio::as_tuple(boost::asio::use_awaitable));
  LineRead read;
  if (!ec) {
    read.kind = LineRead::Kind::Line;
    read.line = pending.substr(0, length);
    pending.erase(0, length);
  } else if (ec == boost::asio::error::eof) {
    // A last line without its line feed still counts as a line.
    read.kind = pending.empty() ? LineRead::Kind::End : LineRead::Kind::Line;
    read.line = std::move(pending);
    pending.clear();
  } else if (ec == boost::asio::error::not_found) {
    read.kind = LineRead::Kind::TooLong;
  } else {
    read.kind = LineRead::Kind::Failed;
    read.error = ec;
  }
  co_return read;
}

} // namespace vantor::util
