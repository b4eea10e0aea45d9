#include "cli/cli.hpp"

#include "util/style.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>

namespace vantor::cli {

namespace {

// ---------------------------------------------------------------------------------------------
// The grammar, as data.

enum class ArgKind { Flag, Option, Positional, Trailing };

struct ArgSpec {
  std::string_view field;
  ArgKind kind;
  char short_name = 0;
  std::string_view long_name;
  // Accepted like long_name but not shown in help.
  std::string_view hidden_alias;
  std::string_view value_name;
  bool required = false;
  std::string_view default_value;
  std::string_view help;
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> commands;
};

ArgSpec flag(std::string_view field, std::string_view long_name, std::string_view help) {
  return {field, ArgKind::Flag, 0, long_name, {}, {}, false, {}, help};
}

ArgSpec option(std::string_view field, char short_name, std::string_view long_name,
               std::string_view value_name, std::string_view help) {
  return {field, ArgKind::Option, short_name, long_name, {}, value_name, false, {}, help};
}

ArgSpec positional(std::string_view field, std::string_view value_name, bool required,
                   std::string_view help) {
  return {field, ArgKind::Positional, 0, {}, {}, value_name, required, {}, help};
}

ArgSpec trailing(std::string_view field, std::string_view value_name, std::string_view help) {
  return {field, ArgKind::Trailing, 0, {}, {}, value_name, true, {}, help};
}

constexpr std::string_view kProviderSearchHelp =
    "Provider to search in (e.g., \"aws\", \"gcp\"). Narrows context matching";
constexpr std::string_view kCommandHelp = "Command and arguments to run";
constexpr std::string_view kKeyHelp = "Config key in dot notation";

CommandSpec build_grammar() {
  ArgSpec exec_context = option("context", 'c', "context", "CONTEXT",
                                "Context pattern (e.g., \"prod/admin\", \"gcp:my-project\"). "
                                "Omit to use active context");
  exec_context.hidden_alias = "profile";
  ArgSpec process_provider =
      option("provider", 0, "provider", "PROVIDER", "Provider (must be \"aws\")");
  process_provider.default_value = "aws";
  ArgSpec process_context =
      option("context", 0, "context", "CONTEXT", "Context ID (e.g., \"111111111111/AdminAccess\")");
  process_context.required = true;

  return CommandSpec{
      "vorn-vantor",
      "Unified credential vantor manager for AWS and GCP — authenticate once, work all day",
      {},
      {
          {"agent",
           "Agent access management and MCP server",
           {},
           {
               {"allow",
                "Toggle which contexts agents can access",
                {flag("clear", "clear", "Clear all agent access"),
                 flag("list", "list", "List currently allowed contexts (non-interactive)")},
                {}},
               {"exec",
                "Run a command with injected credentials (agent-gated)",
                {option("profile", 'p', "profile", "PROFILE",
                        "Context pattern (e.g., \"prod/admin\", \"my-project\", "
                        "\"gcp:my-project\")"),
                 option("provider", 0, "provider", "PROVIDER", kProviderSearchHelp),
                 trailing("command", "COMMAND", kCommandHelp)},
                {}},
               {"mcp", "Start MCP server for AI agent integration", {}, {}},
           }},
          {"init",
           "Set up agent cloud credentials (login + approve contexts + default context + "
           "configure MCP)",
           {flag("skip_login", "skip-login",
                 "Skip interactive login (assume already authenticated)"),
            option("default_context", 0, "default-context", "DEFAULT_CONTEXT",
                   "Default context to set non-interactively (fuzzy pattern, e.g. \"dev\", "
                   "\"prod/admin\", \"gcp:my-project\"). Omit to pick one interactively")},
           {}},
          {"login",
           "Authenticate with a cloud provider (opens browser)",
           {positional("provider", "PROVIDER", false,
                       "Provider to authenticate with (e.g., \"aws\", \"gcp\")")},
           {}},
          {"use",
           "Switch active context — requires shell eval, use 'exec' for scripts/agents",
           {positional("provider", "PROVIDER", true,
                       "Provider to switch context for (e.g., \"aws\", \"gcp\")"),
            positional("context", "CONTEXT", false,
                       "Context pattern to match (e.g., \"dev\", \"prod/admin\", "
                       "\"my-project\")"),
            flag("default", "default",
                 "Also set this context as the machine-global default for the provider, so "
                 "new shells (and ambient credentials) use it. Without this flag, `tvk use` "
                 "only overrides the current terminal")},
           {}},
          {"status",
           "Show current authentication status",
           {flag("prompt", "prompt", "Output only prompt segments (for shell integration)")},
           {}},
          {"contexts",
           "List available contexts",
           {positional("provider", "PROVIDER", false, "Filter by provider")},
           {}},
          {"sync",
           "Re-fetch contexts from providers",
           {positional("provider", "PROVIDER", false, "Provider to sync (omit for all providers)")},
           {}},
          {"exec",
           "Run a command with injected credentials (best for scripts and AI agents)",
           {exec_context, option("provider", 0, "provider", "PROVIDER", kProviderSearchHelp),
            trailing("command", "COMMAND", kCommandHelp)},
           {}},
          {"serve",
           "Start the credential daemon",
           {flag("foreground", "foreground", "Run in foreground (default: daemonize)"),
            flag("install", "install", "Install vorn-vantor to PATH and start daemon on login"),
            flag("uninstall", "uninstall", "Uninstall vorn-vantor and remove login service")},
           {}},
          {"logout",
           "Clear stored credentials",
           {positional("provider", "PROVIDER", false,
                       "Provider to logout from (omit for all providers)")},
           {}},
          {"shell-init",
           "Print shell integration script",
           {positional("shell", "SHELL", false,
                       "Shell type: bash, zsh, or fish. Auto-detected from $SHELL if omitted"),
            flag("install", "install",
                 "Append the integration to your shell rc file instead of printing it. "
                 "Idempotent — re-running leaves an already-installed rc untouched")},
           {}},
          {"config",
           "View or modify configuration",
           {},
           {
               {"set",
                "Set a configuration value (dot notation: providers.aws.start_url)",
                {positional("key", "KEY", true, kKeyHelp),
                 positional("value", "VALUE", true, "Value to set")},
                {}},
               {"get", "Get a configuration value", {positional("key", "KEY", true, kKeyHelp)}, {}},
               {"show", "Show the full configuration file", {}, {}},
               {"path", "Print the config file path", {}, {}},
           }},
          {"console",
           "Open provider's web console",
           {positional("pattern", "PATTERN", false,
                       "Context pattern (e.g., \"aws:staging\", \"gcp:analytics\")")},
           {}},
          {"credential-process",
           "Output credentials for AWS credential_process",
           {process_provider, process_context},
           {}},
          {"upgrade", "Update vorn-vantor to the latest version", {}, {}},
      },
  };
}

const CommandSpec& grammar() {
  static const CommandSpec root = build_grammar();
  return root;
}

constexpr std::string_view kHelpCommandAbout = "Print this help or the help of the given command";

constexpr std::string_view kRootFooter =
    "\x1b[1mQuick start:\x1b[0m\n"
    "  tvk init                                   # One-time setup: login, approve agent "
    "contexts, pick a default context\n"
    "  aws s3 ls                                  # Just works — the daemon serves your default "
    "context's credentials\n"
    "  tvk use aws <context>                       # Switch this shell to another AWS context\n"
    "  tvk use gcp <project>                      # Switch this shell to a GCP project\n"
    "\n"
    "  (Until 'tvk init' completes, only init/upgrade/shell-init/status/config run.)\n"
    "\n"
    "\x1b[1mFor scripts and AI agents (non-interactive):\x1b[0m\n"
    "  tvk exec -- <command>                      # Run with active context credentials\n"
    "  tvk exec -c prod/admin -- <command>        # Run with a specific context\n"
    "  tvk exec -c gcp:my-project -- <command>    # Shorthand for --provider gcp --context\n"
    "\n"
    "\x1b[1mExamples:\x1b[0m\n"
    "  tvk exec -- terraform apply                # Uses active context\n"
    "  tvk exec -c prod/admin -- aws sts get-caller-identity\n"
    "  tvk exec -c gcp:my-project -- gcloud projects list\n"
    "  tvk exec --provider aws -- aws s3 ls       # Active context, narrowed to AWS";

// ---------------------------------------------------------------------------------------------
// Help and usage text.

// The commands from the root down to the one being described.
using SpecPath = std::vector<const CommandSpec*>;

bool is_root(const SpecPath& path) { return path.size() == 1; }

std::string command_words(const std::string& program, const SpecPath& path) {
  std::string words = program;
  for (std::size_t i = 1; i < path.size(); ++i) {
    words += ' ';
    words += path[i]->name;
  }
  return words;
}

std::string option_label(const ArgSpec& arg) {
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
  return {};
}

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

std::string help_text(const std::string& program, const SpecPath& path) {
  const CommandSpec& spec = *path.back();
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
    if (!arg.default_value.empty()) {
      help += fmt::format(" [default: {}]", arg.default_value);
    }
    if (arg.kind == ArgKind::Positional || arg.kind == ArgKind::Trailing) {
      positionals.push_back({positional_label(arg), help});
    } else {
      options.push_back({option_label(arg), help});
    }
  }
  options.push_back({"-h, --help", "Print help"});
  if (is_root(path)) {
    options.push_back({"-V, --version", "Print version"});
  }
  append_rows(out, "Arguments", positionals);
  append_rows(out, "Options", options);

  if (is_root(path)) {
    out += '\n';
    out += kRootFooter;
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

struct Matches {
  std::map<std::string_view, std::vector<std::string>> values;
  std::set<std::string_view> flags;

  std::optional<std::string> optional_value(std::string_view field) const {
    auto it = values.find(field);
    if (it == values.end() || it->second.empty()) {
      return std::nullopt;
    }
    return it->second.front();
  }
  std::string value(std::string_view field, std::string_view fallback = {}) const {
    return optional_value(field).value_or(std::string(fallback));
  }
  std::vector<std::string> list(std::string_view field) const {
    auto it = values.find(field);
    return it == values.end() ? std::vector<std::string>{} : it->second;
  }
  bool flag(std::string_view field) const { return flags.contains(field); }
};

// What parsing a command's words led to.
enum class LeafOutcome { Parsed, Help };

class Parser {
public:
  Parser(std::string program, const std::vector<std::string>& args)
      : program_(std::move(program)), args_(args) {}

  ParseResult run(std::ostream& out, std::ostream& err);

private:
  ParseExit usage_error(std::ostream& err, const UsageError& error) const {
    err << "error: " << error.message << "\n\n"
        << error.usage << "\n\nFor more information, try '--help'.\n";
    return ParseExit{2};
  }

  ParseResult help_command(std::size_t next, std::ostream& out, std::ostream& err) const;
  // Parses args_[next...] against the leaf command at the end of path.
  std::variant<LeafOutcome, UsageError> parse_leaf(const SpecPath& path, std::size_t next,
                                                   Matches& matches) const;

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

bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

Cli build_record(const SpecPath& path, const Matches& m) {
  std::string_view top = path.at(1)->name;
  std::string_view sub = path.size() > 2 ? path[2]->name : std::string_view();
  if (top == "agent") {
    if (sub == "allow") {
      return {AgentArgs{AllowArgs{m.flag("clear"), m.flag("list")}}};
    }
    if (sub == "exec") {
      return {AgentArgs{AgentExecArgs{m.optional_value("profile"), m.optional_value("provider"),
                                      m.list("command")}}};
    }
    return {AgentArgs{McpArgs{}}};
  }
  if (top == "init") {
    return {InitArgs{m.flag("skip_login"), m.optional_value("default_context")}};
  }
  if (top == "login") {
    return {LoginArgs{m.optional_value("provider")}};
  }
  if (top == "use") {
    return {UseArgs{m.value("provider"), m.optional_value("context"), m.flag("default")}};
  }
  if (top == "status") {
    return {StatusArgs{m.flag("prompt")}};
  }
  if (top == "contexts") {
    return {ContextsArgs{m.optional_value("provider")}};
  }
  if (top == "sync") {
    return {SyncArgs{m.optional_value("provider")}};
  }
  if (top == "exec") {
    return {ExecArgs{m.optional_value("context"), m.optional_value("provider"), m.list("command")}};
  }
  if (top == "serve") {
    return {ServeArgs{m.flag("foreground"), m.flag("install"), m.flag("uninstall")}};
  }
  if (top == "logout") {
    return {LogoutArgs{m.optional_value("provider")}};
  }
  if (top == "shell-init") {
    return {ShellInitArgs{m.optional_value("shell"), m.flag("install")}};
  }
  if (top == "config") {
    if (sub == "set") {
      return {ConfigArgs{ConfigSet{m.value("key"), m.value("value")}}};
    }
    if (sub == "get") {
      return {ConfigArgs{ConfigGet{m.value("key")}}};
    }
    if (sub == "show") {
      return {ConfigArgs{ConfigShow{}}};
    }
    return {ConfigArgs{ConfigPath{}}};
  }
  if (top == "console") {
    return {ConsoleArgs{m.optional_value("pattern")}};
  }
  if (top == "credential-process") {
    return {CredentialProcessArgs{m.value("provider", "aws"), m.value("context")}};
  }
  return {UpgradeArgs{}};
}

ParseResult Parser::run(std::ostream& out, std::ostream& err) {
  SpecPath path{&grammar()};
  for (std::size_t i = 1; i < args_.size(); ++i) {
    if (!util::is_valid_utf8(args_[i])) {
      return usage_error(
          err, {"invalid UTF-8 was detected in one or more arguments", usage_line(program_, path)});
    }
  }

  std::size_t next = 1;
  // Walk down through the commands that hold sub-commands.
  while (!path.back()->commands.empty()) {
    if (next >= args_.size()) {
      err << util::styled_for(err, help_text(program_, path));
      return ParseExit{2};
    }
    const std::string& word = args_[next];
    if (word == "-h" || word == "--help") {
      out << util::styled_for(out, help_text(program_, path));
      return ParseExit{0};
    }
    if (is_root(path) && (word == "-V" || word == "--version")) {
      out << "vorn-vantor " << VANTOR_VERSION << '\n';
      return ParseExit{0};
    }
    if (looks_like_option(word)) {
      return usage_error(
          err, {fmt::format("unexpected argument '{}' found", word), usage_line(program_, path)});
    }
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

  Matches matches;
  auto outcome = parse_leaf(path, next, matches);
  if (const auto* error = std::get_if<UsageError>(&outcome)) {
    return usage_error(err, *error);
  }
  if (std::get<LeafOutcome>(outcome) == LeafOutcome::Help) {
    out << util::styled_for(out, help_text(program_, path));
    return ParseExit{0};
  }
  return build_record(path, matches);
}

ParseResult Parser::help_command(std::size_t next, std::ostream& out, std::ostream& err) const {
  SpecPath path{&grammar()};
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
  out << util::styled_for(out, help_text(program_, path));
  return ParseExit{0};
}

std::variant<LeafOutcome, UsageError> Parser::parse_leaf(const SpecPath& path, std::size_t next,
                                                         Matches& matches) const {
  const CommandSpec& spec = *path.back();
  auto error = [&](std::string message) {
    return UsageError{std::move(message), usage_line(program_, path)};
  };

  std::vector<const ArgSpec*> positionals;
  for (const auto& arg : spec.args) {
    if (arg.kind == ArgKind::Positional || arg.kind == ArgKind::Trailing) {
      positionals.push_back(&arg);
    }
  }
  std::size_t position = 0;
  bool options_done = false;
  std::set<std::string_view> seen;

  // The argument a positional word goes to; a trailing one takes every word from here on.
  auto take_positional = [&](std::size_t& i) -> std::optional<UsageError> {
    if (position >= positionals.size()) {
      return error(fmt::format("unexpected argument '{}' found", args_[i]));
    }
    const ArgSpec& arg = *positionals[position];
    auto& values = matches.values[arg.field];
    if (arg.kind == ArgKind::Trailing) {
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
    if (options_done || !looks_like_option(word)) {
      if (auto failure = take_positional(i)) {
        return *failure;
      }
      continue;
    }
    if (word == "--") {
      options_done = true;
      ++i;
      continue;
    }
    if (word == "-h" || word == "--help") {
      return LeafOutcome::Help;
    }

    // Find the option this word names, and a value joined to it.
    const ArgSpec* found = nullptr;
    std::optional<std::string> joined;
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
      // An unknown word starts the command of `exec`; elsewhere it is an error.
      if (at_trailing()) {
        if (auto failure = take_positional(i)) {
          return *failure;
        }
        continue;
      }
      return error(fmt::format("unexpected argument '{}' found", word));
    }
    if (!seen.insert(found->field).second) {
      return error(
          fmt::format("the argument '{}' cannot be used multiple times", arg_display(*found)));
    }
    if (found->kind == ArgKind::Flag) {
      if (joined) {
        return error(fmt::format("unexpected value '{}' for '{}' found; no more were "
                                 "expected",
                                 *joined, arg_display(*found)));
      }
      matches.flags.insert(found->field);
      ++i;
      continue;
    }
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

std::string program_name(const std::vector<std::string>& args) {
  if (args.empty() || args.front().empty()) {
    return "vorn-vantor";
  }
  std::string_view path = args.front();
  auto slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  return name.empty() ? "vorn-vantor" : name;
}

} // namespace

std::string_view command_name(const CliCommand& command) {
  return grammar().commands.at(command.index()).name;
}

std::string command_path(const CliCommand& command) {
  std::string path(command_name(command));
  if (const auto* agent = std::get_if<AgentArgs>(&command)) {
    path += ' ';
    path += grammar().commands.at(0).commands.at(agent->command.index()).name;
  } else if (const auto* config = std::get_if<ConfigArgs>(&command)) {
    path += ' ';
    path += find_command(grammar(), "config")->commands.at(config->command.index()).name;
  }
  return path;
}

ParseResult parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return Parser(program_name(args), args).run(out, err);
}

} // namespace vantor::cli
