#include "cli/app.hpp"

#include "cli/serve.hpp"
#include "core/config.hpp"
#include "plugin/registry.hpp"
#include "util/env.hpp"
#include "util/error_report.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantor::cli {

namespace {

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };

// A command whose implementation is not part of this build.
[[noreturn]] void not_available(const CliCommand& command) {
  throw std::runtime_error(
      fmt::format("the `{}` command is not available in this build", command_path(command)));
}

// ---------------------------------------------------------------------------------------------
// Start-up steps that belong to subsystems not built yet. Each keeps its place in the sequence;
// none does anything until its subsystem fills it.

// Step 4: copy the legacy "vk-vantor" directory into place (init only).
void run_legacy_migration() {}

// Step 5: turn a legacy active.json into its provider's default context.
void import_active_json() {}

// Step 6: load config.toml and vorn-vantor.team.toml; errors end the command.
void load_config() {}

// Step 7: register the AWS and then the Google Cloud provider unless disabled.
void build_registry() {}

// Step 8: look for a newer release (every command but upgrade).
void run_update_check() {}

// Step 9: refuse commands that need the one-time set-up while the init marker is missing.
void require_init_marker() {}

// Step 10: make sure a daemon runs where the command needs one.
void autostart_daemon(DaemonStep step) {
  switch (step) {
  case DaemonStep::None:
  case DaemonStep::EnsureCurrent:
  case DaemonStep::StartOrCycle:
    break;
  }
}

// Step 11: with no daemon running, refresh expired sessions whose refresh window is open.
boost::asio::awaitable<void> refresh_tokens_inline() { co_return; }

// Step 12: warn about providers whose default context has a stale session.
void warn_stale_sessions() {}

boost::asio::awaitable<int> body(std::vector<std::string> args, util::Runtime& runtime) {
  print_dispatch_notice(std::cerr);
  init_logging();

  auto parsed = parse_cli(args, std::cout, std::cerr);
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
    co_return exit->status;
  }
  const Cli& cli = std::get<Cli>(parsed);
  const StartupPlan plan = startup_plan(cli.command);

  if (plan.legacy_migration) {
    run_legacy_migration();
  }
  import_active_json();
  load_config();
  build_registry();
  // upgrade goes straight on to the inline refresh; it has no set-up gate or daemon step.
  if (plan.update_check) {
    run_update_check();
  }
  if (plan.needs_setup) {
    require_init_marker();
  }
  autostart_daemon(plan.daemon);
  co_await refresh_tokens_inline();
  if (plan.stale_warning) {
    warn_stale_sessions();
  }

  CommandContext context{runtime};
  co_return co_await dispatch(cli, context);
}

} // namespace

StartupPlan startup_plan(const CliCommand& command) {
  using enum DaemonStep;
  // legacy migration, update check, needs set-up, daemon, stale warning
  return std::visit(Overloaded{
                        [](const AgentArgs&) {
                          return StartupPlan{false, true, true, EnsureCurrent, true};
                        },
                        [](const InitArgs&) {
                          return StartupPlan{true, true, false, None, false};
                        },
                        [](const LoginArgs&) {
                          return StartupPlan{false, true, true, None, false};
                        },
                        [](const UseArgs&) {
                          return StartupPlan{false, true, true, EnsureCurrent, true};
                        },
                        [](const StatusArgs&) {
                          return StartupPlan{false, true, false, StartOrCycle, false};
                        },
                        [](const ContextsArgs&) {
                          return StartupPlan{false, true, true, None, true};
                        },
                        [](const SyncArgs&) {
                          return StartupPlan{false, true, true, None, true};
                        },
                        [](const ExecArgs&) {
                          return StartupPlan{false, true, true, StartOrCycle, true};
                        },
                        [](const ServeArgs&) {
                          return StartupPlan{false, true, true, None, false};
                        },
                        [](const LogoutArgs&) {
                          return StartupPlan{false, true, true, None, false};
                        },
                        [](const ShellInitArgs&) {
                          return StartupPlan{false, true, false, StartOrCycle, false};
                        },
                        [](const ConfigArgs&) {
                          return StartupPlan{false, true, false, None, false};
                        },
                        [](const ConsoleArgs&) {
                          return StartupPlan{false, true, true, None, true};
                        },
                        [](const CredentialProcessArgs&) {
                          return StartupPlan{false, true, true, StartOrCycle, true};
                        },
                        [](const UpgradeArgs&) {
                          return StartupPlan{false, false, false, None, false};
                        },
                    },
                    command);
}

void print_dispatch_notice(std::ostream& err) {
  if (!util::env_is_set("VORN_CLI_DISPATCHED")) {
    err << "\x1b[2m[vorn-vantor] migrate to the npm package: npm i -g @vorn-dev/vantor\x1b[0m\n";
    err.flush();
  }
}

void init_logging() {
  namespace log = util::log;
  log::init(log::filter_from_env(util::env_text(kLogFilterVariable)),
            util::env_is_set("NO_COLOR") ? log::Color::Off : log::Color::On);
}

boost::asio::awaitable<int> dispatch(const Cli& cli, CommandContext& /*context*/) {
  // One entry per command; each gets its own run_<command>() as it is built.
  return std::visit(
      Overloaded{
          [&](const AgentArgs&) -> boost::asio::awaitable<int> { not_available(cli.command); },
          [&](const InitArgs&) -> boost::asio::awaitable<int> { not_available(cli.command); },
          [&](const LoginArgs&) -> boost::asio::awaitable<int> { not_available(cli.command); },
          [&](const UseArgs&) -> boost::asio::awaitable<int> { not_available(cli.command); },
          [&](const StatusArgs&) -> boost::asio::awaitable<int> { not_available(cli.command); },
          [&](const ContextsArgs&) -> boost::asio::awaitable<int> { not_available(cli.command); },
          [&](const SyncArgs&) -> boost::asio::awaitable<int> { not_available(cli.command); },
          [&](const ExecArgs&) -> boost::asio::awaitable<int> { not_available(cli.command); },
          [&](const ServeArgs& args) -> boost::asio::awaitable<int> {
            // Until the start-up sequence hands over its configuration and registry.
            return run_serve(args, core::load_config(), plugin::PluginRegistry{});
          },
          [&](const LogoutArgs&) -> boost::asio::awaitable<int> { not_available(cli.command); },
          [&](const ShellInitArgs&) -> boost::asio::awaitable<int> { not_available(cli.command); },
          [&](const ConfigArgs&) -> boost::asio::awaitable<int> { not_available(cli.command); },
          [&](const ConsoleArgs&) -> boost::asio::awaitable<int> { not_available(cli.command); },
          [&](const CredentialProcessArgs&) -> boost::asio::awaitable<int> {
            not_available(cli.command);
          },
          [&](const UpgradeArgs&) -> boost::asio::awaitable<int> { not_available(cli.command); },
      },
      cli.command);
}

int run(util::Runtime& runtime, int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  try {
    int status = runtime.block_on(body(std::move(args), runtime));
    std::cout.flush();
    return status;
  } catch (...) {
    std::cout.flush();
    std::cerr << util::format_error_report(std::current_exception());
    std::cerr.flush();
    return 1;
  }
}

} // namespace vantor::cli
