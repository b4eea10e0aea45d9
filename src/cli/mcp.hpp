// The Model Context Protocol server of `agent mcp`: JSON-RPC 2.0, one message per line on
// standard input and output, with three tools that give agents AWS credentials of approved
// contexts only. Message handling is separate from the streams: one line in, one reply out.
#pragma once

#include "cli/app.hpp"
#include "core/config.hpp"
#include "plugin/mod.hpp"
#include "util/expected.hpp"
#include "util/process.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantor::cli {

inline constexpr const char* kMcpProtocolVersion = "2024-11-05";
// Each captured stream of a command keeps at most this much.
inline constexpr std::size_t kMcpOutputCap = 1024 * 1024;
// After `sh` exits, its streams are read this much longer (work left running with `&`); then
// what still holds them is ended.
inline constexpr std::chrono::milliseconds kMcpDrainGrace{1000};
// A command being ended gets SIGTERM, and SIGKILL this much later.
inline constexpr std::chrono::milliseconds kMcpStopGrace{1000};

struct McpError {
  int code = 0;
  std::string message;
  bool operator==(const McpError&) const = default;
};

// A tool's successful result, or the JSON-RPC error it ends with.
using ToolOutcome = util::Expected<nlohmann::json, McpError>;

// Whether the provider's sign-in session can be refreshed without the user.
struct SessionHealth {
  std::optional<std::string> session_expires_at;
  std::optional<std::string> refresh_expires_at;
  std::optional<std::string> reason;
  bool valid = false;
  bool needs_login = false;
  bool operator==(const SessionHealth&) const = default;
};

// What the server reaches outside itself. Unset members are the real ones.
struct McpWorld {
  std::filesystem::path config_dir;
  // Read again for every command run, so that an edit takes effect without a restart.
  std::filesystem::path config_file;
  std::function<core::Config()> load_config = {};
  // The desktop notice for a stale session of a provider.
  std::function<void(const std::string& provider_id)> notify = {};
  // Asks the daemon for an out-of-band re-authentication; true only when it reports one in
  // progress. Bounded in time.
  std::function<boost::asio::awaitable<bool>(const std::string& provider_id)> reauth = {};
  std::function<plugin::Timestamp()> now = {};
  // Cancelled when the server is to stop: a running command's group is ended and no further
  // request is answered.
  std::shared_ptr<util::ProcessCancel> stop = {};
  // Our end of the client's input: when the client hangs up while a command runs, the command
  // is ended and the server stops. -1: not watched.
  int client_input_fd = -1;
};

// The tools/list descriptors, in order.
nlohmann::json mcp_tool_descriptors();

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

// The reply to one input line (already without its line end), or none (blank lines,
// notifications, lines that are not objects).
boost::asio::awaitable<std::optional<nlohmann::json>> handle_mcp_line(std::string line,
                                                                      const McpWorld& world);

// Compact, keys sorted, "\n" at the end.
std::string mcp_reply_line(const nlohmann::json& reply);

// Serves `in` until it ends or `world.stop` is cancelled; throws when a reply cannot be written.
boost::asio::awaitable<void> run_mcp_server(std::istream& in, std::ostream& out, McpWorld world);

// `agent mcp` on standard input and output. SIGTERM, SIGINT and SIGHUP end a running command's
// group before the server goes the way of the signal.
boost::asio::awaitable<int> run_mcp(const CommandContext& context);

} // namespace vantor::cli
