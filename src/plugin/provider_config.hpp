// What the user's configuration says about one provider: the records a plug-in reads when it
// signs in and applies profiles. The configuration file's reader (core/config) fills them.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::plugin {

struct ProfileConfig {
  std::optional<std::string> alias;
  std::vector<std::string> tags;
  std::optional<std::string> color;
  bool confirm = false;
  std::optional<std::string> region;
  std::optional<std::uint64_t> max_duration_minutes;
  // Every other key of the profile table, as written: which contexts the profile applies to.
  toml::table selectors;
  bool operator==(const ProfileConfig&) const = default;
};

struct ProviderConfig {
  bool enabled = true;
  std::optional<std::uint16_t> port;
  std::optional<std::string> default_region;
  // Every other key of the provider table, as written.
  toml::table settings;
  std::vector<ProfileConfig> profiles;

  // The port of the provider's credential endpoint: `port` when the table sets it, else the
  // provider's own.
  std::uint16_t credential_port(std::uint16_t provider_default) const;
  // A setting that is a TOML string; absent when missing or of another type.
  std::optional<std::string> setting_text(std::string_view key) const;
  // Out-of-band re-authentication is off only when `auto_reauth` is the boolean false.
  bool auto_reauth() const;
  bool operator==(const ProviderConfig&) const = default;
};

} // namespace vantor::plugin
