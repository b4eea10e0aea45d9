// The process's asynchronous runtime: one io_context run by one thread per processor. Work that
// blocks goes to the separate pool of util/blocking.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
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
  // Runs the task on the io_context and waits for it; returns its value or rethrows its
  // exception. Tasks it spawned keep running until the runtime is destroyed.
  int block_on(boost::asio::awaitable<int> task);

private:
  struct Guard;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<Guard> guard_;
  std::vector<std::thread> threads_;
};

} // namespace vantor::util
