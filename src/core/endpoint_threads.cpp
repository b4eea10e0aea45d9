/*
 * Starts a fixed set of threads, each running a single-threaded io_context of its own that a work
 * guard keeps alive. serve spawns one endpoint task per thread, listener i on thread i, and binds
 * each task to a cancellation signal kept in that thread's worker. The destructor posts a terminal
 * cancellation to every task on its own thread and drops the work guards so that run returns once
 * the tasks end. A thread not ended within two seconds has its io_context stopped, and then all
 * threads are joined; listener sets stay held until then.
 */
#include "core/endpoint_threads.hpp"

#include "util/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace vantor::core {

namespace asio = boost::asio;

struct EndpointThreads::Worker {
  // One thread runs it: the scheduler can skip the work of waking others.
  asio::io_context io{1};
  // Held in an optional so the destructor can reset it; without the guard, run would return as
  // soon as nothing is queued, which may be before serve spawns any task.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(io)};
  // One per endpoint task; emitted on this thread only.
  std::vector<std::shared_ptr<asio::cancellation_signal>> tasks;
  std::promise<void> ran;
  std::future<void> ended = ran.get_future();
  std::thread thread;
};

EndpointThreads::EndpointThreads(std::size_t count) {
  if (count == 0) {
    // hardware_concurrency may report 0, so at least one thread is started.
    count = std::max(1U, std::thread::hardware_concurrency());
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto worker = std::make_unique<Worker>();
    Worker& w = *worker;
    // The lambda refers to the Worker itself, which keeps its address while its unique_ptr moves
    // into workers_.
    w.thread = std::thread([&w] {
      for (;;) {
        // A handler's exception is logged and run is entered again, so the thread keeps serving;
        // the loop ends only when run returns normally, that is, once it has no work left.
        try {
          w.io.run();
          break;
        } catch (const std::exception& e) {
          util::log::error(kDaemonLogTarget, "Credential endpoint thread: {}", e.what());
        }
      }
      // Releases the destructor's timed wait on ended.
      w.ran.set_value();
    });
    workers_.push_back(std::move(worker));
  }
}

EndpointThreads::~EndpointThreads() {
  for (auto& worker : workers_) {
    // Posted rather than emitted here, because a worker's signals are emitted on its own thread
    // only.
    asio::post(worker->io, [&w = *worker] {
      for (const auto& signal : w.tasks) {
        signal->emit(asio::cancellation_type::terminal);
      }
    });
    worker->work.reset();
  }
  for (auto& worker : workers_) {
    // Connections end as soon as they are cancelled; something that does not (a stuck plug-in
    // call's waiter, say) is dropped with the io_context.
    if (worker->ended.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      // Makes run return, so the join below cannot hang on a task that ignored its cancellation.
      worker->io.stop();
    }
    worker->thread.join();
  }
}

void EndpointThreads::serve(CredentialListeners listeners,
                            std::shared_ptr<const CredentialEndpoint> endpoint,
                            std::shared_ptr<DaemonState> state,
                            std::shared_ptr<ConnectionBudget> budget) {
  // Workers or listeners beyond the smaller count are left unused.
  const std::size_t serving = std::min(workers_.size(), listeners.size());
  std::vector<std::vector<int>> neighbours;
  for (std::size_t i = 0; i < serving; ++i) {
    neighbours.push_back(listeners.neighbours(i));
  }
  for (std::size_t i = 0; i < serving; ++i) {
    Worker& worker = *workers_[i];
    auto acceptor = listeners.take(i, worker.io.get_executor());
    auto signal = std::make_shared<asio::cancellation_signal>();
    worker.tasks.push_back(signal);
    asio::co_spawn(worker.io,
                   serve_credential_endpoint(std::move(acceptor), endpoint, state, budget,
                                             std::move(neighbours[i])),
                   asio::bind_cancellation_slot(
                       signal->slot(),
                       // Holds the signal, so the slot outlives the task.
                       [signal, id = endpoint->provider_id](std::exception_ptr failure) {
                         if (!failure) {
                           return;
                         }
                         // Any failure other than a std::exception ends the task without a log
                         // line.
                         try {
                           std::rethrow_exception(failure);
                         } catch (const std::exception& e) {
                           util::log::error(kDaemonLogTarget,
                                            "Credential endpoint for {} failed: {}", id, e.what());
                         } catch (...) {
                         }
                       }));
  }
  // Keeps the listeners, and the port's lock, alive for as long as the threads.
  held_.push_back(std::move(listeners));
}

std::unique_ptr<EndpointThreads> serve_bound_endpoints(EndpointServing serving) {
  if (serving.bound.empty()) {
    return nullptr;
  }
  auto threads = std::make_unique<EndpointThreads>(serving.threads);
  for (auto& [listeners, endpoint] : serving.bound) {
    threads->serve(std::move(listeners), endpoint, serving.state, serving.budget);
  }
  return threads;
}

} // namespace vantor::core
