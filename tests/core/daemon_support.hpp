// Shared pieces of the daemon tests: an io_context driven from the test thread, a state with a
// fake plug-in and a settable clock, and a log sink that keeps the lines.
#pragma once

#include "core/daemon.hpp"
#include "fakes/fake_plugin.hpp"
#include "support/loopback.hpp"
#include "support/test_env.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantor::core::test {

// Runs the tasks on `io` until all have finished (bounded), and returns their results in order.
template <class T>
std::vector<T> drive_all(boost::asio::io_context& io, std::vector<boost::asio::awaitable<T>> tasks,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::vector<std::optional<T>> results(tasks.size());
  std::exception_ptr failure;
  std::size_t done = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    boost::asio::co_spawn(io, std::move(tasks[i]), [&, i](std::exception_ptr error, T value) {
      if (error) {
        failure = error;
      } else {
        results[i].emplace(std::move(value));
      }
      ++done;
    });
  }
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (done < results.size() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(deadline - std::chrono::steady_clock::now());
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  if (done < results.size()) {
    throw std::runtime_error("tasks did not finish in time");
  }
  std::vector<T> out;
  for (auto& result : results) {
    out.push_back(std::move(*result));
  }
  return out;
}

template <class T>
T drive(boost::asio::io_context& io, boost::asio::awaitable<T> task,
        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::vector<boost::asio::awaitable<T>> tasks;
  tasks.push_back(std::move(task));
  return std::move(drive_all(io, std::move(tasks), limit).front());
}

// Keeps every log line written while it lives.
class LogLines {
public:
  LogLines() {
    util::log::init(*util::log::Filter::parse("debug"), util::log::Color::Off,
                    [this](std::string_view line) {
                      std::lock_guard lock(mutex_);
                      lines_.emplace_back(line);
                    });
  }
  ~LogLines() { util::log::reset(); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The lines that contain `text`.
  std::vector<std::string> matching(const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  // The lines that contain `text`, waiting (bounded) until at least one is written: a line
  // logged by another thread may come just after the event a test waited for.
  std::vector<std::string> awaiting(const std::string& text,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto found = matching(text);
    while (found.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      found = matching(text);
    }
    return found;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline plugin::Timestamp test_time(std::int64_t seconds = 1'700'000'000) {
  return util::from_unix_seconds(seconds);
}

// A daemon state for one fake plug-in ("aws") in a private configuration directory.
struct StateFixture {
  testing::TestEnv env;
  boost::asio::io_context io;
  std::shared_ptr<testing::FakePlugin> plugin;
  plugin::Timestamp now = test_time();
  std::shared_ptr<DaemonState> state;

  explicit StateFixture(testing::FakePluginOptions options = {}, DaemonLimits limits = {})
      : plugin(std::make_shared<testing::FakePlugin>(std::move(options))) {
    std::filesystem::create_directories(env.config_dir());
    limits_ = limits;
  }

  // Lets pool jobs and shared calls that are still finishing end before the io_context goes.
  ~StateFixture() {
    state.reset();
    io.restart();
    io.run_for(std::chrono::seconds(2));
  }
  StateFixture(const StateFixture&) = delete;
  StateFixture& operator=(const StateFixture&) = delete;

  // Makes the state from `provider` (the daemon loads it from files; tests set it directly).
  void start(ProviderState provider) {
    plugin::PluginRegistry registry;
    registry.register_provider(plugin);
    std::map<std::string, ProviderState> states;
    states.emplace(std::string(plugin->id()), std::move(provider));
    state = DaemonState::create(io.get_executor(),
                                DaemonStateInit{Config{}, std::move(registry), std::move(states),
                                                env.config_dir(), limits_, [this] { return now; }});
  }

  ProviderStateSnapshot live() const { return state->provider_state(plugin->id()); }

private:
  DaemonLimits limits_;
};

using testing::connect_loopback;

// An active provider with tokens and the given contexts.
inline ProviderState active_provider(std::vector<plugin::Context> contexts,
                                     std::optional<plugin::Context> active, plugin::Timestamp now) {
  ProviderState provider;
  provider.contexts = std::make_shared<const std::vector<plugin::Context>>(std::move(contexts));
  provider.active_context = std::move(active);
  provider.tokens =
      testing::fake_tokens("old-access", now + std::chrono::hours(1), now + std::chrono::hours(24));
  provider.status = SessionStatus::active();
  return provider;
}

} // namespace vantor::core::test
