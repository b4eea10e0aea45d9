// Finding contexts for the commands that fetch credentials in their own process (`exec`,
// `credential-process`, `console`).
#pragma once

#include "plugin/mod.hpp"
#include "plugin/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantor::cli {

enum class ContextSource {
  CacheFirst, // the provider's context cache when it has one (even an empty one), else live
  Live,       // always list_contexts
};

// The contexts of the given providers, in that order. Providers that have no stored session,
// are not registered, have an invalid id or fail to list contribute nothing; a session that
// cannot be read ends the command.
boost::asio::awaitable<std::vector<plugin::Context>>
gather_contexts(const std::filesystem::path& config_dir, const plugin::PluginRegistry& registry,
                std::vector<std::string> provider_ids, ContextSource source);

// The provider's stored session; none when it has none. A session that cannot be read ends the
// command.
std::optional<plugin::AuthTokens> load_session(const std::filesystem::path& config_dir,
                                               const std::string& provider_id);

// What fetching a context's credentials needs: its provider's plug-in and stored session.
struct ContextSession {
  plugin::PluginHandle plugin;
  plugin::AuthTokens tokens;
};

// Ends the command with "Provider not found: {}" or "Not authenticated for {}" (the context's
// provider id) when either is missing.
ContextSession context_session(const std::filesystem::path& config_dir,
                               const plugin::PluginRegistry& registry,
                               const plugin::Context& context);

// The one provider named (ending the command with "Unknown provider: {}" when it is not
// registered), or every registered provider in ascending order of id.
std::vector<std::string> selected_provider_ids(const plugin::PluginRegistry& registry,
                                               const std::optional<std::string>& provider);

} // namespace vantor::cli
