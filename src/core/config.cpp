/*
 * Finds, reads and merges the program's configuration. config_location works out the directory and
 * file from an environment lookup and the home directory. load_config treats a missing config.toml
 * as defaults, otherwise parses it with toml++ into typed records through the read_* helpers,
 * which throw ConfigTypeError naming the dotted key. It then merges the first team file found from
 * a start directory upwards. Provider and profile tables keep their unread keys in settings and
 * selectors for the plug-ins, and migrate_old_config_dir copies a legacy directory into place with
 * private files.
 */
#include "core/config.hpp"

#include "util/fs.hpp"
#include "util/unicode.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <set>

namespace vantor::core {

namespace fs = std::filesystem;

namespace {

// An unset variable and one holding invalid UTF-8 both give nullopt. So a non-UTF-8
// VORN_VANTOR_CONFIG_DIR falls back to the default location instead of becoming a path.
std::optional<std::string> unicode_var(const EnvLookup& env, const std::string& name) {
  auto value = env(name);
  if (value && !util::is_valid_utf8(*value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<fs::path> account_home() {
  // sysconf returns -1 when the system sets no bound, hence the 16384-byte fallback. A lookup
  // failure, no entry, or an empty home field all give nullopt.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

// ---- Typed reading of the TOML tree -------------------------------------------------------

std::string where(const toml::node& node) {
  const auto& begin = node.source().begin;
  if (begin.line == 0) {
    return {};
  }
  return fmt::format(" (line {}, column {})", begin.line, begin.column);
}

[[noreturn]] void type_error(const std::string& key, const toml::node& node,
                             std::string_view expected) {
  throw ConfigTypeError(
      fmt::format("invalid value for `{}`{}: expected {}", key, where(node), expected), key,
      std::string(expected));
}

// join_key("", "daemon") is "daemon"; join_key("providers", "aws") is "providers.aws".
std::string join_key(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

// A missing key leaves out untouched, so the struct's default stands. value_exact accepts only a
// TOML boolean, so 1 or "true" throws.
void read_bool(const toml::table& table, std::string_view key, const std::string& prefix,
               bool& out) {
  if (const toml::node* node = table.get(key)) {
    auto value = node->value_exact<bool>();
    if (!value) {
      type_error(join_key(prefix, key), *node, "a boolean");
    }
    out = *value;
  }
}

// The value is read as a TOML integer (int64); floats such as 5.0 fail value_exact. Negatives and
// anything above max are rejected with the caller's wording. The bound is checked only from above,
// so 0 always passes here.
std::optional<std::uint64_t> read_unsigned(const toml::table& table, std::string_view key,
                                           const std::string& prefix, std::uint64_t max,
                                           std::string_view expected) {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    return std::nullopt;
  }
  auto value = node->value_exact<std::int64_t>();
  if (!value || *value < 0 || static_cast<std::uint64_t>(*value) > max) {
    type_error(join_key(prefix, key), *node, expected);
  }
  return static_cast<std::uint64_t>(*value);
}

void read_u64(const toml::table& table, std::string_view key, const std::string& prefix,
              std::uint64_t& out) {
  if (auto value = read_unsigned(table, key, prefix, std::numeric_limits<std::uint64_t>::max(),
                                 "a non-negative integer")) {
    out = *value;
  }
}

std::optional<std::string> read_text(const toml::table& table, std::string_view key,
                                     const std::string& prefix) {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    return std::nullopt;
  }
  auto value = node->value_exact<std::string>();
  if (!value) {
    type_error(join_key(prefix, key), *node, "a string");
  }
  return value;
}

// Each element is checked on its own. A bad element's error carries that element's position but
// the array's key.
std::vector<std::string> read_text_list(const toml::table& table, std::string_view key,
                                        const std::string& prefix) {
  std::vector<std::string> out;
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    return out;
  }
  const toml::array* array = node->as_array();
  if (array == nullptr) {
    type_error(join_key(prefix, key), *node, "an array of strings");
  }
  for (const toml::node& element : *array) {
    auto value = element.value_exact<std::string>();
    if (!value) {
      type_error(join_key(prefix, key), element, "an array of strings");
    }
    out.push_back(std::move(*value));
  }
  return out;
}

const toml::table* read_table(const toml::table& table, std::string_view key,
                              const std::string& prefix) {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    return nullptr;
  }
  const toml::table* sub = node->as_table();
  if (sub == nullptr) {
    type_error(join_key(prefix, key), *node, "a table");
  }
  return sub;
}

// A copy of `table` without the keys a record reads itself.
toml::table without_keys(const toml::table& table, std::initializer_list<std::string_view> keys) {
  // Copying and erasing leaves every other key for the plug-in, nested tables included. A profile
  // {alias = "dev", account = "123"} keeps selectors {account = "123"}.
  toml::table rest = table;
  for (std::string_view key : keys) {
    rest.erase(key);
  }
  return rest;
}

// Every key read here is optional; an absent one leaves the record's default or empty value, and
// prefix names the profile in any error.
ProfileConfig read_profile(const toml::table& table, const std::string& prefix) {
  ProfileConfig profile;
  profile.alias = read_text(table, "alias", prefix);
  profile.tags = read_text_list(table, "tags", prefix);
  profile.color = read_text(table, "color", prefix);
  read_bool(table, "confirm", prefix, profile.confirm);
  profile.region = read_text(table, "region", prefix);
  profile.max_duration_minutes =
      read_unsigned(table, "max_duration_minutes", prefix,
                    std::numeric_limits<std::uint64_t>::max(), "a non-negative integer");
  profile.selectors =
      without_keys(table, {"alias", "tags", "color", "confirm", "region", "max_duration_minutes"});
  return profile;
}

ProviderConfig read_provider(const toml::table& table, const std::string& prefix) {
  ProviderConfig provider;
  read_bool(table, "enabled", prefix, provider.enabled);
  // 70000 fails inside read_unsigned. 0 passes it, so it is rejected just below with the same
  // wording.
  if (auto port = read_unsigned(table, "port", prefix, 65535, "an integer from 1 to 65535")) {
    // Port 0 would bind a random port that no exported address names.
    if (*port == 0) {
      type_error(join_key(prefix, "port"), *table.get("port"), "an integer from 1 to 65535");
    }
    provider.port = static_cast<std::uint16_t>(*port);
  }
  provider.default_region = read_text(table, "default_region", prefix);
  if (const toml::node* node = table.get("profiles")) {
    const toml::array* array = node->as_array();
    if (array == nullptr) {
      type_error(join_key(prefix, "profiles"), *node, "an array of tables");
    }
    std::size_t index = 0;
    for (const toml::node& element : *array) {
      // Each element gets a key with its index, such as providers.aws.profiles[2], which is the
      // prefix for errors inside that profile.
      const std::string element_key = fmt::format("{}[{}]", join_key(prefix, "profiles"), index++);
      const toml::table* profile = element.as_table();
      if (profile == nullptr) {
        type_error(element_key, element, "a table");
      }
      provider.profiles.push_back(read_profile(*profile, element_key));
    }
  }
  // The settings the system reads as text: a number or a list there is a mistake to report, not
  // a setting to drop quietly.
  for (std::string_view key : {"start_url", "region"}) {
    // The value is discarded; these keys are only type-checked here and stay in settings.
    read_text(table, key, prefix);
  }
  // Google Cloud's bound on one gcloud run; 0 would stop every run at once.
  if (auto seconds = read_unsigned(table, "gcloud_timeout_seconds", prefix, 86400,
                                   "an integer from 1 to 86400");
      seconds && *seconds == 0) {
    type_error(join_key(prefix, "gcloud_timeout_seconds"), *table.get("gcloud_timeout_seconds"),
               "an integer from 1 to 86400");
  }
  // Only the four keys stored in fields are dropped. start_url, region, gcloud_timeout_seconds and
  // every unknown key remain in settings as TOML nodes.
  provider.settings = without_keys(table, {"enabled", "port", "default_region", "profiles"});
  return provider;
}

// Top-level keys other than the four sections read here are ignored. A section that is present but
// not a table throws with its bare name as the key.
Config read_config(const toml::table& root) {
  Config config;
  if (const toml::table* daemon = read_table(root, "daemon", "")) {
    read_bool(*daemon, "notification", "daemon", config.daemon.notification);
    read_u64(*daemon, "tick_interval_seconds", "daemon", config.daemon.tick_interval_seconds);
    read_u64(*daemon, "refresh_buffer_minutes", "daemon", config.daemon.refresh_buffer_minutes);
  }
  if (const toml::table* prompt = read_table(root, "prompt", "")) {
    if (auto format = read_text(*prompt, "format", "prompt")) {
      config.prompt.format = std::move(*format);
    }
    if (auto layout = read_text(*prompt, "layout", "prompt")) {
      config.prompt.layout = std::move(*layout);
    }
  }
  if (const toml::table* log = read_table(root, "log", "")) {
    read_bool(*log, "enabled", "log", config.log.enabled);
    if (auto path = read_text(*log, "path", "log")) {
      config.log.path = std::move(*path);
    }
    read_u64(*log, "retention_days", "log", config.log.retention_days);
  }
  if (const toml::table* providers = read_table(root, "providers", "")) {
    // Each key under [providers] becomes a provider id. A non-table value such as providers.aws =
    // 1 throws with the key providers.aws.
    for (const auto& [key, node] : *providers) {
      const std::string id(key.str());
      const std::string prefix = join_key("providers", id);
      const toml::table* table = node.as_table();
      if (table == nullptr) {
        type_error(prefix, node, "a table");
      }
      config.providers.emplace(id, read_provider(*table, prefix));
    }
  }
  return config;
}

// Reads a configuration file whole; `what` is "config" or "team config".
Config read_config_file(const fs::path& path, std::string_view what) {
  // Reading and parsing are wrapped separately with std::throw_with_nested, so the outer message
  // says which step failed and the nested exception keeps the cause. Here a missing file is an
  // error, unlike the absent case in load_config.
  std::string text;
  try {
    auto content = util::read_file_if_exists(path);
    if (!content) {
      throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                              "open " + path.string());
    }
    if (!util::is_valid_utf8(*content)) {
      throw std::runtime_error("stream did not contain valid UTF-8");
    }
    text = std::move(*content);
  } catch (...) {
    std::throw_with_nested(
        std::runtime_error(fmt::format("Failed to read {} from {}", what, path.string())));
  }
  try {
    return parse_config(text);
  } catch (...) {
    std::throw_with_nested(
        std::runtime_error(fmt::format("Failed to parse {} from {}", what, path.string())));
  }
}

// Files are written with private mode. Symlinks are skipped (a link to a directory is not
// followed), and so are daemon.sock, daemon.pid and any *.log. Entries that are neither
// directories nor regular files fall through both branches. directory_iterator throws
// filesystem_error when a directory cannot be listed, and that reaches the caller.
void copy_tree(const fs::path& source, const fs::path& destination) {
  util::create_private_directories(destination);
  for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
    const fs::file_status status = entry.symlink_status();
    const std::string name = entry.path().filename().string();
    if (fs::is_symlink(status) || name == "daemon.sock" || name == "daemon.pid" ||
        name.ends_with(".log")) {
      continue;
    }
    const fs::path target = destination / entry.path().filename();
    if (fs::is_directory(status)) {
      copy_tree(entry.path(), target);
    } else if (fs::is_regular_file(status)) {
      auto content = util::read_file_if_exists(entry.path());
      if (!content) {
        continue; // gone since the listing
      }
      // Private from the start: these are sessions, keys and tokens.
      util::write_file_atomic(target, *content, util::FileMode::Private);
    }
  }
}

} // namespace

// Returns a copy; an unknown id gives a default-constructed record, not an error.
ProviderConfig Config::provider(std::string_view id) const {
  auto it = providers.find(std::string(id));
  return it == providers.end() ? ProviderConfig{} : it->second;
}

std::optional<fs::path> home_dir(const EnvLookup& env) {
  // An empty HOME counts as unset and falls through to the account database.
  if (auto home = env("HOME"); home && !home->empty()) {
    return fs::path(*home);
  }
  return account_home();
}

std::optional<fs::path> user_config_dir(const EnvLookup& env) {
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory specification requires, and
  // the home directory is used instead.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg);
  }
  if (auto home = home_dir(env)) {
    return *home / ".config";
  }
  return std::nullopt;
}

ConfigLocation config_location(const EnvLookup& env) {
  ConfigLocation location;
  // Any valid UTF-8 value is taken as is, even a relative or empty one. An empty value gives an
  // empty dir, which ensure_config_dir leaves alone, and the file becomes a relative
  // "config.toml".
  if (auto dir = unicode_var(env, "VORN_VANTOR_CONFIG_DIR")) {
    location.dir = fs::path(*dir);
    location.dir_from_variable = true;
  } else if (auto base = user_config_dir(env)) {
    location.dir = *base / "vorn-vantor";
  } else {
    // Reached only when no home directory is known at all. The path is then relative:
    // "~/vorn-vantor" with a literal tilde when HOME is unset, and "vorn-vantor" when HOME is
    // empty.
    location.dir = fs::path(env("HOME").value_or("~")) / "vorn-vantor";
  }
  if (auto file = unicode_var(env, "VORN_VANTOR_CONFIG")) {
    location.file = fs::path(*file);
  } else {
    location.file = location.dir / "config.toml";
  }
  return location;
}

std::optional<fs::path> legacy_config_dir(const EnvLookup& env) {
  if (auto base = user_config_dir(env)) {
    return *base / "vk-vantor";
  }
  return std::nullopt;
}

void ensure_config_dir(const fs::path& dir) {
  try {
    // An empty dir touches nothing. fs::exists without an error code can throw, and that is
    // wrapped like a creation failure.
    if (!dir.empty() && !fs::exists(dir)) {
      util::create_private_directories(dir);
    }
  } catch (...) {
    std::throw_with_nested(
        std::runtime_error(fmt::format("Failed to create config dir: {}", dir.string())));
  }
}

// Only TOML syntax errors are converted here. A ConfigTypeError from read_config passes through
// unchanged, still a ConfigParseError to callers.
Config parse_config(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    throw ConfigParseError(fmt::format("{} (line {}, column {})", error.description(),
                                       error.source().begin.line, error.source().begin.column));
  }
  return read_config(root);
}

// Each directory is tried from start upwards. Errors from exists count as not found. Example:
// /home/u/proj tries /home/u/proj, /home/u, /home and /. A relative start such as "." tries only
// that directory, since its parent path is empty.
std::optional<fs::path> find_team_file(const fs::path& start) {
  fs::path dir = start;
  for (;;) {
    fs::path candidate = dir / kTeamFileName;
    std::error_code ec;
    if (fs::exists(candidate, ec)) {
      return candidate;
    }
    if (!dir.has_relative_path()) {
      return std::nullopt; // the root has been tried
    }
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) {
      return std::nullopt;
    }
    dir = std::move(parent);
  }
}

// Provider-level fields come from the team file only when the user has no table for that provider.
// An existing user entry keeps its own enabled, port, default_region and settings, even when they
// are defaults.
void merge_team_config(Config& user, const Config& team) {
  for (const auto& [id, shared] : team.providers) {
    auto [it, added] = user.providers.try_emplace(id);
    ProviderConfig& mine = it->second;
    if (added) {
      mine.enabled = shared.enabled;
      mine.port = shared.port;
      mine.default_region = shared.default_region;
      mine.settings = shared.settings;
    }
    // Only the user's aliases block team profiles. With user aliases {dev} and team profiles dev,
    // prod and one without an alias, prod and the unaliased one are appended. Two team profiles
    // sharing an alias are both added.
    std::set<std::string> aliases;
    for (const auto& profile : mine.profiles) {
      if (profile.alias) {
        aliases.insert(*profile.alias);
      }
    }
    for (const auto& profile : shared.profiles) {
      if (!profile.alias || !aliases.contains(*profile.alias)) {
        mine.profiles.push_back(profile);
      }
    }
  }
}

Config load_config(const fs::path& config_file) {
  std::error_code ec;
  fs::path start = fs::current_path(ec);
  if (ec) {
    // With no usable current directory, the team file is looked for only as
    // ./vorn-vantor.team.toml.
    start = ".";
  }
  return load_config(config_file, start);
}

Config load_config(const fs::path& config_file, const fs::path& start) {
  // status() follows links, so a dangling link counts as no file. An entry that cannot be
  // examined is read, so that the read error is reported instead of silent defaults.
  std::error_code ec;
  const fs::file_status status = fs::status(config_file, ec);
  // A missing file, or a path through a non-directory (config/x where config is a file), counts as
  // absent and gives defaults. A permission error leaves absent false, so read_config_file reports
  // it.
  const bool absent = !fs::exists(status) && (!ec || ec == std::errc::no_such_file_or_directory ||
                                              ec == std::errc::not_a_directory);
  Config config = absent ? Config{} : read_config_file(config_file, "config");
  // The team file is merged even when the user file is absent. An unreadable or invalid team file
  // throws just as the user's would.
  if (auto team_file = find_team_file(start)) {
    merge_team_config(config, read_config_file(*team_file, "team config"));
  }
  return config;
}

// Copies only; the source directory is left as it was.
void migrate_old_config_dir(const fs::path& source, const fs::path& destination) {
  copy_tree(source, destination);
}

} // namespace vantor::core
