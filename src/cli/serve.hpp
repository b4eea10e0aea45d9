// The `serve` command: runs the credential daemon in this process unless a healthy one already
// runs; with --install puts the running executable into ~/.local/bin and wires the shell, with
// --uninstall takes it out again.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_context.hpp"
#include "core/daemon_control.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::cli {

inline constexpr std::string_view kServeLogTarget = "vantor::cli::serve";
// daemon.stderr.log is emptied at start when it grows past this.
inline constexpr std::uintmax_t kDaemonLogLimit = 10 * 1024 * 1024;

// What --install and --uninstall work on.
struct InstallWorld {
  std::optional<std::filesystem::path> home;
  // PATH as set; none when unset or not valid UTF-8.
  std::optional<std::string> path_variable;
  // The running executable, canonical; none when it cannot be found.
  std::optional<std::filesystem::path> executable;
  core::DaemonControlWorld daemon;
};

InstallWorld install_world(CommandContext& context);

// The PATH line --install appends to a start-up file; the shell line is `shell_line`.
std::string path_line(const std::filesystem::path& bin_dir);

void serve_install(const InstallWorld& world, std::ostream& err);
void serve_uninstall(const InstallWorld& world, std::ostream& err);

// A daemon of ours holds daemon.pid and answers on its credential port.
bool healthy_daemon_running(const core::DaemonControlWorld& world);
// Empties `log` when it is larger than `limit`; problems are logged only.
void trim_daemon_log(const std::filesystem::path& log, std::uintmax_t limit = kDaemonLogLimit);

// The exit status: 0 after the daemon stopped (or found its port owned by another daemon), or
// after the install and uninstall steps. Throws what ends the command.
boost::asio::awaitable<int> run_serve(const ServeArgs& args, CommandContext& context);

} // namespace vantor::cli
