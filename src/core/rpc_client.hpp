// The client side of the daemon's RPC socket: one request, one response, on a fresh connection.
#pragma once

#include "util/json_strict.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <filesystem>
#include <string>

namespace vantor::core {

struct RpcClientOptions {
  // The daemon's socket (socket_path of the configuration directory).
  std::filesystem::path socket;
  // Bounds the whole exchange (connect, write, read), so that a daemon that hangs cannot.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// The daemon could not be reached: no socket, nobody listening on it, or no connection in time.
class RpcConnectError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Sends {"method":...,"params":...} and returns the response's result (null when it has none).
// Throws "Failed to connect to daemon at {}. Is it running? Try: vorn-vantor serve" (an
// RpcConnectError; cause: the connection error), "Invalid response from daemon" (cause: the parse error, or the time-out),
// or the daemon's error text itself.
boost::asio::awaitable<nlohmann::json> send_rpc_request(std::string method, util::Json params,
                                                        RpcClientOptions options);

} // namespace vantor::core
