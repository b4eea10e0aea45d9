// The `serve` command: runs the credential daemon in this process.
#pragma once

#include "cli/cli.hpp"
#include "core/config.hpp"
#include "plugin/registry.hpp"

#include <boost/asio/awaitable.hpp>

namespace vantor::cli {

// The exit status: 0 after the daemon stopped (or found its port owned by another daemon).
// Throws when the daemon cannot start.
boost::asio::awaitable<int> run_serve(ServeArgs args, core::Config config,
                                      plugin::PluginRegistry registry);

} // namespace vantor::cli
