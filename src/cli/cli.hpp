// The parsed command line: one record per command, and the parser that produces it.
#pragma once

#include "cli/arg_parser.hpp"

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantor::cli {

// Each record holds one command's values; the defaulted operator== compares field by field, so
// whole parsed command lines compare through Cli.
struct AllowArgs {
  bool clear = false;
  bool list = false;
  bool operator==(const AllowArgs&) const = default;
};

// The same shape as ExecArgs, but with profile in place of context.
struct AgentExecArgs {
  std::optional<std::string> profile;
  std::optional<std::string> provider;
  std::vector<std::string> command;
  bool operator==(const AgentExecArgs&) const = default;
};

// Carries no values: the variant alternative alone says which sub-command was given, and any two
// compare equal.
struct McpArgs {
  bool operator==(const McpArgs&) const = default;
};

using AgentCommand = std::variant<AllowArgs, AgentExecArgs, McpArgs>;

// The alternative held in command tells which agent sub-command was given, and command_path names
// it, as in "agent exec".
struct AgentArgs {
  AgentCommand command;
  bool operator==(const AgentArgs&) const = default;
};

struct InitArgs {
  bool skip_login = false;
  std::optional<std::string> default_context;
  bool operator==(const InitArgs&) const = default;
};

struct LoginArgs {
  std::optional<std::string> provider;
  bool operator==(const LoginArgs&) const = default;
};

// provider is a plain string and so always holds some text, while context stays empty when none is
// given.
struct UseArgs {
  std::string provider;
  std::optional<std::string> context;
  bool default_ = false; // --default
  bool operator==(const UseArgs&) const = default;
};

struct StatusArgs {
  bool prompt = false;
  bool operator==(const StatusArgs&) const = default;
};

struct ContextsArgs {
  std::optional<std::string> provider;
  bool operator==(const ContextsArgs&) const = default;
};

struct SyncArgs {
  std::optional<std::string> provider;
  bool operator==(const SyncArgs&) const = default;
};

struct ExecArgs {
  std::optional<std::string> context;
  std::optional<std::string> provider;
  std::vector<std::string> command;
  bool operator==(const ExecArgs&) const = default;
};

// Three independent flags; nothing in the record stops more than one from being set.
struct ServeArgs {
  bool foreground = false;
  bool install = false;
  bool uninstall = false;
  bool operator==(const ServeArgs&) const = default;
};

struct LogoutArgs {
  std::optional<std::string> provider;
  bool operator==(const LogoutArgs&) const = default;
};

struct ShellInitArgs {
  std::optional<std::string> shell;
  bool install = false;
  bool operator==(const ShellInitArgs&) const = default;
};

// Key and value are plain strings, so both are always present, unlike the optional fields of the
// other records.
struct ConfigSet {
  std::string key;
  std::string value;
  bool operator==(const ConfigSet&) const = default;
};

struct ConfigGet {
  std::string key;
  bool operator==(const ConfigGet&) const = default;
};

// Like the other empty records, the alternative itself is the whole value.
struct ConfigShow {
  bool operator==(const ConfigShow&) const = default;
};

struct ConfigPath {
  bool operator==(const ConfigPath&) const = default;
};

using ConfigCommand = std::variant<ConfigSet, ConfigGet, ConfigShow, ConfigPath>;

struct ConfigArgs {
  ConfigCommand command;
  bool operator==(const ConfigArgs&) const = default;
};

struct ConsoleArgs {
  std::optional<std::string> pattern;
  bool operator==(const ConsoleArgs&) const = default;
};

// provider starts as "aws", so a record built without setting it still names a provider; context
// starts as an empty string.
struct CredentialProcessArgs {
  std::string provider = "aws";
  std::string context;
  bool operator==(const CredentialProcessArgs&) const = default;
};

struct UpgradeArgs {
  bool operator==(const UpgradeArgs&) const = default;
};

// In the order of the help output and of the command table (cli/commands).
using CliCommand = std::variant<AgentArgs, InitArgs, LoginArgs, UseArgs, StatusArgs, ContextsArgs,
                                SyncArgs, ExecArgs, ServeArgs, LogoutArgs, ShellInitArgs,
                                ConfigArgs, ConsoleArgs, CredentialProcessArgs, UpgradeArgs>;

// The successful result of parse_cli, wrapping exactly one command record.
struct Cli {
  CliCommand command;
  bool operator==(const Cli&) const = default;
};

// The command's name as typed: "agent", "shell-init", "credential-process", ...
std::string_view command_name(const CliCommand& command);
// With the sub-command for `agent` and `config`: "agent exec", "config set", ...
std::string command_path(const CliCommand& command);

using ParseResult = std::variant<Cli, ParseExit>;

// args[0] is the program path as invoked; its file name is used in usage lines.
ParseResult parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace vantor::cli
