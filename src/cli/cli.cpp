/*
 * Builds the program's command grammar from the command table and turns parsed words into a typed
 * Cli record. program() assembles the root once, with each table row's grammar as a sub-command.
 * parse_cli hands that grammar to parse_words and returns help, version and usage exits unchanged.
 * Otherwise it finds the table row whose name matches the first path word and lets that row's
 * record function build the command from the sub-command name and the matched values.
 */
#include "cli/cli.hpp"

#include "cli/commands.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace vantor::cli {

namespace {

// Printed after the root command's help; each heading sits between ANSI escapes that turn bold on
// and off.
constexpr std::string_view kRootFooter =
    "\x1b[1mQuick start:\x1b[0m\n"
    "  tvk login aws                              # Sign in (the first time: your SSO start "
    "URL and region)\n"
    "  tvk init                                   # One-time setup: approve agent contexts, "
    "pick a default context\n"
    "  aws s3 ls                                  # Just works — the daemon serves your default "
    "context's credentials\n"
    "  tvk use aws <context>                       # Switch this shell to another AWS context\n"
    "  tvk use gcp <project>                      # Switch this shell to a GCP project\n"
    "\n"
    "  (Until 'tvk init' completes, only init/login/upgrade/shell-init/status/config run.)\n"
    "\n"
    "\x1b[1mFor scripts and AI agents (non-interactive):\x1b[0m\n"
    "  tvk exec -- <command>                      # Run with this shell's context (else the "
    "default)\n"
    "  tvk exec -c prod/admin -- <command>        # Run with a specific context\n"
    "  tvk exec -c gcp:my-project -- <command>    # Shorthand for --provider gcp --context\n"
    "\n"
    "\x1b[1mExamples:\x1b[0m\n"
    "  tvk exec -- terraform apply                # Uses this shell's context\n"
    "  tvk exec -c prod/admin -- aws sts get-caller-identity\n"
    "  tvk exec -c gcp:my-project -- gcloud projects list\n"
    "  tvk exec --provider aws -- aws s3 ls       # This shell's AWS context, else its default\n";

// A function-local static, built on first call, so the table is walked once and the returned
// reference stays valid; the root takes no arguments of its own, and its sub-commands keep table
// order.
const ProgramSpec& program() {
  static const ProgramSpec spec = [] {
    CommandSpec root{
        "vorn-vantor",
        "Unified credential vantor manager for AWS and GCP — authenticate once, work all day",
        {},
        {},
    };
    for (const auto& row : command_table()) {
      root.commands.push_back(row.grammar);
    }
    return ProgramSpec{std::move(root), kRootFooter, fmt::format("vorn-vantor {}", VANTOR_VERSION)};
  }();
  return spec;
}

} // namespace

std::string_view command_name(const CliCommand& command) {
  return command_row(command).grammar.name;
}

// A row with a sub_command function gives an index into its grammar's sub-commands, and at()
// throws if that index is out of range; a row without one gives just its name.
std::string command_path(const CliCommand& command) {
  const CommandRow& row = command_row(command);
  std::string path(row.grammar.name);
  if (row.sub_command != nullptr) {
    path += ' ';
    path += row.grammar.commands.at(row.sub_command(command)).name;
  }
  return path;
}

ParseResult parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto parsed = parse_words(program(), args, out, err);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    return *exit;
  }
  const auto& words = std::get<ParsedWords>(parsed);
  // For "config set k v" the path is {"config", "set"} and sub is "set"; a command without
  // sub-commands leaves sub empty.
  const std::string_view sub = words.path.size() > 1 ? words.path[1] : std::string_view();
  for (const auto& row : command_table()) {
    if (row.grammar.name == words.path.at(0)) {
      return Cli{row.record(sub, words.matches)};
    }
  }
  // The parser only reaches commands of the table.
  throw std::logic_error(fmt::format("no command row for '{}'", words.path.at(0)));
}

} // namespace vantor::cli
