/*
 * Turns the RPC socket's one-line JSON messages into RpcRequest and RpcResponse values and back.
 * The parsers use the strict util JSON helpers and throw util::JsonError. The writers build single
 * compact lines that end in "\n".
 */
#include "core/rpc_messages.hpp"

#include <fmt/format.h>

#include <utility>

namespace vantor::core {

namespace {

// With this handler, invalid UTF-8 in a string is replaced in the output instead of making dump
// throw.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

template <class J> std::string compact(const J& value) {
  // An indent of -1 emits no line breaks, so a whole message stays on one line; ensure_ascii false
  // leaves non-ASCII characters unescaped.
  return value.dump(-1, ' ', false, kReplace);
}

} // namespace

RpcResponse rpc_result_response(nlohmann::json result) {
  RpcResponse response;
  response.result = std::move(result);
  return response;
}

RpcResponse rpc_error_response(std::string message) {
  RpcResponse response;
  response.error = std::move(message);
  return response;
}

RpcRequest parse_rpc_request(std::string_view line) {
  const util::Json value = util::parse_json_strict(line);
  RpcRequest request;
  if (value.is_object()) {
    const util::JsonStruct record(value, "RpcRequest", {"method", "params"});
    request.method = util::json_string(record.required("method"));
    if (const util::Json* params = record.optional("params")) {
      request.params = *params;
    }
    return request;
  }
  if (!value.is_array()) {
    util::throw_invalid_type(value, "struct RpcRequest");
  }
  // Array form: one element gives the method only (params stays null), two give method and params;
  // ["ping",{},1] fails with "invalid length 3".
  if (value.empty()) {
    throw util::JsonError("invalid length 0, expected struct RpcRequest with 2 elements");
  }
  if (value.size() > 2) {
    throw util::JsonError(
        fmt::format("invalid length {}, expected struct RpcRequest with 2 elements", value.size()));
  }
  request.method = util::json_string(value[0]);
  if (value.size() == 2) {
    request.params = value[1];
  }
  return request;
}

RpcResponse parse_rpc_response(std::string_view line) {
  const util::Json value = util::parse_json_object(line, "struct RpcResponse").value_or_throw();
  RpcResponse response;
  // A null member counts as absent, so {"result":null,"error":"x"} sets only error.
  if (auto it = value.find("result"); it != value.end() && !it->is_null()) {
    response.result = nlohmann::json(*it);
  }
  if (auto it = value.find("error"); it != value.end() && !it->is_null()) {
    response.error = util::json_string(*it);
  }
  return response;
}

std::string rpc_response_line(const RpcResponse& response) {
  std::string line = "{";
  if (response.result) {
    line += "\"result\":" + compact(*response.result);
  }
  if (response.error) {
    // The comma goes in only when both members are written; a response with neither set becomes
    // "{}\n".
    if (response.result) {
      line += ',';
    }
    line += "\"error\":" + compact(nlohmann::json(*response.error));
  }
  line += "}\n";
  return line;
}

std::string rpc_request_line(std::string_view method, const util::Json& params) {
  return fmt::format("{{\"method\":{},\"params\":{}}}\n", compact(util::Json(std::string(method))),
                     compact(params));
}

std::optional<std::string> rpc_param(const util::Json& params, std::string_view name) {
  // Params that are not an object, or a member that is not a string such as {"name":5}, give
  // nullopt.
  if (!params.is_object()) {
    return std::nullopt;
  }
  const auto it = params.find(name);
  if (it == params.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

} // namespace vantor::core
