// The process's asynchronous runtime: one io_context, run either by one thread per processor
// (the daemon) or by the calling thread alone (a short-lived command, which needs no thread of
// its own). Work that blocks goes to the separate pool of util/blocking.hpp.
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
  struct CallingThread {};

  // worker_threads 0: one per processor. Throws std::system_error when a thread cannot start.
  explicit Runtime(unsigned worker_threads = 0);
  // No thread of its own: block_on runs the tasks on the thread that calls it.
  explicit Runtime(CallingThread);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return *io_; }
  // Runs the task on the io_context and waits for it; returns its value or rethrows its
  // exception. Tasks it spawned keep running until the runtime is destroyed.
  int block_on(boost::asio::awaitable<int> task);
  // Makes a runtime of the calling thread serve its tasks on one thread per processor from now
  // on; called from one of its tasks. Does nothing when it has threads already. Throws
  // std::system_error when a thread cannot start.
  void use_every_processor();

private:
  struct Guard;
  void start_threads(unsigned count);

  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<Guard> guard_;
  std::vector<std::thread> threads_;
};

} // namespace vantor::util
