#include "core/session.hpp"

#include "core/daemon_control.hpp"
#include "core/daemon_state.hpp"
#include "core/rpc_client.hpp"
#include "core/rpc_server.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "util/blocking.hpp"
#include "util/error_report.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace vantor::core {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using plugin::AuthTokens;
using plugin::ProviderError;

namespace {

constexpr std::string_view kLogTarget = "vantor::core::session";
constexpr std::chrono::nanoseconds kDefaultLimit = std::chrono::seconds(60);
// Beyond the refresh's own limit: the vault reads and writes of the holder before us.
constexpr std::chrono::seconds kLockSlack{5};
constexpr std::chrono::milliseconds kLockPoll{20};
// The daemon's refresh takes up to its plug-in limit, and may wait for a renewal in progress.
constexpr std::chrono::seconds kDaemonRenewalTimeout{45};

fs::path renewal_lock_path(const fs::path& config_dir, std::string_view provider_id) {
  return config_dir / (std::string(provider_id) + ".session.lock");
}

// The lock file of take_renewal_lock, open; a closed descriptor when the directory cannot hold
// it (the renewal goes on without a lock).
util::Fd open_renewal_lock(const fs::path& path) {
  util::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.open()) {
    util::log::debug(kLogTarget, "Renewing without a lock: cannot open {}: {}", path.string(),
                     std::error_code(errno, std::generic_category()).message());
  }
  return fd;
}

enum class LockAttempt { Held, Busy, NoLock };

// One try at the lock on `fd`; NoLock (and `fd` closed) when it cannot be taken at all.
LockAttempt try_renewal_lock(util::Fd& fd, const fs::path& path) {
  if (!fd.open()) {
    return LockAttempt::NoLock;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    return LockAttempt::Held;
  }
  if (errno == EWOULDBLOCK || errno == EINTR) {
    return LockAttempt::Busy;
  }
  util::log::debug(kLogTarget, "Renewing without a lock: cannot lock {}: {}", path.string(),
                   std::error_code(errno, std::generic_category()).message());
  fd.reset();
  return LockAttempt::NoLock;
}

// The provider's renewal lock, taken within `wait`: a descriptor that holds it (closing it lets
// go), a closed one when there is no lock to take (a directory that cannot hold the file: the
// renewal goes on without it), or none when another holder kept it all that time.
asio::awaitable<std::optional<util::Fd>> take_renewal_lock(fs::path path,
                                                           std::chrono::nanoseconds wait) {
  util::Fd fd = open_renewal_lock(path);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (bool logged = false;;) {
    if (try_renewal_lock(fd, path) != LockAttempt::Busy) {
      co_return std::optional<util::Fd>(std::move(fd));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::nullopt;
    }
    if (!logged) {
      util::log::debug(kLogTarget, "Waiting for another renewal of the session ({})",
                       path.filename().string());
      logged = true;
    }
    timer.expires_after(kLockPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::optional<AuthTokens>> newer_stored_async(fs::path dir, std::string id,
                                                              AuthTokens held) {
  auto read = [dir = std::move(dir), id = std::move(id), held = std::move(held)] {
    return newer_stored_session(dir, id, held);
  };
  auto reading = util::run_blocking(std::move(read));
  co_return co_await std::move(reading);
}

asio::awaitable<std::optional<std::string>> store_async(fs::path dir, std::string id,
                                                        AuthTokens tokens) {
  auto store = [dir = std::move(dir), id = std::move(id),
                tokens = std::move(tokens)]() -> std::optional<std::string> {
    try {
      Vault(dir).store_tokens(id, tokens);
      return std::nullopt;
    } catch (...) {
      return util::error_text(std::current_exception());
    }
  };
  auto storing = util::run_blocking(std::move(store));
  co_return co_await std::move(storing);
}

asio::awaitable<std::optional<AuthTokens>> end_session_async(fs::path dir, std::string id,
                                                             AuthTokens held) {
  auto end = [dir = std::move(dir), id = std::move(id), held = std::move(held)] {
    return end_session(dir, id, held);
  };
  auto ending = util::run_blocking(std::move(end));
  co_return co_await std::move(ending);
}

// What a command gets from the daemon's renewal of a provider's session (its `refresh` RPC,
// which makes one refresh at a time for all callers).
enum class DaemonRenewal {
  // The daemon renewed it (or found it renewed); the vault holds the session.
  Renewed,
  // No daemon answers on the socket: the command renews the session itself.
  NoDaemon,
  // The daemon holds no session of the provider (a provider it was not started with, a session
  // stored since): the command renews the session itself.
  NotHeld,
  // The daemon's renewal failed or gave no answer in time; `message` says why. The command
  // does not refresh itself: the daemon may have spent the refresh token.
  Failed,
};
struct DaemonRenewalOutcome {
  DaemonRenewal kind = DaemonRenewal::NoDaemon;
  std::string message;
};

asio::awaitable<DaemonRenewalOutcome> renew_through_daemon(const fs::path& config_dir,
                                                           std::string provider_id) {
  util::Json params = util::Json::object();
  params["provider"] = provider_id;
  RpcClientOptions options{socket_path(config_dir), kDaemonRenewalTimeout};
  DaemonRenewalOutcome outcome;
  try {
    auto asking = send_rpc_request("refresh", std::move(params), std::move(options));
    co_await std::move(asking);
    outcome.kind = DaemonRenewal::Renewed;
  } catch (const RpcConnectError&) {
    outcome.kind = DaemonRenewal::NoDaemon;
  } catch (...) {
    outcome.message = util::outer_message(std::current_exception());
    const std::string_view said = outcome.message;
    outcome.kind = said == kRefreshWithoutSession || said.starts_with(kProviderNotFound)
                       ? DaemonRenewal::NotHeld
                       : DaemonRenewal::Failed;
  }
  co_return outcome;
}

} // namespace

SessionHealth session_health(const AuthTokens* tokens, plugin::Timestamp now, bool marked) {
  if (tokens == nullptr || marked || tokens->refresh_expires_at <= now) {
    return SessionHealth::NeedsLogin;
  }
  return tokens->session_expires_at <= now ? SessionHealth::Renewable : SessionHealth::Valid;
}

SessionHealth stored_session_health(const fs::path& config_dir, std::string_view provider_id,
                                    plugin::Timestamp now) {
  if (needs_login_flagged(config_dir, provider_id)) {
    return SessionHealth::NeedsLogin;
  }
  std::optional<AuthTokens> tokens;
  try {
    tokens = Vault(config_dir).load_tokens(provider_id);
  } catch (const std::exception&) {
    return SessionHealth::NeedsLogin;
  }
  return session_health(tokens ? &*tokens : nullptr, now);
}

bool is_newer_session(const AuthTokens& stored, const AuthTokens& held) {
  return stored != held && stored.session_expires_at >= held.session_expires_at;
}

std::optional<AuthTokens> newer_stored_session(const fs::path& config_dir,
                                               std::string_view provider_id,
                                               const AuthTokens& held) {
  try {
    std::optional<AuthTokens> stored = Vault(config_dir).load_tokens(provider_id);
    if (stored && is_newer_session(*stored, held)) {
      return stored;
    }
  } catch (const std::exception& e) {
    util::log::debug(kLogTarget, "Cannot read the stored session of {}: {}", provider_id,
                     e.what());
  }
  return std::nullopt;
}

std::optional<AuthTokens> end_session(const fs::path& config_dir, std::string_view provider_id,
                                      const AuthTokens& held) {
  if (auto newer = newer_stored_session(config_dir, provider_id, held)) {
    util::log::debug(kLogTarget, "Session of {} refused, but a newer one is stored; keeping it",
                     provider_id);
    return newer;
  }
  try {
    mark_needs_login(config_dir, provider_id);
  } catch (const std::exception& e) {
    util::log::debug(kLogTarget, "Failed to write the needs-login mark for {}: {}", provider_id,
                     e.what());
  }
  return std::nullopt;
}

asio::awaitable<Renewal> renew_session(fs::path config_dir, plugin::PluginHandle plugin,
                                       AuthTokens held, RenewOptions options) {
  const std::string id(plugin->id());
  const std::chrono::nanoseconds limit = options.limit.value_or(kDefaultLimit);
  Renewal renewal;
  auto locking = take_renewal_lock(renewal_lock_path(config_dir, id), limit + kLockSlack);
  const std::optional<util::Fd> lock = co_await std::move(locking);
  // Whoever held the lock may have stored the session we are about to renew.
  auto looking = newer_stored_async(config_dir, id, held);
  if (std::optional<AuthTokens> newer = co_await std::move(looking)) {
    util::log::debug(kLogTarget, "Session of {} was renewed by another holder; taking it", id);
    renewal.result.emplace(std::move(*newer));
    renewal.taken_from_vault = true;
    co_return renewal;
  }
  if (!lock) {
    // Without the lock a refresh could spend a token that the holder is spending.
    util::log::warn(kLogTarget, "Session of {} not renewed: another renewal did not end in time",
                    id);
    co_return renewal;
  }
  auto call = plugin->refresh_tokens(held);
  auto refreshing = with_fetch_timeout(std::move(call), limit);
  renewal.result = co_await std::move(refreshing);
  if (!renewal.result) {
    co_return renewal;
  }
  if (renewal.result->ok()) {
    auto storing = store_async(config_dir, id, renewal.result->value());
    renewal.store_error = co_await std::move(storing);
    if (renewal.store_error) {
      keep_unsaved_session(renewal.result->value());
    } else {
      forget_unsaved_session(id);
    }
    co_return renewal;
  }
  if (renewal.result->error().kind() == ProviderError::Kind::RefreshTokenExpired) {
    auto ending = options.mark_needs_login ? end_session_async(config_dir, id, held)
                                           : newer_stored_async(config_dir, id, held);
    if (std::optional<AuthTokens> newer = co_await std::move(ending)) {
      renewal.result.emplace(std::move(*newer));
      renewal.taken_from_vault = true;
    } else {
      renewal.lost = true;
    }
  }
  co_return renewal;
}

asio::awaitable<plugin::Result<AuthTokens>> renew_command_session(fs::path config_dir,
                                                                plugin::PluginHandle plugin,
                                                                AuthTokens held,
                                                                RenewOptions options) {
  const std::string id(plugin->id());
  auto asking = renew_through_daemon(config_dir, id);
  const DaemonRenewalOutcome daemon = co_await std::move(asking);
  if (daemon.kind == DaemonRenewal::NoDaemon || daemon.kind == DaemonRenewal::NotHeld) {
    auto renewing = renew_session(config_dir, plugin, held, options);
    Renewal renewal = co_await std::move(renewing);
    if (!renewal.result) {
      co_return ProviderError::network("Session refresh gave no answer in time");
    }
    if (renewal.store_error) {
      util::log::warn(kLogTarget, "Failed to store the refreshed session of {}: {}", id,
                      *renewal.store_error);
    }
    co_return std::move(*renewal.result);
  }
  // The daemon stored what it renewed, or what it found renewed.
  auto looking = newer_stored_async(config_dir, id, held);
  if (std::optional<AuthTokens> newer = co_await std::move(looking)) {
    util::log::debug(kLogTarget, "Session of {} renewed by the daemon", id);
    co_return std::move(*newer);
  }
  if (daemon.kind == DaemonRenewal::Renewed) {
    co_return ProviderError::other("The daemon renewed the session but stored none newer");
  }
  if (needs_login_flagged(config_dir, id)) {
    co_return ProviderError::refresh_token_expired();
  }
  co_return ProviderError::other(daemon.message);
}

namespace {

// A brief wait: whoever holds the lock is renewing, and stores what it renews.
constexpr std::chrono::seconds kStoreAgainLockWait{2};

// The same lock, waited for on this thread.
std::optional<util::Fd> take_renewal_lock_here(const fs::path& path) {
  util::Fd fd = open_renewal_lock(path);
  const auto deadline = std::chrono::steady_clock::now() + kStoreAgainLockWait;
  while (try_renewal_lock(fd, path) == LockAttempt::Busy) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(kLockPoll);
  }
  return fd;
}

// Whether `held` must be stored over what the vault holds: a session is stored there, and an
// older one. None stored: the user signed out, which a holder must not undo.
bool needs_storing(const fs::path& config_dir, const AuthTokens& held) {
  std::optional<AuthTokens> stored;
  try {
    stored = Vault(config_dir).load_tokens(held.provider_id);
  } catch (const std::exception& e) {
    util::log::debug(kLogTarget, "Cannot read the stored session of {}: {}", held.provider_id,
                     e.what());
    return false;
  }
  return stored && *stored != held && held.session_expires_at > stored->session_expires_at;
}

std::mutex unsaved_mutex;
std::map<std::string, AuthTokens, std::less<>> unsaved_sessions;

} // namespace

StoreAgain store_session_again(const fs::path& config_dir, const AuthTokens& held) {
  const std::string& id = held.provider_id;
  if (!plugin::is_valid_provider_id(id) || !needs_storing(config_dir, held)) {
    return StoreAgain::NotNeeded;
  }
  const std::optional<util::Fd> lock = take_renewal_lock_here(renewal_lock_path(config_dir, id));
  if (!lock) {
    return StoreAgain::Busy;
  }
  // Another holder may have stored a newer one while we waited.
  if (!needs_storing(config_dir, held)) {
    return StoreAgain::NotNeeded;
  }
  try {
    Vault(config_dir).store_tokens(id, held);
  } catch (...) {
    util::log::warn(kLogTarget, "Renewed session of {} not stored yet: {}", id,
                    util::error_text(std::current_exception()));
    return StoreAgain::Failed;
  }
  util::log::info(kLogTarget, "Stored the renewed session of {}", id);
  return StoreAgain::Stored;
}

void keep_unsaved_session(AuthTokens tokens) {
  const std::lock_guard lock(unsaved_mutex);
  const std::string id = tokens.provider_id;
  unsaved_sessions.insert_or_assign(id, std::move(tokens));
}

void forget_unsaved_session(std::string_view provider_id) {
  const std::lock_guard lock(unsaved_mutex);
  if (const auto found = unsaved_sessions.find(provider_id); found != unsaved_sessions.end()) {
    unsaved_sessions.erase(found);
  }
}

std::optional<AuthTokens> unsaved_session(std::string_view provider_id) {
  const std::lock_guard lock(unsaved_mutex);
  const auto found = unsaved_sessions.find(provider_id);
  if (found == unsaved_sessions.end()) {
    return std::nullopt;
  }
  return found->second;
}

void store_unsaved_sessions(const fs::path& config_dir) {
  std::map<std::string, AuthTokens, std::less<>> pending;
  {
    const std::lock_guard lock(unsaved_mutex);
    pending = unsaved_sessions;
  }
  for (const auto& [id, tokens] : pending) {
    const StoreAgain outcome = store_session_again(config_dir, tokens);
    if (outcome == StoreAgain::Stored || outcome == StoreAgain::NotNeeded) {
      forget_unsaved_session(id);
    }
  }
}

} // namespace vantor::core
