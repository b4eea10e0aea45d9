#include "plugin/provider_config.hpp"

namespace vantor::plugin {

std::optional<std::string> ProviderConfig::setting_text(std::string_view key) const {
  if (const toml::node* node = settings.get(key)) {
    return node->value_exact<std::string>();
  }
  return std::nullopt;
}

bool ProviderConfig::auto_reauth() const {
  if (const toml::node* node = settings.get("auto_reauth")) {
    return node->value_exact<bool>() != std::optional<bool>(false);
  }
  return true;
}

} // namespace vantor::plugin
