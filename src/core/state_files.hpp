// Small per-provider files in the configuration directory (default context, context cache,
// needs-login mark), the session token, and the paths of the agent integration's files.
// Optional files read leniently: whatever cannot be read or parsed counts as absent.
#pragma once

#include "plugin/mod.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::core {

// Paths in the configuration directory `config_dir`; they never touch the file system.
std::filesystem::path default_context_path(const std::filesystem::path& config_dir,
                                           std::string_view provider_id);
std::filesystem::path cache_dir(const std::filesystem::path& config_dir);
std::filesystem::path context_cache_path(const std::filesystem::path& config_dir,
                                         std::string_view provider_id);
std::filesystem::path needs_login_marker_path(const std::filesystem::path& config_dir,
                                              std::string_view provider_id);
std::filesystem::path session_token_path(const std::filesystem::path& config_dir);
std::filesystem::path init_marker_path(const std::filesystem::path& config_dir);
std::filesystem::path agent_allowlist_path(const std::filesystem::path& config_dir);
std::filesystem::path agent_token_path(const std::filesystem::path& config_dir);

// Default context. The file is named after the context's own provider id, which must be a valid
// one; the provider id inside a file is not compared with the one asked for.
std::optional<plugin::Context> load_default_context(const std::filesystem::path& config_dir,
                                                    std::string_view provider_id);
void write_default_context(const std::filesystem::path& config_dir, const plugin::Context& context);
// Every readable default context, sorted by provider id.
std::vector<plugin::Context> list_default_contexts(const std::filesystem::path& config_dir);

// Context cache: the last list fetched from the provider.
std::optional<std::vector<plugin::Context>>
read_context_cache(const std::filesystem::path& config_dir, std::string_view provider_id);
void write_context_cache(const std::filesystem::path& config_dir, std::string_view provider_id,
                         const std::vector<plugin::Context>& contexts);

// Needs-login mark: set when a refresh is refused, cleared by every stored session. Failures of
// setting and clearing are ignored.
void mark_needs_login(const std::filesystem::path& config_dir, std::string_view provider_id);
void clear_needs_login(const std::filesystem::path& config_dir, std::string_view provider_id);
bool needs_login_flagged(const std::filesystem::path& config_dir, std::string_view provider_id);

// The bearer token of the credential endpoint: made once (a random UUID), then kept. Processes
// that make it at the same moment agree on one token. Never fails.
std::string load_or_create_session_token(const std::filesystem::path& config_dir);
// The bearer token handed to agents (`agent exec`, the MCP server): made and kept like the
// session token, in a file of its own. The endpoint serves it only contexts approved for agents.
std::string load_or_create_agent_token(const std::filesystem::path& config_dir);

// "~/rest" for paths under the home directory, else the path with ill-formed UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);
std::string display_path(const std::filesystem::path& path,
                         const std::optional<std::filesystem::path>& home);

// Turns a legacy active.json into its provider's default context unless that provider has one,
// and deletes it. Never fails.
void import_active_json(const std::filesystem::path& config_dir);

} // namespace vantor::core
