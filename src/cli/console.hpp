// The `console` command: opens a provider's web console for a context in the user's browser.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_context.hpp"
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

// Returns 0 once the browser was opened. Throws on failure.
boost::asio::awaitable<int> run_console(const ConsoleArgs& args, CommandContext& context);
boost::asio::awaitable<int> run_console(const ConsoleArgs& args, CommandContext& context,
                                        ConsoleWorld world);

} // namespace vantor::cli
