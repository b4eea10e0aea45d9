/*
 * Answers a provider's configuration questions from its table, falling back to defaults where a
 * key is missing or has another type.
 */
#include "plugin/provider_config.hpp"

namespace vantor::plugin {

std::uint16_t ProviderConfig::credential_port(std::uint16_t provider_default) const {
  return port.value_or(provider_default);
}

std::optional<std::string> ProviderConfig::setting_text(std::string_view key) const {
  if (const toml::node* node = settings.get(key)) {
    return node->value_exact<std::string>();
  }
  return std::nullopt;
}

bool ProviderConfig::auto_reauth() const {
  if (const toml::node* node = settings.get("auto_reauth")) {
    // value_exact yields none for a non-boolean, so a string "false" or an integer 0 still leaves
    // re-authentication on.
    return node->value_exact<bool>() != std::optional<bool>(false);
  }
  return true;
}

} // namespace vantor::plugin
