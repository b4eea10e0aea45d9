#include "cli/logout.hpp"

#include "cli/context_lookup.hpp"
#include "core/audit.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>

namespace vantor::cli {

namespace fs = std::filesystem;

namespace {

// Whether the vault still holds a session (also a lapsed one) of a registered provider: the
// daemon would serve or renew it.
bool any_session_left(const core::Vault& vault, const plugin::PluginRegistry& registry) {
  for (const auto& id : registry.sorted_provider_ids()) {
    std::error_code ec;
    if (fs::exists(vault.token_file_path(id), ec)) {
      return true;
    }
  }
  return false;
}

constexpr std::string_view kLogTarget = "vantor::cli::logout";

// Best effort: the session is forgotten here whatever the service answers.
boost::asio::awaitable<void> end_session_at_service(const plugin::ProviderPlugin& plugin,
                                                    const core::Vault& vault,
                                                    const std::string& id) {
  std::optional<std::string> failure;
  try {
    const std::optional<plugin::AuthTokens> tokens = vault.load_tokens(id);
    if (!tokens) {
      co_return;
    }
    auto ending = plugin.end_session(*tokens);
    plugin::Result<std::monostate> ended = co_await std::move(ending);
    if (!ended) {
      failure = ended.error().display();
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    util::log::warn(kLogTarget, "Failed to end the {} session at the service: {}", id, *failure);
  }
}

boost::asio::awaitable<void> forget(const std::vector<std::string>& ids, const fs::path& config_dir,
                                    const plugin::PluginRegistry& registry,
                                    const core::Vault& vault, std::ostream& err) {
  for (const auto& id : ids) {
    // Ending the session at the service first would leave a local one that no longer works.
    vault.check_clearable(id);
    co_await end_session_at_service(*registry.get(id), vault, id);
    vault.clear_provider_data(id);
    std::error_code ignored;
    fs::remove(core::default_context_path(config_dir, id), ignored);
    // The mark says a session lapsed; without one, the daemon must not sign in again by itself.
    core::clear_needs_login(config_dir, id);
    const std::string_view name = registry.get(id)->display_name();
    err << fmt::format("Logged out from {}\n", name);
    err.flush();
    core::append_audit(config_dir, core::AuditEvent::Logout, id, name);
  }
}

} // namespace

boost::asio::awaitable<void> logout(const LogoutArgs& args, const fs::path& config_dir,
                                    const plugin::PluginRegistry& registry,
                                    const core::DaemonControlWorld& world, std::ostream& err) {
  const std::vector<std::string> ids = selected_provider_ids(registry, args.provider);
  const bool was_running = core::is_daemon_running(world);
  if (was_running) {
    core::stop_daemon(world);
  }
  const core::Vault vault(config_dir);
  // Shells of the providers still signed in use the world: a new one serves them, also when a
  // later provider could not be logged out.
  const auto serve_the_rest = [&] {
    if (was_running && any_session_left(vault, registry)) {
      core::start_daemon(world);
    }
  };
  std::exception_ptr failure;
  try {
    co_await forget(ids, config_dir, registry, vault, err);
  } catch (...) {
    failure = std::current_exception();
  }
  serve_the_rest();
  if (failure) {
    std::rethrow_exception(failure);
  }
  if (ids.size() >= 2) {
    err << "Logged out from all providers\n";
    err.flush();
  }
}

boost::asio::awaitable<int> run_logout(const LogoutArgs& args, CommandContext& context) {
  core::DaemonControlWorld daemon =
      core::daemon_control_world(context.config_dir, context.registry);
  co_await logout(args, context.config_dir, context.registry, daemon, std::cerr);
  co_return 0;
}

} // namespace vantor::cli
