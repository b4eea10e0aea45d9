#include "cli/logout.hpp"

#include "cli/context_lookup.hpp"
#include "core/audit.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <iostream>
#include <stdexcept>

namespace vantor::cli {

namespace fs = std::filesystem;

void logout(const LogoutArgs& args, const fs::path& config_dir,
            const plugin::PluginRegistry& registry, const core::DaemonWorld& daemon,
            std::ostream& err) {
  const std::vector<std::string> ids = selected_provider_ids(registry, args.provider);
  if (core::is_daemon_running(daemon)) {
    core::stop_daemon(daemon);
  }
  const core::Vault vault(config_dir);
  for (const auto& id : ids) {
    vault.clear_provider_data(id);
    std::error_code ignored;
    fs::remove(core::default_context_path(config_dir, id), ignored);
    const std::string_view name = registry.get(id)->display_name();
    err << fmt::format("Logged out from {}\n", name);
    err.flush();
    core::append_audit(config_dir, core::AuditEvent::Logout, id, name);
  }
  if (ids.size() >= 2) {
    err << "Logged out from all providers\n";
    err.flush();
  }
}

boost::asio::awaitable<int> run_logout(const LogoutArgs& args, CommandContext& context) {
  core::DaemonWorld daemon = core::daemon_world(context.config_dir, context.config);
  logout(args, context.config_dir, context.registry, daemon, std::cerr);
  co_return 0;
}

} // namespace vantor::cli
