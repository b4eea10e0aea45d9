// The `logout` command: forgets the stored session of one provider or of every registered one.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_context.hpp"
#include "core/daemon_control.hpp"
#include "plugin/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <iosfwd>

namespace vantor::cli {

// Throws for an unknown provider and for a vault file that cannot be deleted. A running daemon
// is stopped first: it holds the session in memory and would store it again at its next
// refresh. Each provider is asked to end its session at the service before its files go (a
// failure is only logged). When another provider still has a session, a new daemon is started
// for it.
boost::asio::awaitable<void> logout(const LogoutArgs& args, const std::filesystem::path& config_dir,
                                    const plugin::PluginRegistry& registry,
                                    const core::DaemonControlWorld& world, std::ostream& err);

boost::asio::awaitable<int> run_logout(const LogoutArgs& args, CommandContext& context);

} // namespace vantor::cli
