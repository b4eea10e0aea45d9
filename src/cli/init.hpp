// The `init` command: takes a new user from nothing to a working set-up (sign-in, contexts
// approved for agents, a default context, the MCP server in the agent tools' files, the shell
// offer) and writes the init marker last.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_context.hpp"
#include "core/config.hpp"
#include "plugin/mod.hpp"
#include "tui/multiselect.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vantor::cli {

// An agent tool whose configuration file gets the MCP server entry.
struct AgentTool {
  std::string key;
  std::string label;
  std::string server_table_key;
  std::string program;
};
const std::vector<AgentTool>& agent_tools();

std::optional<std::filesystem::path> agent_tool_config_path(const std::string& key,
                                                            const core::EnvLookup& env);
bool detect_agent_tool(const AgentTool& tool, const core::EnvLookup& env);
// The row of the tool selection: its hint and whether it starts ticked.
tui::MultiSelectRow agent_tool_row(const AgentTool& tool, const core::EnvLookup& env);

// Adds the `tvk` server to the tool's file; false when one was there already. Throws the
// messages of a file that cannot be read, parsed, created or written.
bool add_mcp_server_entry(const AgentTool& tool, const std::filesystem::path& file);

// initialized.json: the time (UTC, "+00:00") and the version, pretty-printed, one line feed.
std::string init_marker_document(plugin::Timestamp now);

// The shell offer's answer: an empty answer or "y"/"yes" in any case installs. End of input
// (none) is no, so a closed standard input never changes a start-up file.
bool accepts_shell_offer(const std::optional<std::string>& answer);

// What the shell integration reports after installing its block.
struct ShellInstall {
  std::filesystem::path rc_file;
  bool already_present = false;
};

// What `init` reaches outside itself; unset members are the real ones.
struct InitWorld {
  std::ostream* err = nullptr;
  core::EnvLookup env = {};
  std::function<boost::asio::awaitable<void>()> login = {};
  std::function<void()> allow = {};
  std::function<std::optional<plugin::Context>(const std::vector<plugin::Context>&,
                                               const std::optional<std::string>&)>
      picker = {};
  std::function<std::optional<std::set<std::string>>(const std::vector<tui::MultiSelectRow>&)>
      multiselect = {};
  // One answer line; none at end of input.
  std::function<std::optional<std::string>()> read_answer = {};
  std::function<std::optional<std::string>()> detect_shell = {};
  std::function<ShellInstall(const std::string& shell)> install_shell = {};
  std::function<plugin::Timestamp()> now = {};
};

// The tool selection and the merge into the chosen tools' files. Throws terminal failures only.
void configure_agent_mcp(const InitWorld& world);

boost::asio::awaitable<int> run_init(const InitArgs& args, CommandContext& context);
boost::asio::awaitable<int> run_init(const InitArgs& args, CommandContext& context,
                                     InitWorld world);

} // namespace vantor::cli
