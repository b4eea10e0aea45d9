// The JSON-RPC 2.0 session of the MCP server: one message per line on standard input and
// output, in bounded memory; each request and each line that holds no message is answered,
// notifications and blank lines are not. Message handling is separate from the streams: one
// line in, at most one reply out. Requests are handled one at a time, in order; input is
// read on beside them, so that a `ping` is answered and a `notifications/cancelled` is acted on
// while a request is handled.
#pragma once

#include "cli/mcp_world.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantor::cli {

inline constexpr const char* kMcpProtocolVersion = "2024-11-05";
// A message longer than this is read to its end without being kept, and refused.
inline constexpr std::size_t kMcpMaxLineBytes = 4 * 1024 * 1024;

// While a request is handled, at most this many lines wait, holding at most this many bytes
// (and one line however long); past that the input is not read until a request has been taken.
inline constexpr std::size_t kMcpMaxPendingLines = 64;
inline constexpr std::size_t kMcpMaxPendingBytes = 2 * kMcpMaxLineBytes;

// One message of the client.
struct McpMessage {
  // None: a notification, which is never answered.
  std::optional<nlohmann::json> id;
  std::string method;
  nlohmann::json params;
};

// What one input line (already without its line end) is: nothing to answer (a blank line), the
// answer to a line that holds no message, or a message.
using McpLine = std::variant<std::monostate, nlohmann::json, McpMessage>;
McpLine parse_mcp_line(std::string_view line);

// The reply to a message that has an id.
boost::asio::awaitable<nlohmann::json> handle_mcp_request(const McpMessage& request,
                                                          const McpWorld& world);

// The reply to one input line (already without its line end), or none (blank lines and
// notifications).
boost::asio::awaitable<std::optional<nlohmann::json>> handle_mcp_line(std::string line,
                                                                      const McpWorld& world);

// The reply to a line longer than kMcpMaxLineBytes.
nlohmann::json mcp_too_long_reply();

// Compact, keys sorted, "\n" at the end.
std::string mcp_reply_line(const nlohmann::json& reply);

// Serves `in` until it ends or `world.stop` is cancelled; throws when a reply cannot be written.
// `in` is read on a thread of its own; a call that the client cancels while it is handled ends
// its command and is not answered. When the server ends before its input, that thread may be
// left blocked on `in` (std::cin, in a process that is ending).
boost::asio::awaitable<void> run_mcp_server(std::istream& in, std::ostream& out, McpWorld world);

} // namespace vantor::cli
