#include "util/runtime.hpp"

#include "util/blocking.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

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

// The threads of this process, from the process table.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

boost::asio::awaitable<int> thread_of_task(std::thread::id* seen) {
  co_await answer();
  *seen = std::this_thread::get_id();
  co_return 7;
}

TEST(Runtime, OnTheCallingThreadStartsNoThread) {
  const std::size_t before = thread_count();
  Runtime runtime(Runtime::CallingThread{});
  std::thread::id seen;
  std::size_t during = 0;
  auto task = [&]() -> boost::asio::awaitable<int> {
    during = thread_count();
    co_return co_await thread_of_task(&seen);
  };
  EXPECT_EQ(runtime.block_on(task()), 7);
  EXPECT_EQ(seen, std::this_thread::get_id());
  EXPECT_EQ(during, before);
  EXPECT_THROW(runtime.block_on(fails()), std::runtime_error);
}

TEST(Runtime, CallingThreadHandsOverToEveryProcessor) {
  Runtime runtime(Runtime::CallingThread{});
  std::thread::id seen;
  auto task = [&]() -> boost::asio::awaitable<int> {
    runtime.use_every_processor();
    runtime.use_every_processor(); // once is enough
    co_return co_await thread_of_task(&seen);
  };
  EXPECT_EQ(runtime.block_on(task()), 7);
  // After the hand-over the tasks run on the runtime's own threads.
  EXPECT_NE(seen, std::this_thread::get_id());
  EXPECT_EQ(runtime.block_on(answer()), 42);
}

// A command's last step often waits on the blocking pool: the pool thread that hands back the
// result may still be inside the post when the task has ended and the runtime goes away.
TEST(Runtime, GoesAwayRightAfterATaskResumedByThePool) {
  for (int round = 0; round < 2000; ++round) {
    Runtime runtime(Runtime::CallingThread{});
    auto task = []() -> boost::asio::awaitable<int> {
      co_return co_await run_blocking([] { return 3; });
    };
    ASSERT_EQ(runtime.block_on(task()), 3);
  }
}

} // namespace
} // namespace vantor::util
