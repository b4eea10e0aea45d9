// The three tools of the MCP server: `run_with_credentials` runs a shell command with the AWS
// container-credential variables of an approved context, `check_session` tells whether the AWS
// sign-in session is usable, `list_contexts` lists the AWS contexts approved for agents.
#pragma once

#include "cli/mcp_world.hpp"
#include "plugin/mod.hpp"
#include "util/expected.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantor::cli {

// Each captured stream of a command keeps at most this much.
inline constexpr std::size_t kMcpOutputCap = 1024 * 1024;

// The tools/list descriptors, in order.
nlohmann::json mcp_tool_descriptors();

// The named tool's result for `arguments` (an object), or its error; -32602 for a name that
// is no tool.
boost::asio::awaitable<ToolOutcome>
call_mcp_tool(const std::string& name, const nlohmann::json& arguments, const McpWorld& world);

// "timeout_ms", else "timeout": a non-negative integer or a text holding one; else 120000;
// clamped to 1000..600000.
std::chrono::milliseconds mcp_timeout(const nlohmann::json& arguments);

// The extra variables of "env", in ascending name order, or the -32602 error.
util::Expected<std::vector<std::pair<std::string, std::string>>, McpError>
mcp_env(const nlohmann::json& arguments);

// The context of run_with_credentials before the allow-list check: by pattern in the AWS cache,
// else the one AWS default context.
util::Expected<plugin::Context, McpError> mcp_context(const std::optional<std::string>& pattern,
                                                      const std::filesystem::path& config_dir);

SessionHealth session_health(const std::filesystem::path& config_dir,
                             const std::string& provider_id, plugin::Timestamp now);

} // namespace vantor::cli
