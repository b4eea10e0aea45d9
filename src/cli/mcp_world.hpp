// What the parts of the MCP server share: the JSON-RPC error codes, a tool's outcome, the
// health of a sign-in session, and the world the server reaches outside itself.
#pragma once

#include "core/config.hpp"
#include "plugin/mod.hpp"
#include "util/expected.hpp"
#include "util/process.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vantor::cli {

class McpCall;

inline constexpr int kMcpParseError = -32700;
inline constexpr int kMcpInvalidRequest = -32600;
inline constexpr int kMcpMethodNotFound = -32601;
inline constexpr int kMcpInvalidParams = -32602;
inline constexpr int kMcpInternalError = -32603;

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

// The providers whose stale session the user has been told about, so that the notice goes out
// once per stale spell rather than once per call: a provider leaves the set when its session is
// next seen valid.
class StaleNotices {
public:
  // True the first time in a spell.
  bool first_of_spell(const std::string& provider_id) { return told_.insert(provider_id).second; }
  void seen_valid(const std::string& provider_id) { told_.erase(provider_id); }

private:
  std::set<std::string> told_;
};

// The provider whose contexts the tools serve: the one with a credential endpoint.
inline constexpr std::string_view kMcpProvider = "aws";

// What the server reaches outside itself. Unset members are the real ones.
struct McpWorld {
  std::filesystem::path config_dir;
  // kMcpProvider is registered in this run (not disabled): a sign-in can mend its session.
  bool provider_registered = true;
  // Read again for every command run, so that an edit takes effect without a restart.
  std::filesystem::path config_file;
  std::function<core::Config()> load_config = {};
  // Sends the desktop notice for a stale session of a provider without waiting for it; called
  // once per stale spell, and only while `daemon.notification` is on.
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
  // The request being handled (cli/mcp_supervision); none outside the session loop.
  std::shared_ptr<McpCall> call = {};
  // The session's memory of the notices sent; one per server.
  std::shared_ptr<StaleNotices> notices = std::make_shared<StaleNotices>();
};

} // namespace vantor::cli
