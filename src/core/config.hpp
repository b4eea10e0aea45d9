// The configuration directory, config.toml and the shared team file.
#pragma once

#include "plugin/provider_config.hpp"
#include "util/env.hpp"

#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::core {

struct DaemonConfig {
  bool notification = true;
  std::uint64_t tick_interval_seconds = 60;
  std::uint64_t refresh_buffer_minutes = 5;
  bool operator==(const DaemonConfig&) const = default;
};

struct PromptConfig {
  std::string format = "[{provider}:{alias}]";
  // "inline" puts the prompt segments in front of the prompt; anything else above it.
  std::string layout = "above";
  bool operator==(const PromptConfig&) const = default;
};

struct LogConfig {
  bool enabled = true;
  std::string path = "~/.config/vorn-vantor/audit.log";
  std::uint64_t retention_days = 90;
  bool operator==(const LogConfig&) const = default;
};

// The provider tables are the plug-ins' own records.
using plugin::ProfileConfig;
using plugin::ProviderConfig;

struct Config {
  DaemonConfig daemon;
  PromptConfig prompt;
  LogConfig log;
  std::map<std::string, ProviderConfig> providers;

  // The provider's table, or an all-default one when the file has none.
  ProviderConfig provider(std::string_view id) const;
  bool operator==(const Config&) const = default;
};

using util::EnvLookup;
using util::process_env;

// The user's home directory: HOME when set and non-empty, else the account database.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env = process_env());
// XDG_CONFIG_HOME when set, non-empty and absolute, else ".config" in the home directory.
std::optional<std::filesystem::path> user_config_dir(const EnvLookup& env = process_env());

// Where the configuration lives, worked out from `env` without touching the file system. The
// program resolves it once at start-up and passes it down; nothing reads these variables again.
struct ConfigLocation {
  // Every file of the system lies here: VORN_VANTOR_CONFIG_DIR when set, else "vorn-vantor" in
  // the user configuration directory.
  std::filesystem::path dir;
  // VORN_VANTOR_CONFIG when set, else config.toml in `dir`; it moves only this one file.
  std::filesystem::path file;
  // Whether VORN_VANTOR_CONFIG_DIR named `dir`: a directory the user chose gets no legacy copy.
  bool dir_from_variable = false;
};
ConfigLocation config_location(const EnvLookup& env = process_env());
// The directory earlier versions used ("vk-vantor" in the user configuration directory).
std::optional<std::filesystem::path> legacy_config_dir(const EnvLookup& env = process_env());

// Creates `dir` with its parents when it does not exist.
void ensure_config_dir(const std::filesystem::path& dir);

inline constexpr std::string_view kTeamFileName = "vorn-vantor.team.toml";

// A config text that is not valid TOML or has a known key of the wrong type. The message
// names the key or the line and column.
class ConfigParseError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A known key whose value is not of the type it needs.
class ConfigTypeError : public ConfigParseError {
public:
  ConfigTypeError(const std::string& message, std::string key, std::string expected)
      : ConfigParseError(message), key_(std::move(key)), expected_(std::move(expected)) {}
  // In dot notation ("providers.aws.port", "providers.aws.profiles[0]").
  const std::string& key() const { return key_; }
  // "a table", "a boolean", "an integer from 1 to 65535", ...
  const std::string& expected() const { return expected_; }

private:
  std::string key_;
  std::string expected_;
};

Config parse_config(std::string_view text);
// The first team file found in `start` or one of its parents.
std::optional<std::filesystem::path> find_team_file(const std::filesystem::path& start);
// Adds the team file's providers the user file lacks and its profiles whose alias the user's
// profiles of that provider do not have, after the user's own.
void merge_team_config(Config& user, const Config& team);

// `config_file` merged with the team file found from the current directory (or `start`)
// upwards.
Config load_config(const std::filesystem::path& config_file);
Config load_config(const std::filesystem::path& config_file, const std::filesystem::path& start);

// Copies a legacy configuration directory into place, leaving out links, sockets, the daemon's
// pid and socket files and logs. Copied files get mode 0600.
void migrate_old_config_dir(const std::filesystem::path& source,
                            const std::filesystem::path& destination);

} // namespace vantor::core
