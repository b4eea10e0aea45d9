#include "util/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

namespace vantor::util {

namespace asio = boost::asio;

struct Runtime::Guard {
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

Runtime::Runtime(unsigned worker_threads) {
  if (worker_threads == 0) {
    worker_threads = std::max(1U, std::thread::hardware_concurrency());
  }
  io_ = std::make_unique<asio::io_context>(static_cast<int>(worker_threads));
  guard_ = std::make_unique<Guard>(Guard{asio::make_work_guard(*io_)});
  try {
    threads_.reserve(worker_threads);
    for (unsigned i = 0; i < worker_threads; ++i) {
      threads_.emplace_back([this] { io_->run(); });
    }
  } catch (...) {
    io_->stop();
    for (auto& thread : threads_) {
      thread.join();
    }
    throw;
  }
}

Runtime::~Runtime() {
  guard_.reset();
  // Whatever is still pending (daemon tasks, abandoned timeouts) is dropped, not awaited.
  io_->stop();
  for (auto& thread : threads_) {
    thread.join();
  }
}

int Runtime::block_on(asio::awaitable<int> task) {
  auto done = asio::co_spawn(*io_, std::move(task), asio::use_future);
  return done.get();
}

} // namespace vantor::util
