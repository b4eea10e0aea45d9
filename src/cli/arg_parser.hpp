// A table-driven command-line parser: a tree of commands, each with its flags, options and
// positional arguments, parsed into the words' values and rendered as help and usage text.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantor::cli {

enum class ArgKind { Flag, Option, Positional, Trailing };

struct ArgSpec {
  // The key its value is stored under in `Matches`.
  std::string_view field{};
  ArgKind kind = ArgKind::Flag;
  char short_name = 0;
  std::string_view long_name{};
  // Accepted like long_name but not shown in help.
  std::string_view hidden_alias{};
  std::string_view value_name{};
  bool required = false;
  std::string_view default_value{};
  std::string_view help{};
};

ArgSpec flag(std::string_view field, std::string_view long_name, std::string_view help);
ArgSpec option(std::string_view field, char short_name, std::string_view long_name,
               std::string_view value_name, std::string_view help);
ArgSpec positional(std::string_view field, std::string_view value_name, bool required,
                   std::string_view help);
ArgSpec trailing(std::string_view field, std::string_view value_name, std::string_view help);

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::vector<ArgSpec> args;
  // A command with sub-commands takes no arguments of its own.
  std::vector<CommandSpec> commands;
};

// The whole program: the root command (its name is the fallback program name), the text after
// the root help, and the line that -V/--version prints.
struct ProgramSpec {
  CommandSpec root;
  std::string_view footer;
  std::string version_line;
};

// The values given to one leaf command, by field.
struct Matches {
  std::map<std::string_view, std::vector<std::string>> values;
  std::set<std::string_view> flags;

  std::optional<std::string> optional_value(std::string_view field) const;
  std::string value(std::string_view field, std::string_view fallback = {}) const;
  std::vector<std::string> list(std::string_view field) const;
  bool flag(std::string_view field) const { return flags.contains(field); }
};

// A leaf command reached: the command names below the root ("config", "set"), and its values.
struct ParsedWords {
  std::vector<std::string_view> path;
  Matches matches;
};

// The parser ended the process: help or version (status 0, already written to `out`), or a
// usage error or a missing command (status 2, already written to `err`).
struct ParseExit {
  int status = 0;
  bool operator==(const ParseExit&) const = default;
};

// args[0] is the program path as invoked; its file name is used in usage lines.
std::variant<ParsedWords, ParseExit> parse_words(const ProgramSpec& program,
                                                 const std::vector<std::string>& args,
                                                 std::ostream& out, std::ostream& err);

} // namespace vantor::cli
