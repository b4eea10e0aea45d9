// The `status` command: per provider whether a session exists and how long it lasts, the
// default context and whether the daemon runs, and a hint when the shell lacks the
// integration; with --prompt only the coloured segments of the default contexts.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_context.hpp"
#include "cli/shell_init.hpp"
#include "plugin/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::cli {

// The escape sequence of a prompt colour name; "\e[0m" for a name it does not know.
std::string_view prompt_color_escape(std::string_view name);

// The segments of the default contexts of registered providers, joined by one blank.
std::string prompt_segments(const std::filesystem::path& config_dir,
                            const plugin::PluginRegistry& registry);

// What the report takes from outside the configuration directory.
struct StatusWorld {
  plugin::Timestamp now;
  bool daemon_running = false;
  // VORN_CLI_DISPATCHED is set, to any value: the command runs through the wrapper.
  bool dispatched = false;
  std::optional<std::string> shell;
  ShellPaths paths;
};

// Writes the report; throws when a vault file cannot be read (lines already written stay).
void write_status(const std::filesystem::path& config_dir, const plugin::PluginRegistry& registry,
                  const StatusWorld& world, std::ostream& out);

boost::asio::awaitable<int> run_status(const StatusArgs& args, CommandContext& context);

} // namespace vantor::cli
