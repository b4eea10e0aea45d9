// The JSON-RPC 2.0 session of the MCP server: one message per line on standard input and
// output, every line answered in bounded memory. Message handling is separate from the
// streams: one line in, one reply out.
#pragma once

#include "cli/mcp_world.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>

namespace vantor::cli {

inline constexpr const char* kMcpProtocolVersion = "2024-11-05";
// A message longer than this is read to its end without being kept, and refused.
inline constexpr std::size_t kMcpMaxLineBytes = 4 * 1024 * 1024;

// The reply to one input line (already without its line end), or none (blank lines and
// notifications).
boost::asio::awaitable<std::optional<nlohmann::json>> handle_mcp_line(std::string line,
                                                                      const McpWorld& world);

// The reply to a line longer than kMcpMaxLineBytes.
nlohmann::json mcp_too_long_reply();

// Compact, keys sorted, "\n" at the end.
std::string mcp_reply_line(const nlohmann::json& reply);

// Serves `in` until it ends or `world.stop` is cancelled; throws when a reply cannot be written.
boost::asio::awaitable<void> run_mcp_server(std::istream& in, std::ostream& out, McpWorld world);

} // namespace vantor::cli
