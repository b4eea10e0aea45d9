/*
 * Checks how package_manager_for picks a package manager from the path the program is installed
 * at, and the upgrade command each one gives. In these cases a path needs a node_modules
 * component: with it, a .bun component gives bun, otherwise a pnpm or .pnpm component gives pnpm,
 * otherwise npm. Without it, even a .bun component gives no manager. Components match whole, so
 * my.pnpm and node_modules2 do not count.
 */
#include "cli/upgrade.hpp"

#include <gtest/gtest.h>

namespace vantor::cli {
namespace {

struct ManagerCase {
  std::string path;
  std::optional<std::string> manager;
};

TEST(Upgrade, PackageManagerFromTheInstalledPath) {
  const std::vector<ManagerCase> cases = {
      {"/usr/lib/node_modules/@vorn-dev/vantor/bin/vorn-vantor", "npm"},
      {"/home/u/.local/share/pnpm/global/5/node_modules/.pnpm/x/vorn-vantor", "pnpm"},
      {"/home/u/pnpm/node_modules/@vorn-dev/vantor/vorn-vantor", "pnpm"},
      {"/home/u/.bun/install/global/node_modules/.pnpm/vorn-vantor", "bun"},
      // Components compare whole.
      {"/home/u/my.pnpm/node_modules/vorn-vantor", "npm"},
      {"/home/u/node_modules2/.bun/vorn-vantor", std::nullopt},
      {"/home/u/.local/bin/vorn-vantor", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto manager = package_manager_for(c.path);
    // A missing manager becomes nullopt, so found and not-found cases share one comparison, and
    // the path is printed on failure.
    EXPECT_EQ(manager ? std::optional(manager->name) : std::nullopt, c.manager) << c.path;
  }
  EXPECT_EQ(package_manager_for("/x/node_modules/vorn-vantor")->command_line(),
            "npm install -g @vorn-dev/vantor@latest");
  EXPECT_EQ(package_manager_for("/x/.bun/node_modules/vorn-vantor")->command_line(),
            "bun add -g @vorn-dev/vantor@latest");
  EXPECT_EQ(package_manager_for("/x/.pnpm/node_modules/vorn-vantor")->command_line(),
            "pnpm add -g @vorn-dev/vantor@latest");
}

} // namespace
} // namespace vantor::cli
