/*
 * Lists each selected provider's contexts through one shared CommandSessions, which may refresh an
 * expired session during the call, and writes the result to that provider's context cache.
 * sync_provider reports one of four outcomes on `err` and returns whether the listing succeeded.
 * sync_contexts counts the successes, and run_sync turns a zero count into an error.
 */
#include "cli/sync.hpp"

#include "cli/context_lookup.hpp"
#include "core/state_files.hpp"
#include "util/error_report.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <iostream>
#include <stdexcept>

namespace vantor::cli {

namespace fs = std::filesystem;
using plugin::Context;

namespace {

void cache_contexts(const fs::path& config_dir, const std::string& id,
                    const std::vector<Context>& contexts) {
  // A failed cache write is only logged, so a successful listing still counts toward the synced
  // total.
  try {
    core::write_context_cache(config_dir, id, contexts);
  } catch (const std::exception&) {
    util::log::warn(kSyncLogTarget, "Failed to cache contexts: {}",
                    util::error_text(std::current_exception()));
  }
}

// Whether the provider's contexts were listed and cached.
boost::asio::awaitable<bool> sync_provider(CommandSessions& sessions,
                                           const plugin::ProviderPlugin& plugin,
                                           const std::string& id, std::ostream& err) {
  const fs::path& config_dir = sessions.config_dir();
  const std::string_view name = plugin.display_name();
  const plugin::AuthTokens* tokens = sessions.session(id);
  // Without stored tokens no call is made and the provider counts as not synced.
  if (tokens == nullptr) {
    err << fmt::format("{}: not authenticated. Run: tvk login {}\n", name, id);
    co_return false;
  }
  err << fmt::format("Syncing {} contexts...\n", name);
  err.flush();
  bool renewed = false;
  // The callback captures `renewed`, `err` and `name` by reference from this frame, so it is
  // cleared right after the call; otherwise a later renewal through the shared sessions could
  // reach a finished provider's locals.
  sessions.on_renewal([&](const std::string&) {
    renewed = true;
    err << fmt::format("{}: access token expired, attempting refresh...\n", name);
    err.flush();
  });
  auto call = sessions.list_contexts(plugin);
  plugin::Result<std::vector<Context>> listed = co_await std::move(call);
  sessions.on_renewal({});
  // After a refresh only the count is printed; the per-context lines appear only for a listing
  // that needed no refresh.
  if (listed && renewed) {
    err << fmt::format("{}: {} context(s) after refresh\n", name, listed.value().size());
    cache_contexts(config_dir, id, listed.value());
    co_return true;
  }
  if (listed) {
    err << fmt::format("{}: {} context(s) discovered\n", name, listed.value().size());
    for (const auto& context : listed.value()) {
      const auto alias = context.metadata.find("alias");
      err << fmt::format("  {} {}{}\n", context.display_name, context.region,
                         alias != context.metadata.end() ? fmt::format(" ({})", alias->second)
                                                         : std::string());
    }
    cache_contexts(config_dir, id, listed.value());
    co_return true;
  }
  if (!renewed) {
    err << fmt::format("{}: failed to sync: {}\n", name, listed.error().display());
    co_return false;
  }
  // Reached only when a renewal started and the listing still failed. A recorded refresh outcome
  // holding an error means the refresh itself failed, so the message asks for a new login;
  // otherwise the refresh passed and the repeated listing failed.
  const auto& refreshed = sessions.refresh_outcome(id);
  if (refreshed && !*refreshed) {
    err << fmt::format("{}: refresh failed: {}. Run: tvk login {}\n", name,
                       refreshed->error().display(), id);
    co_return false;
  }
  err << fmt::format("{}: failed to list after refresh: {}\n", name, listed.error().display());
  co_return false;
}

} // namespace

boost::asio::awaitable<std::size_t> sync_contexts(const SyncArgs& args, const fs::path& config_dir,
                                                  const plugin::PluginRegistry& registry,
                                                  std::ostream& err) {
  const std::vector<std::string> ids = selected_provider_ids(registry, args.provider);
  CommandSessions sessions(config_dir, registry);
  std::size_t synced = 0;
  for (const auto& id : ids) {
    // Every provider is tried in turn; one that fails adds nothing to the count.
    if (co_await sync_provider(sessions, *registry.get(id), id, err)) {
      ++synced;
    }
    err.flush();
  }
  co_return synced;
}

boost::asio::awaitable<int> run_sync(const SyncArgs& args, CommandContext& context) {
  const std::size_t synced =
      co_await sync_contexts(args, context.config_dir, context.registry, std::cerr);
  // A script or a timer must be able to tell that nothing was brought up to date.
  if (synced == 0) {
    throw std::runtime_error("No provider was synced");
  }
  co_return 0;
}

} // namespace vantor::cli
