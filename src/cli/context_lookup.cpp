#include "cli/context_lookup.hpp"

#include "core/fuzzy.hpp"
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

ContextSearch context_search(const std::string& pattern, const std::optional<std::string>& provider,
                             const std::vector<std::string>& registered_ids) {
  core::ProviderPattern split = core::split_provider_prefix(pattern);
  if (split.provider) {
    return {{std::move(*split.provider)}, std::move(split.pattern)};
  }
  if (provider) {
    return {{*provider}, pattern};
  }
  return {registered_ids, pattern};
}

boost::asio::awaitable<std::optional<FoundContext>>
find_context(const ContextLookup& lookup, std::optional<std::string> pattern,
             std::optional<std::string> provider) {
  if (pattern) {
    const ContextSearch search = context_search(*pattern, provider, lookup.registered_ids);
    auto gathering = lookup.gather(search.provider_ids);
    const std::vector<plugin::Context> contexts = co_await std::move(gathering);
    // The prefix is read already: what follows it is matched whole, a second "name:" included.
    const auto hits =
        core::fuzzy_match(core::ProviderPattern{std::nullopt, search.pattern}, contexts);
    if (hits.empty()) {
      throw std::runtime_error(fmt::format("No context matching '{}'", *pattern));
    }
    co_return FoundContext{hits.front().context, hits.size()};
  }
  if (!provider) {
    co_return std::nullopt;
  }
  std::optional<plugin::Context> context;
  if (plugin::is_valid_provider_id(*provider)) {
    context = core::load_default_context(lookup.config_dir, *provider);
  }
  if (!context) {
    throw std::runtime_error(fmt::format(
        "No default context for {0}. Run: tvk use {0} <{1}> --default", *provider, lookup.noun));
  }
  co_return FoundContext{std::move(*context)};
}

} // namespace vantor::cli
