// The `console` command: opens a provider's web console for a context in the user's browser.
#pragma once

#include "cli/cli.hpp"
#include "plugin/registry.hpp"
#include "util/browser.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace vantor::cli {

struct ConsoleWorld {
  // Where the progress line goes; null means standard error.
  std::ostream* err = nullptr;
  // Opens the address; unset means the desktop's launchers.
  std::function<std::optional<util::BrowserError>(const std::string&)> open_browser = {};
};

// The process's own: standard error and the desktop's launchers.
ConsoleWorld default_console_world();

// Returns 0 once the browser was opened. Throws on failure.
boost::asio::awaitable<int> run_console(const ConsoleArgs& args,
                                        const std::filesystem::path& config_dir,
                                        const plugin::PluginRegistry& registry, ConsoleWorld world);

} // namespace vantor::cli
