// The `login` command: signs in to one provider, stores the session, discovers and caches its
// contexts, settles the default and prints its shell exports. `use` and `init` run it too.
#pragma once

#include "core/config.hpp"
#include "plugin/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace vantor::cli {

// Throws on failure; the start-up code reports the error.
boost::asio::awaitable<void> run_login(std::optional<std::string> provider,
                                       const plugin::PluginRegistry& registry,
                                       const core::Config& config);

} // namespace vantor::cli
