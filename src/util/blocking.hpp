// Work that blocks a thread (child processes, D-Bus calls, file reads on demand) runs on one
// process-wide pool, so that it never stalls the threads that serve connections.
#pragma once

#include "util/process.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class thread_pool;
}

namespace vantor::util {

// Started on first use and never stopped: a thread stuck in blocking work must not hold up the
// exit of the process.
boost::asio::thread_pool& blocking_pool();

namespace detail {
// Runs work on the pool and resumes the caller on its own executor, rethrowing what work threw.
// When the awaiting coroutine is cancelled it resumes at once with operation_aborted, the work
// is abandoned (skipped if it has not started) and its children are killed (ProcessCancel).
boost::asio::awaitable<void> run_on_pool(std::function<void()> work);

template <class F, class R> struct BlockingSlot {
  explicit BlockingSlot(F f) : fn(std::move(f)) {}
  F fn;
  std::optional<R> value;
};
} // namespace detail

namespace detail {
template <class F, class R>
boost::asio::awaitable<R> await_slot(std::shared_ptr<BlockingSlot<F, R>> slot) {
  std::function<void()> work = [slot] { slot->value.emplace(slot->fn()); };
  co_await run_on_pool(std::move(work));
  co_return std::move(*slot->value);
}
} // namespace detail

// co_await run_blocking(fn): fn() on the blocking pool, its result or its exception here.
// Cancellation (for example losing a race against a timer with awaitable operator ||) throws
// boost::system::system_error with operation_aborted and kills the children that fn runs.
//
// Not a coroutine itself: fn goes straight into shared state (the pool job may outlive the
// awaiting frame when it is abandoned), and g++ 12 mishandles closure types passed by value to
// coroutines.
template <class F> auto run_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    auto shared = std::make_shared<F>(std::move(fn));
    return detail::run_on_pool([shared] { (*shared)(); });
  } else {
    return detail::await_slot(std::make_shared<detail::BlockingSlot<F, R>>(std::move(fn)));
  }
}

// Returns once no pool thread is still handing a finished job's result to an io_context. An
// owner calls it after the last handler of its io_context has run and before destroying it.
void wait_for_pool_posts();

// run_process on the blocking pool. Cancelling the awaiting coroutine kills the child.
boost::asio::awaitable<RunResult> run_process_async(ProcessSpec spec);

} // namespace vantor::util
