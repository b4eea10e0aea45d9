// The daemon's RPC server on daemon.sock: newline-delimited JSON requests that read and change
// the daemon's state.
//
// Request handling is separate from connections: answer_rpc_line maps one request line to one
// response line; the connection loop only moves bytes.
#pragma once

#include "core/connection_budget.hpp"
#include "core/daemon.hpp"
#include "core/reauth.hpp"
#include "core/rpc_messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vantor::core {

// The `refresh` answers of a daemon that holds no session of the provider: a command then
// renews the session itself.
inline constexpr std::string_view kRefreshWithoutSession =
    "No tokens available — run vorn-vantor login";
inline constexpr std::string_view kProviderNotFound = "Provider not found: ";

inline constexpr std::string_view kRpcLogTarget = "vantor::core::rpc";

// What the server needs besides the state; unset members take the real ones.
struct RpcOptions {
  // Empty: daemon.sock in the state's configuration directory.
  std::filesystem::path socket;
  // Run by `shutdown` before it answers; unset: spawns exit_after_shutdown.
  std::function<void()> shutdown;
  // A connection on which no request line arrives for this long is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(1);
  // How many connections may be open at once; past it the oldest idle one is closed to make
  // room, or, when none is idle, the new one is. Unset: ConnectionBudget::for_rpc of the
  // descriptor limit.
  std::shared_ptr<ConnectionBudget> budget = {};
};

// What one client can make the daemon keep: pins live in memory until the daemon stops.
inline constexpr std::size_t kMaxTerminalIdBytes = 256;
inline constexpr std::size_t kMaxPinnedSessions = 1024;

// The response to one request.
boost::asio::awaitable<RpcResponse> dispatch_rpc(std::shared_ptr<DaemonState> state,
                                                 RpcRequest request,
                                                 std::shared_ptr<const RpcOptions> options);

// One request line (as read, line feed included) to one response line (with its line feed).
// A line that does not parse gets "Invalid request: {}".
boost::asio::awaitable<std::string> answer_rpc_line(std::shared_ptr<DaemonState> state,
                                                    std::string line,
                                                    std::shared_ptr<const RpcOptions> options);

// Waits 100 ms (time for the answer to go out), then ends the process with status 0 without
// the daemon's stop steps.
boost::asio::awaitable<void> exit_after_shutdown();

// Prepares daemon.sock now (the daemon does so before it writes daemon.pid, so that a daemon
// named by its pid file answers on its socket) and returns the task that accepts connections on
// it until cancelled, within the budget of the options. A socket that cannot be set up is logged
// ("RPC listener failed: {}") and gives no task: the daemon goes on without it.
std::function<boost::asio::awaitable<void>()> bind_rpc_server(std::shared_ptr<DaemonState> state,
                                                              RpcOptions options = {});
// Both steps in one task.
boost::asio::awaitable<void> serve_rpc(std::shared_ptr<DaemonState> state, RpcOptions options = {});

} // namespace vantor::core
