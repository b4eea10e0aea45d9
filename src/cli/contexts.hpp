// The `contexts` command: each provider's contexts as a table, from the context cache when
// there is one, else from a live listing that is then cached.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_context.hpp"
#include "core/config.hpp"
#include "plugin/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::cli {

inline constexpr std::string_view kContextsLogTarget = "vantor::cli::contexts";

// `text` padded with blanks on the right to `width` characters (not bytes); never cut.
std::string pad_right(std::string_view text, std::size_t width);

// The column header of a provider's table, whose leading columns are `columns`.
std::string contexts_header(const std::vector<plugin::ContextColumn>& columns);
// One row with its marker (a green dot for a default context) and line feed.
std::string context_row(const plugin::Context& context,
                        const std::vector<plugin::ContextColumn>& columns, bool is_default);

// Writes the tables on `out` and the per-provider diagnostics on `err`. Throws when a vault
// file cannot be read.
boost::asio::awaitable<void> write_contexts(const ContextsArgs& args,
                                            const std::filesystem::path& config_dir,
                                            const core::Config& config,
                                            const plugin::PluginRegistry& registry,
                                            std::ostream& out, std::ostream& err);

boost::asio::awaitable<int> run_contexts(const ContextsArgs& args, CommandContext& context);

} // namespace vantor::cli
