#include "util/runtime.hpp"

#include "util/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>

namespace vantor::util {

namespace asio = boost::asio;

namespace {

unsigned processors() { return std::max(1U, std::thread::hardware_concurrency()); }

} // namespace

struct Runtime::Guard {
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

Runtime::Runtime(unsigned worker_threads) {
  if (worker_threads == 0) {
    worker_threads = processors();
  }
  io_ = std::make_unique<asio::io_context>(static_cast<int>(worker_threads));
  guard_ = std::make_unique<Guard>(Guard{asio::make_work_guard(*io_)});
  start_threads(worker_threads);
}

// The io_context keeps its locking: use_every_processor may add threads later.
Runtime::Runtime(CallingThread)
    : io_(std::make_unique<asio::io_context>()),
      guard_(std::make_unique<Guard>(Guard{asio::make_work_guard(*io_)})) {}

Runtime::~Runtime() {
  guard_.reset();
  // Whatever is still pending (daemon tasks, abandoned timeouts) is dropped, not awaited.
  io_->stop();
  for (auto& thread : threads_) {
    thread.join();
  }
  // A pool thread that resumed our last task may still be inside the post.
  wait_for_pool_posts();
}

void Runtime::start_threads(unsigned count) {
  try {
    threads_.reserve(threads_.size() + count);
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] { io_->run(); });
    }
  } catch (...) {
    io_->stop();
    for (auto& thread : threads_) {
      thread.join();
    }
    threads_.clear();
    throw;
  }
}

void Runtime::use_every_processor() {
  if (threads_.empty()) {
    start_threads(processors());
  }
}

int Runtime::block_on(asio::awaitable<int> task) {
  auto done = asio::co_spawn(*io_, std::move(task), asio::use_future);
  // On a runtime of the calling thread, this thread runs the tasks, one handler at a time, until
  // the task ends or the runtime's own threads take over (use_every_processor, called in one of
  // these handlers); then it only waits, as with threads from the start.
  while (threads_.empty() && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io_->run_one() == 0 && io_->stopped()) {
      throw std::logic_error("runtime stopped before its task ended");
    }
  }
  return done.get();
}

} // namespace vantor::util
