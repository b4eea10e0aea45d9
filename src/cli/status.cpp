/*
 * Builds the `status` report and the `--prompt` segment line. run_status either prints only the
 * prompt segments, or gathers the outside facts (time, daemon state, wrapper variable, shell,
 * start-up file paths) into a StatusWorld for write_status. write_status reads each provider's
 * tokens from the vault and lets the plugin word the session lines. The shell hint comes from
 * has_shell_block.
 */
#include "cli/status.hpp"

#include "core/daemon_control.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "util/fs.hpp"

#include <fmt/format.h>

#include <chrono>
#include <iostream>

namespace vantor::cli {

namespace fs = std::filesystem;

namespace {

// Whether the shell's start-up file loads the integration; any failure counts as no.
bool has_shell_block(std::string_view shell, const ShellPaths& paths) {
  // shell_rc_path throws without a home, so `*paths.home` is reached only when a home is set; a
  // missing start-up file yields no text and so false.
  try {
    const auto text = util::read_file_if_exists(shell_rc_path(shell, paths));
    return text && loads_shell_integration(*text, shell, *paths.home);
  } catch (const std::exception&) {
    return false;
  }
}

} // namespace

std::string_view prompt_color_escape(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kColors[] = {
      {"red", "\x1b[31m"},           {"green", "\x1b[32m"},      {"yellow", "\x1b[33m"},
      {"blue", "\x1b[34m"},          {"magenta", "\x1b[35m"},    {"cyan", "\x1b[36m"},
      {"white", "\x1b[37m"},         {"bright_red", "\x1b[91m"}, {"bright_green", "\x1b[92m"},
      {"bright_yellow", "\x1b[93m"},
  };
  // A linear, exact search over the ten names: "Red" or "bright_blue" fall through to the fallback
  // sequence, the same one that closes every segment.
  for (const auto& [color, escape] : kColors) {
    if (color == name) {
      return escape;
    }
  }
  return "\x1b[0m";
}

std::string prompt_segments(const fs::path& config_dir, const plugin::PluginRegistry& registry) {
  std::string out;
  for (const auto& context : core::list_default_contexts(config_dir)) {
    const plugin::PluginHandle plugin = registry.get(context.provider_id);
    // A stored default whose provider is not registered is skipped; because the blank is added
    // only before an emitted segment, skipping leaves no leading or doubled blank.
    if (!plugin) {
      continue;
    }
    const plugin::PromptSegment segment = plugin->prompt_segment(context);
    if (!out.empty()) {
      out += ' ';
    }
    out += fmt::format("{}[{}]\x1b[0m", prompt_color_escape(segment.color), segment.label);
  }
  return out;
}

void write_status(const fs::path& config_dir, const plugin::PluginRegistry& registry,
                  const StatusWorld& world, std::ostream& out) {
  const core::Vault vault(config_dir);
  bool any_session = false;
  for (const auto& [id, plugin] : registry.sorted_providers()) {
    const std::optional<plugin::AuthTokens> tokens = vault.load_tokens(id);
    out << plugin->display_name() << "\n";
    if (!tokens) {
      out << "  Status: not authenticated\n";
      out << fmt::format("  Run: tvk login {}\n\n", id);
      // Flushing after every provider keeps the lines already written visible when a later vault
      // read throws.
      out.flush();
      continue;
    }
    any_session = true;
    const plugin::SessionFacts facts{world.now, world.daemon_running,
                                     core::needs_login_flagged(config_dir, id),
                                     core::load_default_context(config_dir, id)};
    out << plugin->session_status(*tokens, facts);
    out << "\n";
    out.flush();
  }
  if (!any_session) {
    out << "No active sessions. Run: tvk login <provider>\n";
  }
  out << (world.daemon_running ? "Daemon: running\n" : "Daemon: not running\n");
  // Through the wrapper the shell has evaluated the script already, so the start-up file is not
  // checked; the hint also needs a detected shell.
  if (!world.dispatched && world.shell && !has_shell_block(*world.shell, world.paths)) {
    out << "\n";
    out << "Shell integration not detected — `tvk use` / `tvk login` can't switch this shell.\n";
    out << fmt::format("  Enable it: tvk shell-init --install {}\n", *world.shell);
  }
  out.flush();
}

boost::asio::awaitable<int> run_status(const StatusArgs& args, CommandContext& context) {
  // The prompt path reads only the default contexts and the registry: no daemon probe, environment
  // read or vault read.
  if (args.prompt) {
    std::cout << prompt_segments(context.config_dir, context.registry);
    std::cout.flush();
    co_return 0;
  }
  core::DaemonControlWorld daemon =
      core::daemon_control_world(context.config_dir, context.registry);
  const core::EnvLookup env = core::process_env();
  StatusWorld world{plugin::now_utc(), core::is_daemon_running(daemon),
                    env("VORN_CLI_DISPATCHED").has_value(), detect_shell(env),
                    ShellPaths::from_env(env)};
  write_status(context.config_dir, context.registry, world, std::cout);
  co_return 0;
}

} // namespace vantor::cli
