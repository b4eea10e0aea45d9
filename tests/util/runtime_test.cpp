#include "util/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace vantor::util {
namespace {

boost::asio::awaitable<int> answer() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return 42;
}

boost::asio::awaitable<int> fails() {
  co_await answer();
  throw std::runtime_error("boom");
}

TEST(Runtime, BlockOnReturnsTheTaskValue) {
  Runtime runtime(2);
  EXPECT_EQ(runtime.block_on(answer()), 42);
  // The runtime serves more than one task.
  EXPECT_EQ(runtime.block_on(answer()), 42);
}

TEST(Runtime, BlockOnRethrowsTheTaskException) {
  Runtime runtime;
  EXPECT_THROW(
      {
        try {
          runtime.block_on(fails());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "boom");
          throw;
        }
      },
      std::runtime_error);
}

} // namespace
} // namespace vantor::util
