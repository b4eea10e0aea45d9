// The contexts the user approved for agents: agent-allowed.json in the configuration directory,
// a JSON array of context ids. Read by `agent`, the MCP server and the credential endpoint's
// agent gate; written only by `agent allow`.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace vantor::core {

using AgentAllowList = std::set<std::string>;

// Anything but one JSON array of strings (white space around it allowed) is the empty set;
// duplicates collapse.
AgentAllowList parse_agent_allowlist(std::string_view text);
// "[", one id per line indented by two blanks with "," after all but the last, "]"; "[]" when
// empty; no final line break. The set's order is ascending byte order.
std::string format_agent_allowlist(const AgentAllowList& ids);

// A missing or unreadable file is the empty set.
AgentAllowList load_agent_allowlist(const std::filesystem::path& config_dir);
// Throws "Failed to write agent-allowed.json" (cause: the file-system error). The file is 0600.
void save_agent_allowlist(const std::filesystem::path& config_dir, const AgentAllowList& ids);

} // namespace vantor::core
