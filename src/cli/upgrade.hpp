// The `upgrade` command: puts the newest release in place through the package manager that
// installed the program, through `gh`, or through the releases API, and re-creates the `tvk`
// link beside it.
#pragma once

#include "cli/cli.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantor::cli {

struct CommandContext;

struct PackageManager {
  std::string name;
  std::vector<std::string> args;
  // The name and the arguments joined by single spaces.
  std::string command_line() const;
  bool operator==(const PackageManager&) const = default;
};

// The package manager whose global install holds `executable` (a path with a "node_modules"
// component): bun under ".bun", pnpm under ".pnpm" or "pnpm", else npm.
std::optional<PackageManager> package_manager_for(const std::filesystem::path& executable);

boost::asio::awaitable<int> run_upgrade(const UpgradeArgs& args, CommandContext& context);

} // namespace vantor::cli
