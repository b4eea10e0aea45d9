/*
 * Makes one RPC call to the daemon: it connects to its Unix stream socket, writes one request line
 * and reads one response line. A single steady timer bounds the whole call. Connecting, and then
 * the write-and-read exchange, are each raced against that timer with the awaitable || operator,
 * and whichever finishes first cancels the other. Every failure is thrown with its cause nested
 * inside. Connection problems are thrown as RpcConnectError and problems with the answer as
 * runtime_error; an error answered by the daemon is thrown as its plain text.
 */
#include "core/rpc_client.hpp"

#include "core/rpc_messages.hpp"
#include "util/json_lines.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

namespace vantor::core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using local_stream = asio::local::stream_protocol;

namespace {

// Errors come back as tuple values instead of exceptions, so every failure can be wrapped with its
// own message.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The cause is rethrown first because throw_with_nested nests whatever exception is currently
// being handled.
template <class Error = std::runtime_error>
[[noreturn]] void fail(std::string message, std::exception_ptr cause) {
  try {
    std::rethrow_exception(std::move(cause));
  } catch (...) {
    std::throw_with_nested(Error(std::move(message)));
  }
}

std::exception_ptr error_of(const boost::system::error_code& ec) {
  return std::make_exception_ptr(boost::system::system_error(ec));
}

std::exception_ptr timed_out(std::chrono::milliseconds limit) {
  return std::make_exception_ptr(
      std::runtime_error(fmt::format("no answer within {} ms", limit.count())));
}

// What came back: the line, or why there is none.
struct Reply {
  // line is set when a line came back, including an empty one at end of stream. Otherwise `error`
  // says why not.
  std::optional<std::string> line;
  boost::system::error_code error;
};

asio::awaitable<Reply> exchange(local_stream::socket& socket, std::string request) {
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  (void)written;
  if (write_ec) {
    co_return Reply{std::nullopt, write_ec};
  }
  std::string pending;
  // A reply longer than kMaxRpcLineBytes is reported as TooLong and turned into message_size
  // below.
  auto reading = util::async_read_line(socket, pending, kMaxRpcLineBytes);
  util::LineRead read = co_await std::move(reading);
  switch (read.kind) {
  case util::LineRead::Kind::Line:
    co_return Reply{std::move(read.line), {}};
  case util::LineRead::Kind::End:
    // The peer closed before sending a line. The empty text then fails to parse, and that failure
    // becomes the nested cause.
    co_return Reply{std::string(), {}}; // an empty reply: does not parse
  case util::LineRead::Kind::TooLong:
    co_return Reply{std::nullopt, asio::error::message_size};
  case util::LineRead::Kind::Failed:
    break;
  }
  co_return Reply{std::nullopt, read.error};
}

} // namespace

asio::awaitable<nlohmann::json> send_rpc_request(std::string method, util::Json params,
                                                 RpcClientOptions options) {
  const std::filesystem::path path = options.socket;
  const std::string connect_failure = fmt::format(
      "Failed to connect to daemon at {}. Is it running? Try: vorn-vantor serve", path.string());
  const auto executor = co_await asio::this_coro::executor;

  std::optional<local_stream::endpoint> endpoint;
  try {
    endpoint.emplace(path.string());
  } catch (...) {
    fail<RpcConnectError>(connect_failure, std::current_exception()); // a path too long for a socket address
  }

  local_stream::socket socket(executor);
  asio::steady_timer deadline(executor);
  // The deadline is set once. Time spent connecting therefore counts against the time left for the
  // answer.
  deadline.expires_after(options.timeout);

  auto connecting = socket.async_connect(*endpoint, kTuple);
  auto waiting = deadline.async_wait(kTuple);
  auto connect_race = std::move(connecting) || std::move(waiting);
  auto connected = co_await std::move(connect_race);
  // Index 1 means the timer finished first.
  if (connected.index() == 1) {
    fail<RpcConnectError>(connect_failure, timed_out(options.timeout));
  }
  if (auto [ec] = std::get<0>(connected); ec) {
    fail<RpcConnectError>(connect_failure, error_of(ec));
  }

  auto exchanging = exchange(socket, rpc_request_line(method, params));
  // The same timer, not re-armed, so only the remaining time is waited for.
  auto expiring = deadline.async_wait(kTuple);
  auto answer_race = std::move(exchanging) || std::move(expiring);
  auto answered = co_await std::move(answer_race);
  if (answered.index() == 1) {
    fail("Invalid response from daemon", timed_out(options.timeout));
  }
  Reply reply = std::get<0>(std::move(answered));
  if (!reply.line) {
    fail("Invalid response from daemon", error_of(reply.error));
  }

  RpcResponse response;
  try {
    response = parse_rpc_response(*reply.line);
  } catch (...) {
    fail("Invalid response from daemon", std::current_exception());
  }
  // An error from the daemon is thrown as its own text, with no nested cause.
  if (response.error) {
    throw std::runtime_error(*response.error);
  }
  // A response without a result yields JSON null.
  co_return response.result ? std::move(*response.result) : nlohmann::json();
}

} // namespace vantor::core
