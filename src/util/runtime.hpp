// The process's asynchronous runtime: one io_context run by a few threads, and a pool for work
// that blocks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
class thread_pool;
} // namespace boost::asio

namespace vantor::util {

class Runtime {
public:
  // worker_threads 0: one per processor. Throws std::system_error when a thread cannot start.
  explicit Runtime(unsigned worker_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return *io_; }
  // For blocking work (child processes, D-Bus, file reads on demand); started on first use.
  boost::asio::thread_pool& blocking_pool();

  // Runs the task on the io_context and waits for it; returns its value or rethrows its
  // exception. Tasks it spawned keep running until the runtime is destroyed.
  int block_on(boost::asio::awaitable<int> task);

private:
  struct Guard;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<Guard> guard_;
  std::vector<std::thread> threads_;
  std::once_flag blocking_once_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
};

} // namespace vantor::util
