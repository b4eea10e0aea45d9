#include "cli/app.hpp"

#include "cli/commands.hpp"
#include "cli/provider_registry.hpp"
#include "core/config.hpp"
#include "core/daemon_control.hpp"
#include "core/session.hpp"
#include "core/state_files.hpp"
#include "core/update_check.hpp"
#include "core/vault.hpp"
#include "plugin/registry.hpp"
#include "util/blocking.hpp"
#include "util/env.hpp"
#include "util/error_report.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/standard_output.hpp"
#include "util/style.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace vantor::cli {

namespace {

// ---------------------------------------------------------------------------------------------
// The start-up steps, in the order body() runs them; a command's plan says which of the
// optional ones it gets.

// Step 4 (init only): copy the legacy "vk-vantor" directory into place when this system's own
// directory does not exist yet and no explicit directory is configured.
void run_legacy_migration(const core::ConfigLocation& location) {
  if (location.dir_from_variable) {
    return;
  }
  const std::filesystem::path& destination = location.dir;
  std::error_code ec;
  if (std::filesystem::exists(destination, ec) || ec) {
    return;
  }
  const auto legacy = core::legacy_config_dir();
  if (!legacy || !std::filesystem::is_directory(*legacy, ec)) {
    return;
  }
  try {
    core::migrate_old_config_dir(*legacy, destination);
    std::cerr << fmt::format("✓ Migrated config from legacy location ({})\n", legacy->string());
  } catch (const std::exception&) {
    std::cerr << fmt::format("⚠ Could not migrate legacy config: Failed to migrate config from {} "
                             "to {}\n",
                             legacy->string(), destination.string());
  }
}

// Step 9: refuse commands that need the one-time set-up while the init marker is missing.
void require_init_marker(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(core::init_marker_path(dir), ec)) {
    throw std::runtime_error("vorn-vantor isn't set up yet. Run `tvk init` to authenticate, "
                             "approve agent contexts, and pick a default context.");
  }
}

// Step 10: make sure a daemon runs where the command needs one. Deciding takes a few file reads;
// stopping or restarting a daemon sleeps for up to seconds, so that goes to the blocking pool.
// True when it found a daemon of this directory running and left it so.
boost::asio::awaitable<bool> autostart_daemon(DaemonStep step,
                                              const core::DaemonControlWorld& world) {
  core::DaemonAction action = core::DaemonAction::None;
  bool running = false;
  switch (step) {
  case DaemonStep::None:
    break;
  case DaemonStep::EnsureCurrent:
    action = core::ensure_current_action(world, running);
    break;
  case DaemonStep::StartOrCycle:
    action = core::start_or_cycle_action(world, running);
    break;
  }
  if (!core::action_waits(action)) {
    core::carry_out(action, world);
    co_return running;
  }
  auto work = util::run_blocking([action, world] { core::carry_out(action, world); });
  co_await std::move(work);
  co_return false;
}

// Step 11: with no daemon running, refresh expired sessions whose refresh window is open. Each
// refresh is bounded like the daemon's own, so no command (and no shell start) can hang on the
// network.
constexpr std::chrono::seconds kInlineRefreshLimit{15};

boost::asio::awaitable<void> refresh_tokens_inline(const core::Vault& vault,
                                                   const plugin::PluginRegistry& registry) {
  const plugin::Timestamp now = plugin::now_utc();
  for (const auto& [id, provider] : registry.sorted_providers()) {
    std::optional<plugin::AuthTokens> tokens;
    try {
      tokens = vault.load_tokens(id);
    } catch (const std::exception&) {
      continue;
    }
    if (!tokens || core::session_health(&*tokens, now) != core::SessionHealth::Renewable) {
      continue;
    }
    auto renewing =
        core::renew_session(vault.config_dir(), provider, *tokens, {kInlineRefreshLimit});
    const core::Renewal renewal = co_await std::move(renewing);
    if (!renewal.result) {
      util::log::debug(kLogTarget, "Inline refresh failed for {}: {}", id, "timed out after 15s");
    } else if (renewal.taken_from_vault) {
      util::log::debug(kLogTarget, "Session of {} was renewed by another holder", id);
    } else if (renewal.ok()) {
      // A store that failed leaves the refreshed session to this command (keep_unsaved_session),
      // which stores it before it ends.
      util::log::info(kLogTarget, "Inline refresh succeeded for {} (daemon not running)", id);
    } else if (!renewal.lost) {
      util::log::debug(kLogTarget, "Inline refresh failed for {}: {}", id,
                       renewal.result->error().display());
    }
  }
}

// Step 12: warn about providers whose default context has a stale session.
void warn_stale_sessions(const core::Vault& vault, const plugin::PluginRegistry& registry) {
  const plugin::Timestamp now = plugin::now_utc();
  for (const auto& id : registry.sorted_provider_ids()) {
    if (!core::load_default_context(vault.config_dir(), id)) {
      continue;
    }
    if (core::stored_session_health(vault.config_dir(), id, now) ==
        core::SessionHealth::NeedsLogin) {
      std::cerr << util::styled_for(
          std::cerr, fmt::format("\x1b[33m⚠\x1b[0m {0} session needs re-authentication — "
                                 "ambient credentials are stale. Run: tvk login {0}\n",
                                 id));
    }
  }
}

boost::asio::awaitable<int> body(std::vector<std::string> args, util::Runtime& runtime) {
  print_dispatch_notice(std::cerr);
  init_logging();

  auto parsed = parse_cli(args, std::cout, std::cerr);
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
    co_return exit->status;
  }
  const Cli& cli = std::get<Cli>(parsed);
  const StartupPlan plan = startup_plan(cli.command);
  // Commands run on this thread alone; the daemon serves on every processor.
  if (std::holds_alternative<ServeArgs>(cli.command)) {
    runtime.use_every_processor();
  }

  // Every file of the system lies in this directory, config.toml perhaps elsewhere; resolved
  // once and passed down.
  const core::ConfigLocation location = core::config_location();
  const std::filesystem::path& dir = location.dir;
  if (plan.legacy_migration) {
    run_legacy_migration(location);
  }
  // Step 5: a legacy active.json becomes its provider's default context; never fails.
  core::import_active_json(dir);
  // Step 6: config.toml and vorn-vantor.team.toml; a read or parse error ends the command.
  core::Config config = core::load_config(location.file);
  // Step 7: register the AWS and then the Google Cloud provider unless disabled; a registration
  // error ends the command.
  plugin::PluginRegistry registry = build_registry(config, dir, plan.progress_line);
  // Step 8: look for a newer release. May run the command line again in a newly installed
  // program; an exit status when this process must end instead. upgrade goes straight on to the
  // inline refresh; it has no update check, set-up gate or daemon step.
  if (plan.update_check) {
    if (const auto status = core::run_update_check(args, std::cerr)) {
      co_return *status;
    }
  }
  if (plan.needs_setup) {
    require_init_marker(dir);
  }
  const core::DaemonControlWorld daemon = core::daemon_control_world(dir, registry);
  const bool running = co_await autostart_daemon(plan.daemon, daemon);
  const core::Vault vault(dir);
  if (!running && !core::is_daemon_running(daemon)) {
    co_await refresh_tokens_inline(vault, registry);
  }
  if (plan.stale_warning) {
    warn_stale_sessions(vault, registry);
  }

  CommandContext context{runtime, dir, location.file, std::move(config), std::move(registry)};
  std::exception_ptr failure;
  int status = 1;
  try {
    status = co_await dispatch(cli, context);
  } catch (...) {
    failure = std::current_exception();
  }
  // A session renewed here whose store failed is stored now if it can be; the log says if not.
  core::store_unsaved_sessions(dir);
  if (failure) {
    std::rethrow_exception(failure);
  }
  co_return status;
}

} // namespace

StartupPlan startup_plan(const CliCommand& command) { return command_row(command).plan; }

void print_dispatch_notice(std::ostream& err) {
  if (!util::env_is_set("VORN_CLI_DISPATCHED")) {
    err << util::styled_for(
        err, "\x1b[2m[vorn-vantor] migrate to the npm package: npm i -g @vorn-dev/vantor\x1b[0m\n");
    err.flush();
  }
}

void init_logging() {
  namespace log = util::log;
  log::init(log::filter_from_env(util::env_text(kLogFilterVariable)), util::color_for(std::cerr));
}

boost::asio::awaitable<int> dispatch(const Cli& cli, CommandContext& context) {
  return command_row(cli.command).run(cli.command, context);
}

namespace {

// The command's exit status once standard output has been written out.
int status_after_output(int status, const std::optional<std::error_code>& output_error,
                        std::ostream& err) {
  // A reader that went away (`| head`) wanted no more; anything else lost what was asked for.
  if (!output_error || util::is_closed_reader(*output_error)) {
    return status;
  }
  err << util::format_error_report(
      std::vector<std::string>{"Failed to write to standard output", output_error->message()});
  err.flush();
  return 1;
}

} // namespace

int run(util::Runtime& runtime, int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  util::StandardOutputScope out;
  int status = 1;
  try {
    status = runtime.block_on(body(std::move(args), runtime));
  } catch (...) {
    out.flush_and_check();
    std::cerr << util::format_error_report(std::current_exception());
    std::cerr.flush();
    return 1;
  }
  return status_after_output(status, out.flush_and_check(), std::cerr);
}

} // namespace vantor::cli
