// The command table: one row per command, in the order of the help output and of `CliCommand`.
// A row holds everything that defines a command: its grammar, how its words become its record,
// what the start-up sequence does before it, and the function that runs it.
#pragma once

#include "cli/arg_parser.hpp"
#include "cli/cli.hpp"
#include "cli/command_context.hpp"
#include "cli/provider_registry.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace vantor::cli {

// What the start-up sequence does before a command besides the steps every command gets.
enum class DaemonStep { None, EnsureCurrent, StartOrCycle };

struct StartupPlan {
  bool legacy_migration = false;
  bool update_check = true;
  bool needs_setup = true;
  DaemonStep daemon = DaemonStep::None;
  bool stale_warning = false;
  // The commands that list contexts show how a listing goes.
  ProgressLine progress_line = ProgressLine::Hidden;
  bool operator==(const StartupPlan&) const = default;
};

struct CommandRow {
  // The command's name, help and arguments (or sub-commands).
  CommandSpec grammar{};
  // The record from the parsed words; `sub` names the sub-command, empty when there is none.
  CliCommand (*record)(std::string_view sub, const Matches& matches) = nullptr;
  // For a command with sub-commands: the position of the record's sub-command in the grammar.
  std::size_t (*sub_command)(const CliCommand& command) = nullptr;
  StartupPlan plan{};
  CommandRunner run{};
};

// Every command, row i describing the i-th alternative of `CliCommand`.
const std::vector<CommandRow>& command_table();

const CommandRow& command_row(const CliCommand& command);

} // namespace vantor::cli
