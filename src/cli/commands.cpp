/*
 * Builds the table that drives every command. Each row pairs a grammar with a `record` function
 * that turns the parser's matches into one alternative of `CliCommand`, plus an optional
 * `sub_command` function, a start-up plan and a runner made by `runs`. The table is built once, on
 * the first call to `command_table`, and lasts for the rest of the program. `command_row` finds a
 * parsed command's row by the command's variant index, so row order must follow the alternative
 * order of `CliCommand`. Moving a row without moving its alternative would hand a command another
 * command's runner and plan.
 */
#include "cli/commands.hpp"

#include "cli/agent.hpp"
#include "cli/config_cmd.hpp"
#include "cli/console.hpp"
#include "cli/contexts.hpp"
#include "cli/credential_process.hpp"
#include "cli/exec.hpp"
#include "cli/init.hpp"
#include "cli/login.hpp"
#include "cli/logout.hpp"
#include "cli/serve.hpp"
#include "cli/shell_init.hpp"
#include "cli/status.hpp"
#include "cli/sync.hpp"
#include "cli/upgrade.hpp"
#include "cli/use.hpp"

#include <utility>

namespace vantor::cli {

namespace {

using enum DaemonStep;

// Shared by the `--provider` option of `agent exec` and of `exec`, so both describe the option in
// the same words.
constexpr std::string_view kProviderSearchHelp =
    "Provider to search in (e.g., \"aws\", \"gcp\"). Narrows context matching";
// Help text of the trailing COMMAND argument of both `agent exec` and `exec`.
constexpr std::string_view kCommandHelp = "Command and arguments to run";
// Help text of the KEY positional of both `config set` and `config get`.
constexpr std::string_view kKeyHelp = "Config key in dot notation";

// The `--context`/`-c` option of `exec`. Its `hidden_alias` is "profile", the name `agent exec`
// gives its own context option. The exec record still reads the value under "context".
ArgSpec exec_context_option() {
  ArgSpec arg = option("context", 'c', "context", "CONTEXT",
                       "Context pattern (e.g., \"prod/admin\", \"gcp:my-project\"). "
                       "Omit to use the context this shell is switched to (`tvk use`), else "
                       "the default context");
  arg.hidden_alias = "profile";
  return arg;
}

// The `--provider` option of `credential-process`, with no short letter and "aws" when omitted.
// The record also passes "aws" to `value`, so both places hold the same default.
ArgSpec process_provider_option() {
  ArgSpec arg = option("provider", 0, "provider", "PROVIDER", "Provider (must be \"aws\")");
  arg.default_value = "aws";
  return arg;
}

// The `--context` option of `credential-process`, with no short letter. It is marked required, and
// the record reads it with `value` rather than `optional_value`.
ArgSpec process_context_option() {
  ArgSpec arg =
      option("context", 0, "context", "CONTEXT", "Context ID (e.g., \"111111111111/AdminAccess\")");
  arg.required = true;
  return arg;
}

// Rows run from agent to upgrade in the order of `CliCommand`'s alternatives, which is also the
// help order. Only agent and config set `sub_command`; the others leave it null. A plan written as
// `{}` keeps every `StartupPlan` default: the update check and set-up gate are on, there is no
// daemon step and no stale warning, the progress line is hidden, and there is no legacy migration.
std::vector<CommandRow> build_table() {
  return {
      {
          .grammar = {"agent",
                      "Agent access management and MCP server",
                      {},
                      {
                          {"allow",
                           "Toggle which contexts agents can access",
                           {flag("clear", "clear", "Clear all agent access"),
                            flag("list", "list",
                                 "List currently allowed contexts (non-interactive)")},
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
          .record = [](std::string_view sub, const Matches& m) -> CliCommand {
            // `sub` names the chosen sub-command. `sub_command` below returns the `AgentArgs`
            // alternative's index as its grammar position, so the alternatives must stay in
            // grammar order: allow, exec, mcp. Agent and `use` are the only rows whose plan asks
            // for the `EnsureCurrent` daemon step.
            if (sub == "allow") {
              return AgentArgs{AllowArgs{m.flag("clear"), m.flag("list")}};
            }
            if (sub == "exec") {
              // `--profile` and `--provider` are optional and record nullopt when absent. The
              // trailing COMMAND words arrive as one list.
              return AgentArgs{AgentExecArgs{m.optional_value("profile"),
                                             m.optional_value("provider"), m.list("command")}};
            }
            // Any other name, here "mcp", falls through to the MCP server record.
            return AgentArgs{McpArgs{}};
          },
          .sub_command = [](const CliCommand& c) { return std::get<AgentArgs>(c).command.index(); },
          .plan = {.daemon = EnsureCurrent, .stale_warning = true},
          .run = runs<AgentArgs>(&run_agent),
      },
      {
          .grammar = {"init",
                      "Set up agent cloud credentials (login + approve contexts + default context "
                      "+ configure MCP)",
                      {flag("skip_login", "skip-login",
                            "Skip interactive login (assume already authenticated)"),
                       option("default_context", 0, "default-context", "DEFAULT_CONTEXT",
                              "Default context to set non-interactively (fuzzy pattern, e.g. "
                              "\"dev\", \"prod/admin\", \"gcp:my-project\"). Omit to pick one "
                              "interactively")},
                      {}},
          .record = [](std::string_view, const Matches& m) -> CliCommand {
            // An absent `--default-context` records nullopt, which the help text ties to an
            // interactive pick. Init is the only row that asks for legacy migration. Like login,
            // status, shell-init, config and upgrade, it skips the set-up gate.
            return InitArgs{m.flag("skip_login"), m.optional_value("default_context")};
          },
          .plan = {.legacy_migration = true,
                   .needs_setup = false,
                   .progress_line = ProgressLine::OnTerminal},
          .run = runs<InitArgs>(&run_init),
      },
      {
          .grammar = {"login",
                      "Authenticate with a cloud provider (opens browser)",
                      {positional("provider", "PROVIDER", false,
                                  "Provider to authenticate with (e.g., \"aws\", \"gcp\")")},
                      {}},
          .record = [](std::string_view, const Matches& m) -> CliCommand {
            return LoginArgs{m.optional_value("provider")};
          },
          // Signing in is how set-up starts: `init` tells a new user to run it.
          .plan = {.needs_setup = false, .progress_line = ProgressLine::OnTerminal},
          .run = runs<LoginArgs>(&run_login),
      },
      {
          .grammar = {"use",
                      "Switch active context — requires shell eval, use 'exec' for "
                      "scripts/agents",
                      {positional("provider", "PROVIDER", true,
                                  "Provider to switch context for (e.g., \"aws\", \"gcp\")"),
                       positional("context", "CONTEXT", false,
                                  "Context pattern to match (e.g., \"dev\", \"prod/admin\", "
                                  "\"my-project\")"),
                       flag("default", "default",
                            "Also set this context as the machine-global default for the "
                            "provider, so new shells (and ambient credentials) use it. Without "
                            "this flag, `tvk use` only overrides the current terminal")},
                      {}},
          .record = [](std::string_view, const Matches& m) -> CliCommand {
            // PROVIDER is a required positional, so it is read with `value`. CONTEXT is optional,
            // and `--default` is a plain bool.
            return UseArgs{m.value("provider"), m.optional_value("context"), m.flag("default")};
          },
          .plan = {.daemon = EnsureCurrent,
                   .stale_warning = true,
                   .progress_line = ProgressLine::OnTerminal},
          .run = runs<UseArgs>(&run_use),
      },
      {
          .grammar = {"status",
                      "Show current authentication status",
                      {flag("prompt", "prompt",
                            "Output only prompt segments (for shell integration)")},
                      {}},
          .record = [](std::string_view, const Matches& m) -> CliCommand {
            // Status skips the set-up gate and asks for `StartOrCycle`, the daemon step it shares
            // with exec, shell-init and credential-process.
            return StatusArgs{m.flag("prompt")};
          },
          .plan = {.needs_setup = false, .daemon = StartOrCycle},
          .run = runs<StatusArgs>(&run_status),
      },
      {
          .grammar = {"contexts",
                      "List available contexts",
                      {positional("provider", "PROVIDER", false, "Filter by provider")},
                      {}},
          .record = [](std::string_view, const Matches& m) -> CliCommand {
            // An omitted PROVIDER records nullopt, so no provider filter is passed on.
            return ContextsArgs{m.optional_value("provider")};
          },
          .plan = {.stale_warning = true, .progress_line = ProgressLine::OnTerminal},
          .run = runs<ContextsArgs>(&run_contexts),
      },
      {
          .grammar = {"sync",
                      "Re-fetch contexts from providers",
                      {positional("provider", "PROVIDER", false,
                                  "Provider to sync (omit for all providers)")},
                      {}},
          .record = [](std::string_view, const Matches& m) -> CliCommand {
            // An omitted PROVIDER records nullopt, which the help text reads as syncing every
            // provider.
            return SyncArgs{m.optional_value("provider")};
          },
          .plan = {.stale_warning = true, .progress_line = ProgressLine::OnTerminal},
          .run = runs<SyncArgs>(&run_sync),
      },
      {
          .grammar = {"exec",
                      "Run a command with injected credentials (best for scripts and AI agents)",
                      {exec_context_option(),
                       option("provider", 0, "provider", "PROVIDER", kProviderSearchHelp),
                       trailing("command", "COMMAND", kCommandHelp)},
                      {}},
          .record = [](std::string_view, const Matches& m) -> CliCommand {
            // Reads the option built by `exec_context_option` under its name "context". An omitted
            // one records nullopt, which its help text ties to the shell's switched context or
            // else the default context.
            return ExecArgs{m.optional_value("context"), m.optional_value("provider"),
                            m.list("command")};
          },
          .plan = {.daemon = StartOrCycle,
                   .stale_warning = true,
                   .progress_line = ProgressLine::OnTerminal},
          .run = runs<ExecArgs>(&run_exec),
      },
      {
          .grammar =
              {"serve",
               "Start the credential daemon",
               {flag("foreground", "foreground", "Run in foreground (default: daemonize)"),
                flag("install", "install", "Install vorn-vantor to PATH and start daemon on login"),
                flag("uninstall", "uninstall", "Uninstall vorn-vantor and remove login service")},
               {}},
          .record = [](std::string_view, const Matches& m) -> CliCommand {
            // Each flag becomes an independent bool in `ServeArgs`. The empty plan keeps every
            // default, so serve still gets the update check and the set-up gate but no daemon
            // step.
            return ServeArgs{m.flag("foreground"), m.flag("install"), m.flag("uninstall")};
          },
          .plan = {},
          // The daemon takes over the loaded configuration and providers.
          .run = runs<ServeArgs>(&run_serve),
      },
      {
          .grammar = {"logout",
                      "Clear stored credentials",
                      {positional("provider", "PROVIDER", false,
                                  "Provider to logout from (omit for all providers)")},
                      {}},
          .record = [](std::string_view, const Matches& m) -> CliCommand {
            // An omitted PROVIDER records nullopt, meaning every provider by the help text. Like
            // serve, logout keeps the default plan.
            return LogoutArgs{m.optional_value("provider")};
          },
          .plan = {},
          .run = runs<LogoutArgs>(&run_logout),
      },
      {
          .grammar = {"shell-init",
                      "Print shell integration script",
                      {positional("shell", "SHELL", false,
                                  "Shell type: bash, zsh, or fish. Auto-detected from $SHELL if "
                                  "omitted"),
                       flag("install", "install",
                            "Append the integration to your shell rc file instead of printing "
                            "it. Idempotent — re-running leaves an already-installed rc "
                            "untouched")},
                      {}},
          .record = [](std::string_view, const Matches& m) -> CliCommand {
            // SHELL is optional; its help says it is detected from $SHELL when omitted.
            return ShellInitArgs{m.optional_value("shell"), m.flag("install")};
          },
          .plan = {.needs_setup = false, .daemon = StartOrCycle},
          .run = runs<ShellInitArgs>(&run_shell_init),
      },
      {
          .grammar = {"config",
                      "View or modify configuration",
                      {},
                      {
                          {"set",
                           "Set a configuration value (dot notation: providers.aws.start_url)",
                           {positional("key", "KEY", true, kKeyHelp),
                            positional("value", "VALUE", true, "Value to set")},
                           {}},
                          {"get",
                           "Get a configuration value",
                           {positional("key", "KEY", true, kKeyHelp)},
                           {}},
                          {"show", "Show the full configuration file", {}, {}},
                          {"path", "Print the config file path", {}, {}},
                      }},
          .record = [](std::string_view sub, const Matches& m) -> CliCommand {
            // Names map to `ConfigArgs` alternatives in grammar order: set, get, show, path.
            // `sub_command` returns the alternative's index as that position, so the two orders
            // must match.
            if (sub == "set") {
              // KEY and VALUE are both required positionals, so each is read with `value`.
              return ConfigArgs{ConfigSet{m.value("key"), m.value("value")}};
            }
            if (sub == "get") {
              return ConfigArgs{ConfigGet{m.value("key")}};
            }
            if (sub == "show") {
              return ConfigArgs{ConfigShow{}};
            }
            // Any other name, here "path", falls through to `ConfigPath`. The config row skips the
            // set-up gate.
            return ConfigArgs{ConfigPath{}};
          },
          .sub_command =
              [](const CliCommand& c) { return std::get<ConfigArgs>(c).command.index(); },
          .plan = {.needs_setup = false},
          .run = runs<ConfigArgs>(&run_config),
      },
      {
          .grammar = {"console",
                      "Open provider's web console",
                      {positional("pattern", "PATTERN", false,
                                  "Context pattern (e.g., \"aws:staging\", \"gcp:analytics\")")},
                      {}},
          .record = [](std::string_view, const Matches& m) -> CliCommand {
            // An omitted PATTERN records nullopt. `run_console` then still lists contexts before
            // it reports that a pattern is needed.
            return ConsoleArgs{m.optional_value("pattern")};
          },
          .plan = {.stale_warning = true, .progress_line = ProgressLine::OnTerminal},
          .run = runs<ConsoleArgs>(&run_console),
      },
      {
          .grammar = {"credential-process",
                      "Output credentials for AWS credential_process",
                      {process_provider_option(), process_context_option()},
                      {}},
          .record = [](std::string_view, const Matches& m) -> CliCommand {
            // Provider defaults to "aws" and context is required, both set by the helpers above,
            // so each is read with `value`.
            return CredentialProcessArgs{m.value("provider", "aws"), m.value("context")};
          },
          .plan = {.daemon = StartOrCycle,
                   .stale_warning = true,
                   .progress_line = ProgressLine::OnTerminal},
          .run = runs<CredentialProcessArgs>(&run_credential_process),
      },
      {
          .grammar = {"upgrade", "Update vorn-vantor to the latest version", {}, {}},
          .record = [](std::string_view, const Matches&) -> CliCommand { return UpgradeArgs{}; },
          // upgrade goes straight on to the inline refresh: no update check, set-up gate or
          // daemon step.
          .plan = {.update_check = false, .needs_setup = false},
          .run = runs<UpgradeArgs>(&run_upgrade),
      },
  };
}

} // namespace

// A function-local static is built on the first call, once even if first calls run concurrently.
// The returned reference stays valid for the rest of the program.
const std::vector<CommandRow>& command_table() {
  static const std::vector<CommandRow> table = build_table();
  return table;
}

const CommandRow& command_row(const CliCommand& command) {
  // Row i belongs to the i-th alternative of `CliCommand`. `at` throws std::out_of_range if the
  // variant has more alternatives than the table has rows.
  return command_table().at(command.index());
}

} // namespace vantor::cli
