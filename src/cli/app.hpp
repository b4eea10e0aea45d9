// The command-line body: the start-up sequence that runs before every command, and the
// dispatch to the command.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_context.hpp"
#include "cli/commands.hpp"

#include <boost/asio/awaitable.hpp>

#include <iosfwd>
#include <string_view>

namespace vantor::util {
class Runtime;
}

namespace vantor::cli {

// Log target of the start-up steps.
inline constexpr std::string_view kLogTarget = "vorn_vantor";
inline constexpr const char* kLogFilterVariable = "VORN_VANTOR_LOG";

// The command's row of the command table.
StartupPlan startup_plan(const CliCommand& command);

// Step 1: the notice for direct invocations (the shell wrapper sets VORN_CLI_DISPATCHED).
void print_dispatch_notice(std::ostream& err);
// Step 2: the log facility, filtered by VORN_VANTOR_LOG, coloured unless NO_COLOR.
void init_logging();

// Runs the parsed command by its row; the exit status, or an exception that ends the command.
boost::asio::awaitable<int> dispatch(const Cli& cli, CommandContext& context);

// The whole body: every step of the start-up sequence, then the command. Returns the exit
// status; a failing command has its error report written to standard error and yields 1.
int run(util::Runtime& runtime, int argc, char** argv);

} // namespace vantor::cli
