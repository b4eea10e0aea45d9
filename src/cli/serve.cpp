#include "cli/serve.hpp"

#include "cli/shell_init.hpp"
#include "core/daemon.hpp"
#include "core/endpoint_threads.hpp"
#include "core/exports.hpp"
#include "core/refresh_loop.hpp"
#include "core/rpc_server.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace vantor::cli {

namespace fs = std::filesystem;

namespace {

// The start-up files that get the PATH line and the shell line, in this order, each with the
// shell that reads it.
constexpr std::pair<std::string_view, std::string_view> kStartupFiles[] = {
    {".zshrc", "zsh"}, {".bashrc", "bash"}, {".bash_profile", "bash"}};

struct InstallPaths {
  fs::path home;
  fs::path bin_dir;
  fs::path installed;
  fs::path link;
};

InstallPaths install_paths(const InstallWorld& world) {
  // Without a home the files would land in the current directory; refuse instead.
  if (!world.home) {
    throw std::runtime_error("cannot determine home directory");
  }
  const fs::path installed = installed_executable(*world.home);
  return {*world.home, installed.parent_path(), installed, installed.parent_path() / "tvk"};
}

bool path_lists(const std::string& path_variable, const std::string& dir) {
  const auto entries = util::path_entries(path_variable);
  return std::ranges::find(entries, dir) != entries.end();
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(a, ec);
  return !ec && canonical == b;
}

// Copies the executable beside its target and renames it into place: writing over a running
// executable fails, replacing its directory entry does not.
void install_binary(const fs::path& executable, const fs::path& installed) {
  try {
    const std::optional<std::string> content = util::read_file_if_exists(executable);
    if (!content) {
      throw std::system_error(ENOENT, std::generic_category(), executable.string());
    }
    util::write_file_atomic(installed, *content, util::FileMode::Default);
  } catch (const std::exception&) {
    std::throw_with_nested(
        std::runtime_error(fmt::format("Failed to copy binary to {}", installed.string())));
  }
  fs::permissions(installed, static_cast<fs::perms>(0755), fs::perm_options::replace);
}

// A start-up file in the home directory, read before anything is changed.
struct StartupFile {
  std::string_view name;
  std::string_view shell;
  fs::path path;
  // None when the file does not exist: it is never created.
  std::optional<std::string> text;
};

// Every start-up file that may get a line. One that exists but cannot be read ends the install
// before its first step, so nothing is half done and the file stays as it was.
std::vector<StartupFile> read_startup_files(const fs::path& home) {
  std::vector<StartupFile> files;
  for (const auto& [name, shell] : kStartupFiles) {
    const fs::path path = home / name;
    try {
      files.push_back({name, shell, path, util::read_file_if_exists(path)});
    } catch (const std::exception&) {
      std::throw_with_nested(
          std::runtime_error(fmt::format("Cannot read {}; it was left unchanged", path.string())));
    }
  }
  return files;
}

// Appends `line` to a start-up file that exists. Returns whether the line was added.
bool append_line(StartupFile& file, const std::string& line) {
  if (!file.text) {
    return false;
  }
  try {
    util::append_to_file(file.path, line, util::IfMissing::Fail);
  } catch (const std::exception& error) {
    util::log::warn(kServeLogTarget, "Failed to append to {}: {}", file.path.string(),
                    error.what());
    return false;
  }
  *file.text += line;
  return true;
}

// The line's own text without its surrounding line feeds, so a file that holds it counts.
std::string trimmed(const std::string& line) { return line.substr(1, line.size() - 2); }

std::vector<std::string> install_steps(const InstallWorld& world, const InstallPaths& paths,
                                       std::vector<StartupFile>& files) {
  std::vector<std::string> steps;
  if (!world.executable) {
    throw std::runtime_error("Cannot resolve binary path");
  }
  const fs::path& executable = *world.executable;
  try {
    fs::create_directories(paths.bin_dir);
  } catch (const std::exception&) {
    std::throw_with_nested(
        std::runtime_error(fmt::format("Failed to create {}", paths.bin_dir.string())));
  }
  if (same_file(paths.installed, executable)) {
    steps.push_back(fmt::format("Binary already at {}", paths.installed.string()));
  } else {
    install_binary(executable, paths.installed);
    steps.push_back(fmt::format("Installed binary to {}", paths.installed.string()));
  }

  std::error_code ignored;
  fs::remove(paths.link, ignored);
  try {
    fs::create_symlink(paths.installed, paths.link);
  } catch (const std::exception&) {
    std::throw_with_nested(
        std::runtime_error(fmt::format("Failed to create symlink {}", paths.link.string())));
  }
  steps.push_back(fmt::format("Created symlink {}", paths.link.string()));

  const std::string bin_text = paths.bin_dir.string();
  if (world.path_variable && !path_lists(*world.path_variable, bin_text)) {
    const std::string line = path_line(paths.bin_dir);
    for (auto& file : files) {
      const bool present = file.text && (file.text->find(bin_text) != std::string::npos ||
                                         file.text->find(trimmed(line)) != std::string::npos);
      if (!present && append_line(file, line)) {
        steps.push_back(fmt::format("Added {} to PATH in ~/{}", bin_text, file.name));
      }
    }
  }
  for (auto& file : files) {
    // The block of `shell-init --install` and `init` loads the integration too: a second loader
    // would run shell-init twice at every shell start.
    if (file.text && !loads_shell_integration(*file.text, file.shell, paths.home) &&
        append_line(file, shell_line(paths.installed, file.shell))) {
      steps.push_back(fmt::format("Added shell integration to ~/{}", file.name));
    }
  }
  return steps;
}

void write_steps(const std::vector<std::string>& steps, std::ostream& err) {
  for (const auto& step : steps) {
    err << "  " << step << "\n";
  }
}

boost::asio::awaitable<int> serve_foreground(fs::path config_dir, core::Config config,
                                             plugin::PluginRegistry registry) {
  core::DaemonWorld world;
  world.config_dir = std::move(config_dir);
  world.credential_endpoints = [](core::EndpointServing serving) -> std::shared_ptr<void> {
    return core::serve_bound_endpoints(std::move(serving));
  };
  world.rpc_server = [](std::shared_ptr<core::DaemonState> state) {
    return core::bind_rpc_server(std::move(state));
  };
  world.refresh_loop = [](std::shared_ptr<core::DaemonState> state) {
    return core::run_refresh_loop(std::move(state));
  };
  // Bound to a local first: g++ 12 may destroy temporaries of a co_await expression twice.
  auto daemon = core::run_daemon(std::move(config), std::move(registry), std::move(world));
  co_await std::move(daemon);
  co_return 0;
}

} // namespace

InstallWorld install_world(CommandContext& context) {
  core::DaemonControlWorld daemon =
      core::daemon_control_world(context.config_dir, context.registry);
  return {core::home_dir(), util::env_text("PATH"), util::running_executable(), daemon};
}

std::string path_line(const fs::path& bin_dir) {
  return fmt::format("\nexport PATH=\"{}:$PATH\"\n", core::shell_escape(bin_dir.string()));
}

void serve_install(const InstallWorld& world, std::ostream& err) {
  const InstallPaths paths = install_paths(world);
  std::vector<StartupFile> files = read_startup_files(paths.home);
  std::vector<std::string> steps;
  const bool was_running = core::is_daemon_running(world.daemon);
  if (was_running) {
    core::stop_daemon(world.daemon);
    steps.emplace_back("Stopped existing daemon");
  }
  try {
    for (auto& step : install_steps(world, paths, files)) {
      steps.push_back(std::move(step));
    }
  } catch (...) {
    // Whatever failed, the user keeps the daemon that ran before.
    if (was_running) {
      core::start_daemon(world.daemon);
    }
    throw;
  }
  core::ensure_daemon_current(world.daemon);
  if (core::is_daemon_running(world.daemon)) {
    steps.emplace_back("Started daemon with new binary");
  }
  write_steps(steps, err);
  err << "\n";
  err << "Restart your shell, then `vorn-vantor` and `tvk` will be available everywhere.\n";
  err.flush();
}

void serve_uninstall(const InstallWorld& world, std::ostream& err) {
  const InstallPaths paths = install_paths(world);
  std::vector<std::string> steps;
  for (const fs::path& path : {paths.installed, paths.link}) {
    // lstat: a link whose target is gone is still removed.
    if (!fs::exists(fs::symlink_status(path))) {
      continue;
    }
    fs::remove(path);
    steps.push_back(fmt::format("Removed {}", path.string()));
  }
  if (core::is_daemon_running(world.daemon)) {
    core::stop_daemon(world.daemon);
    steps.emplace_back("Stopped daemon");
  }
  if (steps.empty()) {
    err << "Nothing to uninstall.\n";
  } else {
    write_steps(steps, err);
    err << "Done. Restart your shell for PATH changes to take effect.\n";
  }
  err.flush();
}

bool healthy_daemon_running(const core::DaemonControlWorld& world) {
  return core::is_daemon_running(world) && core::credential_port_in_use(world);
}

void trim_daemon_log(const fs::path& log, std::uintmax_t limit) {
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      util::log::warn(core::kDaemonLogTarget, "Failed to stat log file {}: {}", log.string(),
                      std::generic_category().message(errno));
    }
    return;
  }
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size <= limit) {
    return;
  }
  util::log::info(core::kDaemonLogTarget, "Truncating oversized log file: {} bytes", size);
  const int fd = ::open(log.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    util::log::warn(core::kDaemonLogTarget, "Failed to truncate log file {}: {}", log.string(),
                    std::generic_category().message(errno));
    return;
  }
  ::close(fd);
}

boost::asio::awaitable<int> run_serve(const ServeArgs& args, CommandContext& context) {
  if (args.uninstall) {
    serve_uninstall(install_world(context), std::cerr);
    co_return 0;
  }
  if (args.install) {
    serve_install(install_world(context), std::cerr);
    co_return 0;
  }
  // --foreground changes nothing: the daemon always runs in this process.
  core::DaemonControlWorld daemon =
      core::daemon_control_world(context.config_dir, context.registry);
  std::error_code ec;
  if (fs::exists(core::daemon_pid_path(context.config_dir), ec)) {
    if (healthy_daemon_running(daemon)) {
      std::cerr << "vorn-vantor daemon already running and healthy; exiting 0.\n";
      std::cerr.flush();
      co_return 0;
    }
    util::log::warn(kServeLogTarget,
                    "Stale PID file present; will reclaim after binding the credential port");
  }
  trim_daemon_log(context.config_dir / "daemon.stderr.log");
  co_return co_await serve_foreground(context.config_dir, std::move(context.config),
                                      std::move(context.registry));
}

} // namespace vantor::cli
