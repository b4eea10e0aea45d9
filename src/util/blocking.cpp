#include "util/blocking.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace vantor::util {

namespace asio = boost::asio;

asio::thread_pool& blocking_pool() {
  // Blocking work mostly waits on children; a dozen threads keep the daemon's concurrent
  // refreshes, listings and re-authentications from queueing behind each other.
  static auto* pool = new asio::thread_pool(std::max(12U, std::thread::hardware_concurrency()));
  return *pool;
}

namespace detail {

namespace {

// Pool threads between handing a caller its handler and their last touch of its io_context.
std::atomic<int> posts_in_flight{0};

// One pool job and the coroutine awaiting it. Whoever comes first (the job finishing or the
// cancellation) takes the handler and resumes the coroutine; the other finds it gone.
template <class Handler> class PoolOp {
public:
  using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;

  explicit PoolOp(Handler handler)
      : work_(asio::make_work_guard(asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  const std::shared_ptr<ProcessCancel>& token() const { return token_; }

  void complete(std::exception_ptr error) {
    std::unique_lock lock(mutex_);
    if (!handler_) {
      return;
    }
    // Neither type is assignable; move them out under the lock.
    std::optional<Handler> handler(std::move(handler_));
    std::optional<asio::executor_work_guard<Executor>> work(std::move(work_));
    handler_.reset();
    work_.reset();
    lock.unlock();
    // From the post on, the caller may run the handler, end its task and destroy its
    // io_context: a Runtime waits for this count before it lets go of its io_context.
    posts_in_flight.fetch_add(1, std::memory_order_acq_rel);
    {
      // The work guard travels with the handler and ends on the caller's executor: released
      // here, on the pool, it could reach an io_context that the resumed caller has already
      // destroyed.
      auto executor =
          asio::prefer(work->get_executor(), asio::execution::outstanding_work.untracked);
      // Our own guard across the post, for callers that run their io_context until it runs out
      // of work: the scheduler wakes its thread after letting go of its lock, and in between the
      // caller could run the handler, run out of work and destroy its io_context under that
      // wake-up. Released here, the last work stops the io_context under its lock, as running
      // out of work does.
      auto posting = asio::make_work_guard(work->get_executor());
      asio::post(executor, [h = std::move(*handler), error, guard = std::move(*work)]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(error);
      });
      posting.reset();
      handler.reset();
      work.reset();
    }
    if (posts_in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      posts_in_flight.notify_all();
    }
  }

private:
  std::mutex mutex_;
  std::optional<asio::executor_work_guard<Executor>> work_;
  std::optional<Handler> handler_;
  std::shared_ptr<ProcessCancel> token_ = std::make_shared<ProcessCancel>();
};

struct Initiation {
  template <class Handler> void operator()(Handler handler, std::function<void()> work) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto op = std::make_shared<PoolOp<Handler>>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([op](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) {
          op->token()->cancel();
          op->complete(
              std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
        }
      });
    }
    asio::post(blocking_pool(), [op, work = std::move(work)]() mutable {
      std::exception_ptr error;
      if (!op->token()->cancelled()) {
        CancelScope scope(op->token());
        try {
          work();
        } catch (...) {
          error = std::current_exception();
        }
      }
      // The work's captures go here, on the pool, not on the caller's executor.
      work = nullptr;
      op->complete(error);
    });
  }
};

} // namespace

asio::awaitable<void> run_on_pool(std::function<void()> work) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      Initiation{}, asio::use_awaitable, std::move(work));
}

} // namespace detail

void wait_for_pool_posts() {
  for (int n = detail::posts_in_flight.load(std::memory_order_acquire); n != 0;
       n = detail::posts_in_flight.load(std::memory_order_acquire)) {
    detail::posts_in_flight.wait(n, std::memory_order_acquire);
  }
}

asio::awaitable<RunResult> run_process_async(ProcessSpec spec) {
  return run_blocking([spec = std::move(spec)] { return run_process(spec); });
}

} // namespace vantor::util
