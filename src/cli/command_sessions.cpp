/*
 * Keeps, per provider id, the session tokens one command uses, and retries provider calls when the
 * access token is refused. held() loads each provider's tokens lazily on first use. session()
 * exposes them, and call() runs an operation with them. On AccessTokenExpired, renew() first reads
 * the vault again, once, for a newer stored session, then refreshes once through refresh().
 * refresh() caches its outcome in the Held entry, so later calls reuse it. Context caches are kept
 * in a separate map and handed out by take_context_cache.
 */
#include "cli/command_sessions.hpp"

#include "core/session.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "util/log.hpp"

#include <string_view>
#include <utility>

namespace vantor::cli {

namespace {

constexpr std::string_view kLogTarget = "vantor::cli::command_sessions";

using plugin::AuthTokens;
using plugin::ProviderError;

// Only AccessTokenExpired counts as a refusal; any other error leaves call() unchanged, without
// renewal.
bool refused(const ProviderError& error) {
  return error.kind() == ProviderError::Kind::AccessTokenExpired;
}

} // namespace

CommandSessions::CommandSessions(std::filesystem::path config_dir,
                                 const plugin::PluginRegistry& registry)
    : config_dir_(std::move(config_dir)), registry_(registry) {}

// The first query reads the file and stores the result, including an absent one, so repeated
// queries and a following take share that single read.
bool CommandSessions::has_context_cache(const std::string& provider_id) {
  auto found = context_caches_.find(provider_id);
  if (found == context_caches_.end()) {
    found =
        context_caches_.emplace(provider_id, core::read_context_cache(config_dir_, provider_id))
            .first;
  }
  return found->second.has_value();
}

std::optional<std::vector<plugin::Context>>
CommandSessions::take_context_cache(const std::string& provider_id) {
  // A stored read is moved out and erased, so the next call reads the file again; with none
  // stored, the file is read directly and nothing is kept.
  auto found = context_caches_.find(provider_id);
  if (found == context_caches_.end()) {
    return core::read_context_cache(config_dir_, provider_id);
  }
  std::optional<std::vector<plugin::Context>> cache = std::move(found->second);
  context_caches_.erase(found);
  return cache;
}

CommandSessions::Held& CommandSessions::held(const std::string& provider_id) {
  auto found = held_.find(provider_id);
  if (found == held_.end()) {
    // An id that fails is_valid_provider_id keeps an empty entry: session() returns null and the
    // vault is never touched.
    Held loaded;
    // The id names the provider's files in the configuration directory.
    if (plugin::is_valid_provider_id(provider_id)) {
      loaded.tokens = core::Vault(config_dir_).load_tokens(provider_id);
      // This process renewed it and could not store it: the stored one may no longer work.
      if (auto mine = core::unsaved_session(provider_id);
          mine && loaded.tokens && mine->session_expires_at > loaded.tokens->session_expires_at) {
        loaded.tokens = std::move(mine);
      }
    }
    // Emplaced even without tokens, so the vault is read at most once per id.
    found = held_.emplace(provider_id, std::move(loaded)).first;
  }
  return found->second;
}

const AuthTokens* CommandSessions::session(const std::string& provider_id) {
  const Held& entry = held(provider_id);
  return entry.tokens ? &*entry.tokens : nullptr;
}

plugin::Async<AuthTokens> CommandSessions::refresh(const std::string& provider_id) {
  Held& entry = held(provider_id);
  if (entry.refreshed) {
    co_return *entry.refreshed;
  }
  const plugin::PluginHandle plugin = registry_.get(provider_id);
  // This early return leaves refreshed unset, so a later call tries again instead of repeating
  // this error.
  if (!entry.tokens || !plugin) {
    co_return ProviderError::access_token_expired();
  }
  auto renewing = core::renew_command_session(config_dir_, plugin, *entry.tokens);
  plugin::Result<AuthTokens> result = co_await std::move(renewing);
  // Success or error is recorded before returning, which makes a second call return the same
  // result without renewing again.
  entry.refreshed = result;
  if (result) {
    entry.tokens = result.value();
  }
  co_return result;
}

boost::asio::awaitable<std::optional<ProviderError>>
CommandSessions::renew(const std::string& provider_id, ProviderError refusal) {
  Held& entry = held(provider_id);
  // The notice fires once per provider, before the vault is read again, even when that read finds
  // a newer session.
  if (renewal_notice_ && !entry.vault_read_again) {
    renewal_notice_(provider_id);
  }
  if (!entry.vault_read_again) {
    entry.vault_read_again = true;
    // Another holder (the daemon, another command) may have renewed it since this command read
    // it; that session is tried before a renewal, which would spend its refresh token again.
    if (auto stored = core::newer_stored_session(config_dir_, provider_id, *entry.tokens)) {
      util::log::debug(kLogTarget, "Access token of {} refused; trying the session stored since",
                       provider_id);
      entry.tokens = std::move(stored);
      co_return std::nullopt;
    }
  }
  // Reached after the vault was read again and a refresh was already made: a refusal after a
  // refresh ends the retries.
  if (entry.refreshed) {
    co_return refusal;
  }
  util::log::debug(kLogTarget, "Access token of {} refused before its expiry; renewing once",
                   provider_id);
  auto refreshing = refresh(provider_id);
  plugin::Result<AuthTokens> refreshed = co_await std::move(refreshing);
  if (!refreshed) {
    co_return refreshed.error();
  }
  co_return std::nullopt;
}

// Traced: refusal one reads the vault again (or refreshes), refusal two refreshes (or ends),
// refusal three ends, so the operation runs at most three times.
template <class T>
plugin::Async<T>
CommandSessions::call(const std::string& provider_id,
                      std::function<plugin::Async<T>(const plugin::AuthTokens&)> operation) {
  if (session(provider_id) == nullptr) {
    co_return ProviderError::access_token_expired();
  }
  plugin::Result<T> result = co_await operation(*session(provider_id));
  // Bounded: the vault is read again once and the session refreshed once.
  while (!result && refused(result.error())) {
    std::optional<ProviderError> failure = co_await renew(provider_id, result.error());
    if (failure) {
      co_return std::move(*failure);
    }
    // session() is read again because renew may have replaced the tokens.
    result = co_await operation(*session(provider_id));
  }
  co_return result;
}

plugin::Async<std::vector<plugin::Context>>
CommandSessions::list_contexts(const plugin::ProviderPlugin& plugin) {
  // The lambda holds plugin by reference, so the plugin must outlive the coroutine; the plugin's
  // id selects which session is used.
  co_return co_await call<std::vector<plugin::Context>>(
      std::string(plugin.id()),
      [&plugin](const AuthTokens& tokens) { return plugin.list_contexts(tokens); });
}

plugin::Async<plugin::ContextCredentials>
CommandSessions::get_credentials(const plugin::ProviderPlugin& plugin,
                                 const plugin::Context& context) {
  // Each retry passes the same context, held by reference for the life of the call.
  co_return co_await call<plugin::ContextCredentials>(
      std::string(plugin.id()), [&plugin, &context](const AuthTokens& tokens) {
        return plugin.get_credentials(tokens, context);
      });
}

} // namespace vantor::cli
