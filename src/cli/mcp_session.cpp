#include "cli/mcp_session.hpp"

#include "cli/mcp_supervision.hpp"
#include "cli/mcp_tools.hpp"
#include "util/json_strict.hpp"
#include "util/line_reader.hpp"
#include "util/unicode.hpp"

#include <fmt/format.h>

#include <istream>
#include <ostream>
#include <stdexcept>

namespace vantor::cli {

namespace {

using nlohmann::json;

json success(const json& id, json result) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

json failure(const json& id, int code, std::string message) {
  return json{{"error", json{{"code", code}, {"message", std::move(message)}}},
              {"id", id},
              {"jsonrpc", "2.0"}};
}

} // namespace

boost::asio::awaitable<std::optional<json>> handle_mcp_line(std::string line,
                                                            const McpWorld& world) {
  const std::string_view trimmed = util::trim_ascii(line);
  if (trimmed.empty()) {
    co_return std::nullopt;
  }
  // Bytes that are not UTF-8 are no JSON text.
  if (!util::is_valid_utf8(trimmed)) {
    co_return failure(nullptr, kMcpParseError, "Parse error");
  }
  json message;
  try {
    message = json(util::parse_json_strict(trimmed));
  } catch (const util::JsonError&) {
    co_return failure(nullptr, kMcpParseError, "Parse error");
  }
  // Batches are not served: an array, like any other value that is no object, is no request.
  if (!message.is_object()) {
    co_return failure(nullptr, kMcpInvalidRequest, "Invalid Request");
  }
  const auto id_it = message.find("id");
  const auto method_it = message.find("method");
  if (method_it == message.end()) {
    co_return failure(id_it != message.end() ? *id_it : json(nullptr), kMcpInvalidRequest,
                      "Invalid Request");
  }
  // A notification: nothing is run and nothing is answered.
  if (id_it == message.end()) {
    co_return std::nullopt;
  }
  const json id = *id_it;
  const std::string method = method_it->is_string() ? method_it->get<std::string>() : "";
  const auto params_it = message.find("params");
  const json params = params_it != message.end() ? *params_it : json::object();

  if (method == "initialize") {
    co_return success(id, json{{"capabilities", json{{"tools", json::object()}}},
                               {"protocolVersion", kMcpProtocolVersion},
                               {"serverInfo", json{{"name", "tvk"}, {"version", VANTOR_VERSION}}}});
  }
  if (method == "ping") {
    co_return success(id, json::object());
  }
  if (method == "tools/list") {
    co_return success(id, json{{"tools", mcp_tool_descriptors()}});
  }
  if (method != "tools/call") {
    co_return failure(id, kMcpMethodNotFound, fmt::format("Method not found: {}", method));
  }
  const auto name_it = params.is_object() ? params.find("name") : params.end();
  const std::string name = params.is_object() && name_it != params.end() && name_it->is_string()
                               ? name_it->get<std::string>()
                               : "";
  json arguments = json::object();
  if (params.is_object()) {
    if (const auto found = params.find("arguments"); found != params.end() && found->is_object()) {
      arguments = *found;
    }
  }
  ToolOutcome outcome = co_await call_mcp_tool(name, arguments, world);
  if (!outcome) {
    co_return failure(id, outcome.error().code, outcome.error().message);
  }
  co_return success(id, std::move(outcome).value());
}

json mcp_too_long_reply() {
  return failure(
      nullptr, kMcpInvalidRequest,
      fmt::format("Invalid Request: the message is longer than {} bytes", kMcpMaxLineBytes));
}

std::string mcp_reply_line(const json& reply) {
  return reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

boost::asio::awaitable<void> run_mcp_server(std::istream& in, std::ostream& out, McpWorld world) {
  while (auto read = util::read_bounded_line(in, kMcpMaxLineBytes)) {
    if (stopping(world)) {
      co_return;
    }
    std::optional<json> reply;
    if (read->too_long) {
      reply = mcp_too_long_reply();
    } else {
      std::string& line = read->text;
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      reply = co_await handle_mcp_line(std::move(line), world);
    }
    if (stopping(world)) {
      co_return;
    }
    if (!reply) {
      continue;
    }
    out << mcp_reply_line(*reply);
    out.flush();
    if (!out) {
      throw std::runtime_error("Failed to write an MCP response to standard output");
    }
  }
}

} // namespace vantor::cli
