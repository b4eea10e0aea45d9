#include "cli/context_lookup.hpp"

#include "core/state_files.hpp"
#include "core/vault.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace vantor::cli {

std::optional<plugin::AuthTokens> load_session(const std::filesystem::path& config_dir,
                                               const std::string& provider_id) {
  if (!plugin::is_valid_provider_id(provider_id)) {
    return std::nullopt;
  }
  return core::Vault(config_dir).load_tokens(provider_id);
}

ContextSession context_session(const std::filesystem::path& config_dir,
                               const plugin::PluginRegistry& registry,
                               const plugin::Context& context) {
  plugin::PluginHandle plugin = registry.get(context.provider_id);
  if (!plugin) {
    throw std::runtime_error(fmt::format("Provider not found: {}", context.provider_id));
  }
  std::optional<plugin::AuthTokens> tokens = load_session(config_dir, context.provider_id);
  if (!tokens) {
    throw std::runtime_error(fmt::format("Not authenticated for {}", context.provider_id));
  }
  return {std::move(plugin), std::move(*tokens)};
}

boost::asio::awaitable<std::vector<plugin::Context>>
gather_contexts(const std::filesystem::path& config_dir, const plugin::PluginRegistry& registry,
                std::vector<std::string> provider_ids, ContextSource source) {
  std::vector<plugin::Context> gathered;
  for (const std::string& id : provider_ids) {
    // The id names files in the configuration directory.
    if (!plugin::is_valid_provider_id(id)) {
      continue;
    }
    if (source == ContextSource::CacheFirst) {
      if (auto cached = core::read_context_cache(config_dir, id)) {
        gathered.insert(gathered.end(), cached->begin(), cached->end());
        continue;
      }
    }
    const std::optional<plugin::AuthTokens> tokens = load_session(config_dir, id);
    if (!tokens) {
      continue;
    }
    const plugin::PluginHandle plugin = registry.get(id);
    if (!plugin) {
      continue;
    }
    auto listing = plugin->list_contexts(*tokens);
    plugin::Result<std::vector<plugin::Context>> listed = co_await std::move(listing);
    if (listed.ok()) {
      gathered.insert(gathered.end(), listed.value().begin(), listed.value().end());
    }
  }
  co_return gathered;
}

std::vector<std::string> selected_provider_ids(const plugin::PluginRegistry& registry,
                                               const std::optional<std::string>& provider) {
  if (!provider) {
    return registry.sorted_provider_ids();
  }
  if (!registry.get(*provider)) {
    throw std::runtime_error(fmt::format("Unknown provider: {}", *provider));
  }
  return {*provider};
}

} // namespace vantor::cli
