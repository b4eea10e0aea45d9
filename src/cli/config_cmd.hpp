// The `config` command: `set` writes one dotted key of config.toml, `get` prints one value of
// the effective configuration, `show` prints the file, `path` where it is.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_context.hpp"
#include "core/config.hpp"

#include <toml++/toml.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantor::cli {

// KEY split at every "."; empty components are kept.
std::vector<std::string> split_key(std::string_view key);

// "true"/"false" a boolean, a signed 64-bit decimal an integer, anything else a string.
using ConfigValue = std::variant<bool, std::int64_t, std::string>;
ConfigValue typed_value(std::string_view value);

// Sets KEY in `root`, making missing tables on the way. Throws "Key component '{}' is not a
// table" when a component on the way holds another value.
void set_key(toml::table& root, std::string_view key, std::string_view value);

// The effective configuration as a TOML table: daemon, prompt, log and providers.
toml::table config_table(const core::Config& config);

// A value in TOML notation on one line; tables inline, keys in ascending order.
std::string toml_value_text(const toml::node& node);

// The sub-commands with their file and streams; throw what ends the command.
void config_set(const std::filesystem::path& file, std::string_view key, std::string_view value,
                std::ostream& err);
void config_get(const core::Config& config, std::string_view key, std::ostream& out);
void config_show(const std::filesystem::path& file, std::ostream& out, std::ostream& err);

boost::asio::awaitable<int> run_config(const ConfigArgs& args, CommandContext& context);

} // namespace vantor::cli
