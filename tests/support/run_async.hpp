// Runs one coroutine to completion on a private io_context, bounded in time, and hands back
// its result (or rethrows its exception).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace vantor::testing {

namespace detail {
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
} // namespace detail

template <class T>
T run_async(boost::asio::awaitable<T> task,
            std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, detail::store_result(std::move(task), result),
                        [&](std::exception_ptr error) { failure = error; });
  io.run_for(limit);
  if (failure) {
    std::rethrow_exception(failure);
  }
  if (!result) {
    throw std::runtime_error("coroutine did not finish in time");
  }
  return std::move(*result);
}

} // namespace vantor::testing
