// One call per key at a time: callers that ask while a call with the same key is running wait for
// its result instead of starting their own.
//
// The call runs as a task of its own, so a caller that gives up (cancelled, timed out) leaves it
// running for the others and never abandons it half-way.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vantor::util {

template <class T> class SingleFlight {
public:
  // Makes the awaitable of a new call. It must own everything it uses (a named coroutine taking
  // its arguments by value), since it outlives the caller.
  using Work = std::function<boost::asio::awaitable<T>()>;

  SingleFlight() : shared_(std::make_shared<Shared>()) {}

  // The result of the call running under `key`, or of a new one made by `make_work` and spawned
  // on `executor`. An exception of the call is rethrown to every caller. Cancelling the awaiting
  // coroutine ends its wait with operation_aborted; the call goes on.
  //
  // Not a coroutine: the decision to join or start is taken at once.
  boost::asio::awaitable<T> run(const boost::asio::any_io_executor& executor,
                                const std::string& key, const Work& make_work) {
    std::shared_ptr<Flight> flight;
    bool started = false;
    {
      std::lock_guard lock(shared_->mutex);
      auto& slot = shared_->flights[key];
      if (!slot) {
        slot = std::make_shared<Flight>(executor);
        started = true;
      }
      flight = slot;
    }
    if (started) {
      // Spawned outside the lock: a call that finishes at once erases itself under it.
      boost::asio::co_spawn(executor, make_work(),
                            [shared = shared_, flight, key](std::exception_ptr failure, T value) {
                              {
                                std::lock_guard flight_lock(flight->mutex);
                                if (failure) {
                                  flight->failure = failure;
                                } else {
                                  flight->value.emplace(std::move(value));
                                }
                              }
                              {
                                std::lock_guard lock(shared->mutex);
                                auto found = shared->flights.find(key);
                                if (found != shared->flights.end() && found->second == flight) {
                                  shared->flights.erase(found);
                                }
                              }
                              flight->done.close();
                            });
    }
    return wait(std::move(flight));
  }

  // Calls running now.
  std::size_t in_flight() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->flights.size();
  }

private:
  struct Flight {
    explicit Flight(const boost::asio::any_io_executor& executor) : done(executor) {}
    // Closed once the outcome is set; a closed channel answers every receive at once.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
    std::mutex mutex;
    std::optional<T> value;
    std::exception_ptr failure;
  };

  struct Shared {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Flight>> flights;
  };

  static boost::asio::awaitable<T> wait(std::shared_ptr<Flight> flight) {
    auto [ec] =
        co_await flight->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec != boost::asio::experimental::error::channel_closed) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    std::lock_guard lock(flight->mutex);
    if (flight->failure) {
      std::rethrow_exception(flight->failure);
    }
    co_return *flight->value;
  }

  std::shared_ptr<Shared> shared_;
};

} // namespace vantor::util
