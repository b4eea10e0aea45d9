// What a command gets from the start-up sequence, and the shape of the function that runs it.
#pragma once

#include "cli/cli.hpp"
#include "core/config.hpp"
#include "plugin/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <variant>

namespace vantor::util {
class Runtime;
}

namespace vantor::cli {

struct CommandContext {
  util::Runtime& runtime;
  // Resolved once at start-up; commands take their files from here.
  std::filesystem::path config_dir;
  // config.toml, or the file VORN_VANTOR_CONFIG names.
  std::filesystem::path config_file;
  core::Config config;
  plugin::PluginRegistry registry;
};

// Runs a parsed command: its exit status, or an exception that ends the command.
using CommandRunner =
    std::function<boost::asio::awaitable<int>(const CliCommand&, CommandContext&)>;

// Adapts `run_<name>(const <Args>&, CommandContext&)` to a row's runner.
template <class Args>
CommandRunner runs(boost::asio::awaitable<int> (*run)(const Args&, CommandContext&)) {
  return [run](const CliCommand& command, CommandContext& context) {
    return run(std::get<Args>(command), context);
  };
}

} // namespace vantor::cli
