// The `sync` command: lists every provider's contexts live, refreshes the session once when the
// access token has expired, and rewrites the context caches. Everything goes to standard error.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_context.hpp"
#include "plugin/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <string_view>

namespace vantor::cli {

inline constexpr std::string_view kSyncLogTarget = "vantor::cli::sync";

// Throws for an unknown provider, a vault file that cannot be read and a refreshed session
// that cannot be stored; provider errors are reported on `err` and the next provider is tried.
// How many providers were listed and cached; the command fails when none was.
boost::asio::awaitable<std::size_t> sync_contexts(const SyncArgs& args,
                                                  const std::filesystem::path& config_dir,
                                                  const plugin::PluginRegistry& registry,
                                                  std::ostream& err);

boost::asio::awaitable<int> run_sync(const SyncArgs& args, CommandContext& context);

} // namespace vantor::cli
