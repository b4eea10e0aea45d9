/*
 * Checks plug-ins against the interface contract at start-up and keeps them in a map ordered by
 * id, from which lookups, sorted listings and segment colours are read. register_provider runs
 * every check before the single emplace at its end, so a plug-in that fails leaves the registry as
 * it was. Colours of built-in providers left out of the run live in a second map, consulted only
 * when no plug-in is registered under the id.
 */
#include "plugin/registry.hpp"

#include "util/time.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace vantor::plugin {

void PluginRegistry::register_provider(PluginHandle plugin) {
  if (!plugin) {
    throw std::invalid_argument("register_provider: null plug-in");
  }
  const std::string id(plugin->id());
  const std::uint32_t version = plugin->contract_version();
  if (version != 1) {
    throw RegistrationError(fmt::format(
        "Plugin '{}' requires contract v{}, core supports v1. Update the plugin or core.", id,
        version));
  }
  if (!is_valid_provider_id(id)) {
    throw RegistrationError(
        fmt::format("Plugin ID '{}' is invalid. Must match ^[a-z][a-z0-9_-]{{0,31}}$", id));
  }
  if (plugins_.contains(id)) {
    throw RegistrationError(fmt::format("Plugin '{}' is already registered", id));
  }
  // shell_env(0) asks for the environment on the provider's own port; a provider with an endpoint
  // but no variables would give shells nothing to reach it by.
  if (plugin->has_credential_endpoint() && plugin->shell_env(0).empty()) {
    throw RegistrationError(fmt::format("Plugin '{}': shell_env() returned empty vec", id));
  }
  // A negative duration is as unusable as zero (an interval that never elapses).
  const ProviderTimings timings = plugin->timings();
  const std::pair<const char*, std::chrono::nanoseconds> required[] = {
      {"check_interval", timings.check_interval},
      {"refresh_buffer", timings.refresh_buffer},
      {"credential_ttl", timings.credential_ttl},
  };
  for (const auto& [name, value] : required) {
    if (value <= std::chrono::nanoseconds::zero()) {
      throw RegistrationError(fmt::format("Plugin '{}': {} must be non-zero", id, name));
    }
  }
  // Equal values are refused too: the defaults, 300 s of buffer against 3600 s of lifetime, pass,
  // while 3600 s against 3600 s would not.
  if (timings.refresh_buffer >= timings.credential_ttl) {
    throw RegistrationError(
        fmt::format("Plugin '{}': refresh_buffer ({}) must be less than credential_ttl ({})", id,
                    util::format_duration(timings.refresh_buffer),
                    util::format_duration(timings.credential_ttl)));
  }
  plugins_.emplace(id, std::move(plugin));
}

PluginHandle PluginRegistry::get(std::string_view id) const {
  const auto it = plugins_.find(id);
  return it == plugins_.end() ? nullptr : it->second;
}

// The map's std::less<> ordering already walks the ids in ascending byte order, so no sort is
// needed.
std::vector<std::string> PluginRegistry::sorted_provider_ids() const {
  std::vector<std::string> ids;
  ids.reserve(plugins_.size());
  for (const auto& entry : plugins_) {
    ids.push_back(entry.first);
  }
  return ids;
}

std::vector<std::pair<std::string, PluginHandle>> PluginRegistry::sorted_providers() const {
  return {plugins_.begin(), plugins_.end()};
}

void PluginRegistry::note_left_out(std::string id, std::string_view segment_color) {
  // A later note for the same id replaces the earlier colour. Only the view is stored, so the text
  // it points to must outlive the registry.
  left_out_colors_.insert_or_assign(std::move(id), segment_color);
}

std::string_view PluginRegistry::segment_color(std::string_view id) const {
  if (const PluginHandle plugin = get(id)) {
    return plugin->segment_color();
  }
  const auto noted = left_out_colors_.find(id);
  return noted == left_out_colors_.end() ? ProviderPlugin::kDefaultSegmentColor : noted->second;
}

} // namespace vantor::plugin
