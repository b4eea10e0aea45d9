// A provider's sign-in session: whether it is still good, and its renewal. Every holder (the
// start-up step, a command, the MCP tools, the daemon) renews through here, so that a refresh
// token that the service rotates is spent once: one renewal of a provider at a time (a lock in
// the configuration directory), and the newest stored session taken before a refresh is made
// and before a refusal ends the session.
#pragma once

#include "plugin/mod.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::core {

enum class SessionHealth {
  // The access token is within its stated lifetime.
  Valid,
  // The access token has lapsed; the refresh window is open.
  Renewable,
  // None is stored, the refresh window has closed, or a refused refresh marked it.
  NeedsLogin,
};

// The one rule. `marked`: the provider's needs-login mark is set.
SessionHealth session_health(const plugin::AuthTokens* tokens, plugin::Timestamp now,
                             bool marked = false);
// The rule applied to the vault and the mark of the configuration directory; a vault that cannot
// be read holds no session.
SessionHealth stored_session_health(const std::filesystem::path& config_dir,
                                    std::string_view provider_id, plugin::Timestamp now);

// Whether `stored` was stored after `held` was: another holder renewed it or signed in since.
// A stored copy older than the one held (whose store failed) is not.
bool is_newer_session(const plugin::AuthTokens& stored, const plugin::AuthTokens& held);

// The vault's session of the provider when it is newer than `held`; none when it is not, or
// the vault cannot be read.
std::optional<plugin::AuthTokens> newer_stored_session(const std::filesystem::path& config_dir,
                                                       std::string_view provider_id,
                                                       const plugin::AuthTokens& held);

struct RenewOptions {
  // Bounds the refresh call (and the wait for another holder's renewal); none: 60 s.
  std::optional<std::chrono::nanoseconds> limit;
  // Whether a refusal as expired sets the needs-login mark here; the daemon, which first looks
  // at the session it holds in memory, sets it itself (end_session).
  bool mark_needs_login = true;
};

struct Renewal {
  // The session to go on with, or why there is none. None: no answer within the limit (the
  // refresh was cancelled), or another holder's renewal did not end in time.
  std::optional<plugin::Result<plugin::AuthTokens>> result;
  // The vault held a newer session: nothing was sent.
  bool taken_from_vault = false;
  // The refresh was refused as expired and no newer session is stored: the session is over
  // (the needs-login mark is set unless the options leave it to the caller).
  bool lost = false;
  // Why the refreshed session could not be stored; it is the one to go on with all the same
  // (with a rotating refresh token the old one no longer works).
  std::optional<std::string> store_error;

  bool ok() const { return result && result->ok(); }
};

// Renews the provider's session that `held` is. Under the provider's renewal lock: the vault's
// session when it is newer than `held`; else one refresh_tokens call, its session stored (which
// clears the needs-login mark; one that cannot be stored is kept, keep_unsaved_session); after a
// refusal as expired, a session stored meanwhile is the answer, else the session is lost and the
// mark set. Vault and mark failures are logged, never thrown.
boost::asio::awaitable<Renewal> renew_session(std::filesystem::path config_dir,
                                              plugin::PluginHandle plugin, plugin::AuthTokens held,
                                              RenewOptions options = {});

// A refusal that ends the session `held` without a refresh (a provider call answered that the
// session is over): the newer stored session when there is one, else the needs-login mark is
// set and none returned.
std::optional<plugin::AuthTokens> end_session(const std::filesystem::path& config_dir,
                                              std::string_view provider_id,
                                              const plugin::AuthTokens& held);

// A command's renewal of the session `held` after a refusal, or at start-up: while the daemon
// runs it renews (its `refresh` RPC, one refresh at a time for every caller) and the command
// takes the session it stored; without a daemon, renew_session here. The session to go on
// with, or why there is none: RefreshTokenExpired once the session is over (the needs-login mark
// is set), NetworkError when no answer came within the limit.
boost::asio::awaitable<plugin::Result<plugin::AuthTokens>>
renew_command_session(std::filesystem::path config_dir, plugin::PluginHandle plugin,
                      plugin::AuthTokens held, RenewOptions options = {});

// ---- A session renewed while it could not be stored (a full or read-only directory) ------------
// With a refresh token that the service rotates, the holder's copy is then the only one that
// still works; it is stored again until that succeeds.

enum class StoreAgain {
  // The vault holds this session or a newer one, or none (the user signed out).
  NotNeeded,
  Stored,
  // Still not stored; logged as a warning.
  Failed,
  // Another holder kept the renewal lock: it is renewing, and stores what it renews.
  Busy,
};

// Stores `held` when it is newer than the vault's session of its provider, under the provider's
// renewal lock, and says so: a warning while that fails, an info line once it worked. Blocks
// (briefly, for the lock); never throws.
StoreAgain store_session_again(const std::filesystem::path& config_dir,
                               const plugin::AuthTokens& held);

// The sessions this process renewed (renew_session) and could not store, one per provider: a
// command goes on with them, and stores them again before it ends.
void keep_unsaved_session(plugin::AuthTokens tokens);
void forget_unsaved_session(std::string_view provider_id);
std::optional<plugin::AuthTokens> unsaved_session(std::string_view provider_id);
// store_session_again for each; those stored, or no longer needed, are forgotten.
void store_unsaved_sessions(const std::filesystem::path& config_dir);

} // namespace vantor::core
