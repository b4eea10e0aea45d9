// The credential daemon's start-up: what it loads at start, the start sequence, the tasks it
// runs and the stop on SIGINT or SIGTERM.
#pragma once

#include "core/config.hpp"
#include "core/daemon_control.hpp"
#include "core/daemon_state.hpp"
#include "core/reauth.hpp"
#include "plugin/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vantor::core {

// What serving the credential endpoints is handed (endpoint_threads.hpp).
struct EndpointServing;

// What the daemon loads for each provider at start: its stored tokens (kept only while their
// refresh expiry lies after `now`, which makes it Active), its context cache and its default
// context. Logs as it goes.
std::map<std::string, ProviderState> load_provider_states(const std::filesystem::path& config_dir,
                                                          const std::vector<std::string>& ids,
                                                          plugin::Timestamp now);

// A long-lived part of the daemon started with the state handle (the RPC server, the refresh
// loop). It is cancelled when the daemon stops.
using DaemonTask = std::function<boost::asio::awaitable<void>(std::shared_ptr<DaemonState>)>;

// A long-lived part whose socket is bound before daemon.pid is written (the RPC server): called
// once with the state handle, it binds and returns the task that serves what it bound; empty
// when it could not bind (it logs why), and the daemon goes on without it.
using BindingTask =
    std::function<std::function<boost::asio::awaitable<void>()>(std::shared_ptr<DaemonState>)>;

// Serves the credential endpoints that the start-up bound before it wrote daemon.pid. The
// endpoints run on threads of their own, not as a task: what this returns is held until the
// daemon stops, and releasing it ends the endpoints and joins their threads before run_daemon
// returns.
using EndpointTask = std::function<std::shared_ptr<void>(EndpointServing)>;

struct DaemonWorld {
  // Where the daemon's files live.
  std::filesystem::path config_dir;
  DaemonLimits limits;
  UtcClock clock;
  // Where the daemon's messages go; null: standard error.
  std::ostream* err = nullptr;
  // Handed to the state (see DaemonState::create).
  ReauthWorld reauth;
  // Threads that serve the credential endpoints; 0: one per processor.
  std::size_t endpoint_threads = 0;
  // Unset parts are not started (the credential ports are bound all the same).
  EndpointTask credential_endpoints;
  BindingTask rpc_server;
  DaemonTask refresh_loop;
  // How often the daemon looks whether daemon.pid and daemon.version still name it, and writes
  // them again when they do not (removed or overwritten by someone else).
  std::chrono::milliseconds pid_check_interval = std::chrono::seconds(1);
  // Called once the daemon is ready and its signal handlers are in place, with the state handle.
  std::function<void(const std::shared_ptr<DaemonState>&)> on_ready;
};

// Runs the daemon until SIGINT or SIGTERM. Returns normally after the stop, when another process
// owns a credential port and when another daemon serves the configuration directory (nothing is
// written then); throws when a start step fails.
boost::asio::awaitable<void> run_daemon(Config config, plugin::PluginRegistry registry,
                                        DaemonWorld world = {});

} // namespace vantor::core
