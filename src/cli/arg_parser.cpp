/*
 * Parses command lines against declarative specs: CommandSpec trees whose ArgSpec entries are
 * built with the helpers here, filled into Matches by parse_words. The Parser first rejects any
 * word that is not UTF-8. It then descends through commands that have sub-commands until it
 * reaches a leaf, handling --help, --version and the help command on the way. parse_leaf then
 * sorts the leaf's words into flags, option values and positionals. Help and usage text are
 * generated from the same specs. Usage errors print the message and usage line and exit with
 * status 2, while help and version exit with 0.
 */
#include "cli/arg_parser.hpp"

#include "util/style.hpp"
#include "util/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

namespace vantor::cli {

ArgSpec flag(std::string_view field, std::string_view long_name, std::string_view help) {
  return {.field = field, .kind = ArgKind::Flag, .long_name = long_name, .help = help};
}

ArgSpec option(std::string_view field, char short_name, std::string_view long_name,
               std::string_view value_name, std::string_view help) {
  return {.field = field,
          .kind = ArgKind::Option,
          .short_name = short_name,
          .long_name = long_name,
          .value_name = value_name,
          .help = help};
}

ArgSpec positional(std::string_view field, std::string_view value_name, bool required,
                   std::string_view help) {
  return {.field = field,
          .kind = ArgKind::Positional,
          .value_name = value_name,
          .required = required,
          .help = help};
}

// Trailing arguments are always required. Once parse_leaf reaches one, it takes every remaining
// word from the first non-option word on, even words that start with '-'.
ArgSpec trailing(std::string_view field, std::string_view value_name, std::string_view help) {
  return {.field = field,
          .kind = ArgKind::Trailing,
          .value_name = value_name,
          .required = true,
          .help = help};
}

// Returns the first value of a field, or nothing when the field is absent or holds no values.
// Repeated options are refused, so only a trailing field holds several values.
std::optional<std::string> Matches::optional_value(std::string_view field) const {
  auto it = values.find(field);
  if (it == values.end() || it->second.empty()) {
    return std::nullopt;
  }
  return it->second.front();
}

std::string Matches::value(std::string_view field, std::string_view fallback) const {
  return optional_value(field).value_or(std::string(fallback));
}

// Returns a copy of every value of the field, empty when the field never appeared.
std::vector<std::string> Matches::list(std::string_view field) const {
  auto it = values.find(field);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

namespace {

constexpr std::string_view kHelpCommandAbout = "Print this help or the help of the given command";

// ---------------------------------------------------------------------------------------------
// Help and usage text.

// The commands from the root down to the one being described.
using SpecPath = std::vector<const CommandSpec*>;

// A path always starts at the root, so a length of one means the root itself.
bool is_root(const SpecPath& path) { return path.size() == 1; }

// Example: program tvk with the path root, agent, exec gives "tvk agent exec". The root's own name
// is never used; the program name stands in its place.
std::string command_words(const std::string& program, const SpecPath& path) {
  std::string words = program;
  for (std::size_t i = 1; i < path.size(); ++i) {
    words += ' ';
    words += path[i]->name;
  }
  return words;
}

std::string option_label(const ArgSpec& arg) {
  // Options without a short name get four spaces, so their long names line up under those of "-x,
  // " labels.
  std::string label = arg.short_name != 0 ? fmt::format("-{}, ", arg.short_name) : "    ";
  label += fmt::format("--{}", arg.long_name);
  if (arg.kind == ArgKind::Option) {
    label += fmt::format(" <{}>", arg.value_name);
  }
  return label;
}

std::string positional_label(const ArgSpec& arg) {
  if (arg.kind == ArgKind::Trailing) {
    return fmt::format("<{}>...", arg.value_name);
  }
  // Example: a required positional named FILE shows as <FILE>, an optional one as [FILE], and a
  // trailing one as <FILE>....
  return arg.required ? fmt::format("<{}>", arg.value_name) : fmt::format("[{}]", arg.value_name);
}

// How an argument is named in error messages.
std::string arg_display(const ArgSpec& arg) {
  switch (arg.kind) {
  case ArgKind::Flag:
    return fmt::format("--{}", arg.long_name);
  case ArgKind::Option:
    return fmt::format("--{} <{}>", arg.long_name, arg.value_name);
  case ArgKind::Positional:
  case ArgKind::Trailing:
    return positional_label(arg);
  }
  // Reached only for an ArgKind value outside the cases listed above.
  return {};
}

// A command with sub-commands shows only <COMMAND>. Otherwise the line shows [OPTIONS] if any flag
// or option is optional, then each required option in full, then the positionals in spec order.
std::string usage_line(const std::string& program, const SpecPath& path) {
  const CommandSpec& spec = *path.back();
  std::string usage = "Usage: " + command_words(program, path);
  if (!spec.commands.empty()) {
    return usage + " <COMMAND>";
  }
  bool optional_options = std::any_of(spec.args.begin(), spec.args.end(), [](const auto& a) {
    return (a.kind == ArgKind::Flag || a.kind == ArgKind::Option) && !a.required;
  });
  if (optional_options) {
    usage += " [OPTIONS]";
  }
  for (const auto& arg : spec.args) {
    if (arg.kind == ArgKind::Option && arg.required) {
      usage += ' ' + arg_display(arg);
    }
  }
  for (const auto& arg : spec.args) {
    if (arg.kind == ArgKind::Positional || arg.kind == ArgKind::Trailing) {
      usage += ' ' + positional_label(arg);
    }
  }
  return usage;
}

std::string help_usage_line(const std::string& program) {
  return fmt::format("Usage: {} help [COMMAND]...", program);
}

struct Row {
  std::string label;
  std::string help;
};

// Labels are padded to the widest in the same section, so columns align within a section, not
// across sections. Example: labels "a" and "abc" give width 3, and "a" becomes "a  " before the
// two-space gap.
void append_rows(std::string& out, std::string_view heading, const std::vector<Row>& rows) {
  if (rows.empty()) {
    return;
  }
  std::size_t width = 0;
  for (const auto& row : rows) {
    width = std::max(width, row.label.size());
  }
  out += fmt::format("\n{}:\n", heading);
  for (const auto& row : rows) {
    out += fmt::format("  {:<{}}  {}\n", row.label, width, row.help);
  }
}

std::string help_text(const ProgramSpec& program_spec, const std::string& program,
                      const SpecPath& path) {
  const CommandSpec& spec = *path.back();
  // Only the root lists the help command, -V/--version and the footer, matching the places where
  // Parser accepts them.
  std::string out = fmt::format("{}\n\n{}\n", spec.about, usage_line(program, path));

  std::vector<Row> commands;
  for (const auto& sub : spec.commands) {
    commands.push_back({std::string(sub.name), std::string(sub.about)});
  }
  if (is_root(path)) {
    commands.push_back({"help", std::string(kHelpCommandAbout)});
  }
  append_rows(out, "Commands", commands);

  std::vector<Row> positionals;
  std::vector<Row> options;
  for (const auto& arg : spec.args) {
    std::string help(arg.help);
    // A default value is shown only in the help text; parsing never fills it into Matches.
    if (!arg.default_value.empty()) {
      help += fmt::format(" [default: {}]", arg.default_value);
    }
    if (arg.kind == ArgKind::Positional || arg.kind == ArgKind::Trailing) {
      positionals.push_back({positional_label(arg), help});
    } else {
      options.push_back({option_label(arg), help});
    }
  }
  // Every command gets -h/--help, since both the descent loop and parse_leaf accept it at any
  // level.
  options.push_back({"-h, --help", "Print help"});
  if (is_root(path)) {
    options.push_back({"-V, --version", "Print version"});
  }
  append_rows(out, "Arguments", positionals);
  append_rows(out, "Options", options);

  if (is_root(path)) {
    out += '\n';
    out += program_spec.footer;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Parsing.

// A usage error: the message, and the usage line of the command it occurred in.
struct UsageError {
  std::string message;
  std::string usage;
};

// What parsing a command's words led to.
enum class LeafOutcome { Parsed, Help };

// Holds the spec and the argument words by reference, so both must outlive the Parser. args_[0] is
// the program path and is never parsed.
class Parser {
public:
  Parser(const ProgramSpec& spec, std::string program, const std::vector<std::string>& args)
      : spec_(spec), program_(std::move(program)), args_(args) {}

  std::variant<ParsedWords, ParseExit> run(std::ostream& out, std::ostream& err);

private:
  ParseExit usage_error(std::ostream& err, const UsageError& error) const {
    err << "error: " << error.message << "\n\n"
        << error.usage << "\n\nFor more information, try '--help'.\n";
    // Status 2 sets usage errors apart from a command's own failure, which exits with 1.
    return ParseExit{2};
  }

  ParseExit help_command(std::size_t next, std::ostream& out, std::ostream& err) const;
  // Parses args_[next...] against the leaf command at the end of path.
  std::variant<LeafOutcome, UsageError> parse_leaf(const SpecPath& path, std::size_t next,
                                                   Matches& matches) const;

  std::string help(const SpecPath& path) const { return help_text(spec_, program_, path); }

  const ProgramSpec& spec_;
  std::string program_;
  const std::vector<std::string>& args_;
};

const CommandSpec* find_command(const CommandSpec& parent, std::string_view name) {
  for (const auto& sub : parent.commands) {
    if (sub.name == name) {
      return &sub;
    }
  }
  return nullptr;
}

// A lone "-" does not count as an option, so it is taken as a value.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// "-7", "-1.5": no option has a digit for a name, so such a word is a value.
bool is_negative_number(std::string_view word) {
  const auto digits = [](std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Examples: "-7" and "-1.5" match, while "-", "-.5", "-1.", "-1.2.3" and "-1e3" do not, because
  // each side of a dot needs at least one digit.
  if (!word.starts_with('-')) {
    return false;
  }
  const std::string_view body = word.substr(1);
  const std::size_t dot = body.find('.');
  return digits(body.substr(0, dot)) &&
         (dot == std::string_view::npos || digits(body.substr(dot + 1)));
}

std::variant<ParsedWords, ParseExit> Parser::run(std::ostream& out, std::ostream& err) {
  SpecPath path{&spec_.root};
  for (std::size_t i = 1; i < args_.size(); ++i) {
    // Every word except args_[0] is checked before anything else is parsed, so even --help fails
    // when any word is not valid UTF-8.
    if (!util::is_valid_utf8(args_[i])) {
      return usage_error(
          err, {"invalid UTF-8 was detected in one or more arguments", usage_line(program_, path)});
    }
  }

  std::size_t next = 1;
  // Walk down through the commands that hold sub-commands.
  while (!path.back()->commands.empty()) {
    // Running out of words at a command that needs a sub-command prints its help to standard error
    // with status 2, not 0.
    if (next >= args_.size()) {
      err << util::styled_for(err, help(path));
      return ParseExit{2};
    }
    const std::string& word = args_[next];
    if (word == "-h" || word == "--help") {
      out << util::styled_for(out, help(path));
      return ParseExit{0};
    }
    if (is_root(path) && (word == "-V" || word == "--version")) {
      out << spec_.version_line << '\n';
      return ParseExit{0};
    }
    // Options are not accepted between command words; they belong only to the leaf command.
    if (looks_like_option(word)) {
      return usage_error(
          err, {fmt::format("unexpected argument '{}' found", word), usage_line(program_, path)});
    }
    // "help" is special only at the root. Below it, the word is looked up as an ordinary
    // sub-command.
    if (is_root(path) && word == "help") {
      return help_command(next + 1, out, err);
    }
    const CommandSpec* sub = find_command(*path.back(), word);
    if (sub == nullptr) {
      return usage_error(
          err, {fmt::format("unrecognized subcommand '{}'", word), usage_line(program_, path)});
    }
    path.push_back(sub);
    ++next;
  }

  ParsedWords parsed;
  auto outcome = parse_leaf(path, next, parsed.matches);
  if (const auto* error = std::get_if<UsageError>(&outcome)) {
    return usage_error(err, *error);
  }
  if (std::get<LeafOutcome>(outcome) == LeafOutcome::Help) {
    out << util::styled_for(out, help(path));
    return ParseExit{0};
  }
  // path[0] is the root and is skipped. Example: "tvk agent exec ls" gives the path {"agent",
  // "exec"}.
  for (std::size_t i = 1; i < path.size(); ++i) {
    parsed.path.push_back(path[i]->name);
  }
  return parsed;
}

// Unlike run, this descends with every remaining word and accepts only sub-command names. Any word
// after a leaf is an error, because a leaf has no sub-commands. With no words it prints the root's
// help.
ParseExit Parser::help_command(std::size_t next, std::ostream& out, std::ostream& err) const {
  SpecPath path{&spec_.root};
  for (; next < args_.size(); ++next) {
    const std::string& word = args_[next];
    const CommandSpec* sub = find_command(*path.back(), word);
    if (sub == nullptr) {
      std::string message = looks_like_option(word)
                                ? fmt::format("unexpected argument '{}' found", word)
                                : fmt::format("unrecognized subcommand '{}'", word);
      return usage_error(err, {message, help_usage_line(program_)});
    }
    path.push_back(sub);
  }
  out << util::styled_for(out, help(path));
  return ParseExit{0};
}

std::variant<LeafOutcome, UsageError> Parser::parse_leaf(const SpecPath& path, std::size_t next,
                                                         Matches& matches) const {
  const CommandSpec& spec = *path.back();
  auto error = [&](std::string message) {
    return UsageError{std::move(message), usage_line(program_, path)};
  };

  // Positional slots are filled in spec order; position indexes the next free one.
  std::vector<const ArgSpec*> positionals;
  for (const auto& arg : spec.args) {
    if (arg.kind == ArgKind::Positional || arg.kind == ArgKind::Trailing) {
      positionals.push_back(&arg);
    }
  }
  std::size_t position = 0;
  bool options_done = false;
  // The set is keyed by field, so an option given once by its long name and once by its short form
  // or alias is still a repeat.
  std::set<std::string_view> seen;

  // The argument a positional word goes to; a trailing one takes every word from here on.
  auto take_positional = [&](std::size_t& i) -> std::optional<UsageError> {
    if (position >= positionals.size()) {
      return error(fmt::format("unexpected argument '{}' found", args_[i]));
    }
    const ArgSpec& arg = *positionals[position];
    auto& values = matches.values[arg.field];
    if (arg.kind == ArgKind::Trailing) {
      // All remaining words, including args_[i], go to the trailing field unchanged. i then jumps
      // to the end, which stops the loop.
      values.assign(args_.begin() + static_cast<std::ptrdiff_t>(i), args_.end());
      i = args_.size();
    } else {
      values.push_back(args_[i]);
      ++position;
      ++i;
    }
    return std::nullopt;
  };
  auto at_trailing = [&] {
    return position < positionals.size() && positionals[position]->kind == ArgKind::Trailing;
  };

  for (std::size_t i = next; i < args_.size();) {
    const std::string& word = args_[i];
    // A program is never named like a negative number, so there such a word is a mistyped
    // option too.
    if (options_done || !looks_like_option(word) ||
        (is_negative_number(word) && position < positionals.size() && !at_trailing())) {
      // Example: with a plain positional slot free, "-5" is taken as a value. In front of a
      // trailing command, "-5" falls through to the option lookup and fails as an unknown
      // argument.
      if (auto failure = take_positional(i)) {
        return *failure;
      }
      continue;
    }
    // "--" ends option parsing and is itself dropped. A second "--" after it is taken as a
    // positional.
    if (word == "--") {
      options_done = true;
      ++i;
      continue;
    }
    // Help wins over any missing required argument, because that check runs only after the loop.
    // It does not win over an error in an earlier word.
    if (word == "-h" || word == "--help") {
      return LeafOutcome::Help;
    }

    // Find the option this word names, and a value joined to it.
    const ArgSpec* found = nullptr;
    std::optional<std::string> joined;
    // "--name=value" splits at the first '='. hidden_alias is accepted here but never appears in
    // the help text. If several specs share a name, the last one wins.
    if (word.starts_with("--")) {
      std::string_view body = std::string_view(word).substr(2);
      auto eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      if (eq != std::string_view::npos) {
        joined = std::string(body.substr(eq + 1));
      }
      for (const auto& arg : spec.args) {
        if ((arg.kind == ArgKind::Flag || arg.kind == ArgKind::Option) &&
            (arg.long_name == name || (!arg.hidden_alias.empty() && arg.hidden_alias == name))) {
          found = &arg;
        }
      }
    } else {
      // Only Option kinds are matched by short name, so a flag is never found this way. Example:
      // "-pvalue" and "-p=value" both join the value "value", and "-abc" is read as option a with
      // the value "bc".
      for (const auto& arg : spec.args) {
        if (arg.kind == ArgKind::Option && arg.short_name == word[1]) {
          found = &arg;
        }
      }
      if (found != nullptr && word.size() > 2) {
        std::string_view rest = std::string_view(word).substr(2);
        joined = std::string(rest.starts_with('=') ? rest.substr(1) : rest);
      }
    }

    if (found == nullptr) {
      // Also before the command of `exec`: a mistyped option taken as the program would run
      // something else, or fall back to another context.
      return error(fmt::format("unexpected argument '{}' found", word));
    }
    if (!seen.insert(found->field).second) {
      return error(
          fmt::format("the argument '{}' cannot be used multiple times", arg_display(*found)));
    }
    if (found->kind == ArgKind::Flag) {
      // Example: "--verbose=yes" is refused, because a flag takes no value.
      if (joined) {
        return error(fmt::format("unexpected value '{}' for '{}' found; no more were "
                                 "expected",
                                 *joined, arg_display(*found)));
      }
      matches.flags.insert(found->field);
      ++i;
      continue;
    }
    // A separate value may not look like an option. Example: "--count -5" fails, while
    // "--count=-5" and "-c-5" are accepted.
    if (!joined) {
      if (i + 1 >= args_.size() || looks_like_option(args_[i + 1])) {
        return error(
            fmt::format("a value is required for '{}' but none was supplied", arg_display(*found)));
      }
      joined = args_[i + 1];
      ++i;
    }
    matches.values[found->field].push_back(*joined);
    ++i;
  }

  // All missing required arguments are reported together, in spec order.
  std::vector<std::string> missing;
  for (const auto& arg : spec.args) {
    if (arg.required && !matches.values.contains(arg.field)) {
      missing.push_back(arg_display(arg));
    }
  }
  if (!missing.empty()) {
    std::string message = "the following required arguments were not provided:";
    for (const auto& name : missing) {
      message += "\n  " + name;
    }
    return error(message);
  }
  return LeafOutcome::Parsed;
}

// Example: "/usr/local/bin/tvk" gives "tvk". An empty argv[0], or one ending in '/', falls back to
// the root command's name.
std::string program_name(const ProgramSpec& program, const std::vector<std::string>& args) {
  const std::string fallback(program.root.name);
  if (args.empty() || args.front().empty()) {
    return fallback;
  }
  std::string_view path = args.front();
  auto slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  return name.empty() ? fallback : name;
}

} // namespace

std::variant<ParsedWords, ParseExit> parse_words(const ProgramSpec& program,
                                                 const std::vector<std::string>& args,
                                                 std::ostream& out, std::ostream& err) {
  return Parser(program, program_name(program, args), args).run(out, err);
}

} // namespace vantor::cli
