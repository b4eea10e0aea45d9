// The `agent` command: the allow-list of contexts approved for AI agents (`allow`), one program
// run with an approved context's credentials (`exec`), and the MCP server (`mcp`).
#pragma once

#include "cli/cli.hpp"
#include "cli/command_context.hpp"
#include "cli/exec.hpp"
#include "core/agent_allowlist.hpp"
#include "plugin/mod.hpp"
#include "plugin/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vantor::cli {

// Every cached context of the given providers, provider by provider, each cache in its order.
std::vector<plugin::Context> collect_cached_contexts(const std::filesystem::path& config_dir,
                                                     const std::vector<std::string>& provider_ids);

// What `agent allow --list` writes for the approved contexts among `contexts`.
std::string approved_listing(const std::vector<plugin::Context>& contexts,
                             const core::AgentAllowList& approved);

// The context `agent exec` runs with, before the allow-list check; `registry` holds the plug-ins
// that know their exact ids (none: every pattern is matched). Throws the command's messages.
boost::asio::awaitable<plugin::Context>
resolve_agent_exec_context(const AgentExecArgs& args, const std::filesystem::path& config_dir,
                           std::vector<std::string> provider_ids,
                           const plugin::PluginRegistry* registry = nullptr);

// The child's variables for an approved context: the provider's (its `agent_env`), then the
// context's own. The AWS SDKs' ambient credential variables are removed whatever the provider.
ExecEnvPlan agent_exec_plan(const plugin::Context& context, plugin::CredentialEnv provider_env);

// The allow-list editor; the selection on Enter, nothing on Esc.
using AllowPicker = std::function<std::optional<std::set<std::string>>(
    const std::vector<plugin::Context>& contexts, const std::set<std::string>& selection)>;

// Where the command writes and what it opens; unset members are standard error and the
// terminal picker.
struct AgentWorld {
  std::ostream* err = nullptr;
  AllowPicker picker = {};
};

// `agent allow` without flags (also the approval step of `init`).
void agent_allow(const std::filesystem::path& config_dir,
                 const std::vector<std::string>& provider_ids, const AgentWorld& world = {});

// The command; returns the exit status (for exec the child's; 1 after a signal).
boost::asio::awaitable<int> run_agent(const AgentArgs& args, CommandContext& context);
boost::asio::awaitable<int> run_agent(const AgentArgs& args, CommandContext& context,
                                      AgentWorld world);

} // namespace vantor::cli
