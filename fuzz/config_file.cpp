#include "targets.hpp"

#include "core/config.hpp"

namespace vantor::fuzz {

void config_file(std::string_view data) {
  core::Config user;
  try {
    user = core::parse_config(data);
  } catch (const core::ConfigParseError&) {
    return; // refused with a message: what a bad file should get
  }
  core::Config merged = user;
  core::merge_team_config(merged, user);
  // Every provider of the team file is now in the merged configuration.
  for (const auto& [id, provider] : user.providers) {
    if (!merged.providers.contains(id)) {
      __builtin_trap();
    }
    (void)merged.provider(id).auto_reauth();
  }
}

} // namespace vantor::fuzz
