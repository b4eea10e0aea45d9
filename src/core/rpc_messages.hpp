// The messages of the daemon's RPC socket: one JSON request per line in, one JSON response per
// line out. Shared by the server and the client.
#pragma once

#include "util/json_strict.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::core {

// Longest request or response line, line feed included.
inline constexpr std::size_t kMaxRpcLineBytes = 1024 * 1024;

struct RpcRequest {
  std::string method;
  // Null when the request has none.
  util::Json params;
};

// Exactly one of the two is set in every response the server writes.
struct RpcResponse {
  // Generic values: objects come out with their keys in ascending order.
  std::optional<nlohmann::json> result;
  std::optional<std::string> error;
};

RpcResponse rpc_result_response(nlohmann::json result);
RpcResponse rpc_error_response(std::string message);

// A request line: an object with "method" and optional "params" (other members ignored), or an
// array holding the method and optionally the params. White space around the value is allowed;
// a key that occurs twice and anything after the value are not. Throws util::JsonError.
RpcRequest parse_rpc_request(std::string_view line);
// A response line as the client reads it (unknown members ignored). Throws util::JsonError.
RpcResponse parse_rpc_response(std::string_view line);

// Compact, followed by "\n"; "result" before "error", each only when set.
std::string rpc_response_line(const RpcResponse& response);
// {"method":...,"params":...} and "\n".
std::string rpc_request_line(std::string_view method, const util::Json& params);

// The request's parameter `name`: only a JSON string member of an object `params` counts.
std::optional<std::string> rpc_param(const util::Json& params, std::string_view name);

} // namespace vantor::core
