// The running daemon's shared state: each provider's session, contexts and credential cache, and
// the plug-in calls that every task shares.
#pragma once

#include "core/config.hpp"
#include "core/packed_contexts.hpp"
#include "core/reauth.hpp"
#include "core/stored_contexts.hpp"
#include "plugin/mod.hpp"
#include "plugin/registry.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::core {

// The state of one provider's session in the daemon.
class SessionStatus {
public:
  enum class Kind { Active, NeedsLogin, Broken };

  static SessionStatus active() { return SessionStatus(Kind::Active, {}); }
  static SessionStatus needs_login() { return SessionStatus(Kind::NeedsLogin, {}); }
  // Nothing in this system sets it; it is shown and skipped.
  static SessionStatus broken(std::string message) {
    return SessionStatus(Kind::Broken, std::move(message));
  }

  Kind kind() const { return kind_; }
  // The message of a broken status; empty otherwise.
  const std::string& message() const { return message_; }
  bool operator==(const SessionStatus&) const = default;

private:
  SessionStatus(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

using CachedCredentials = std::shared_ptr<const plugin::ContextCredentials>;

// The daemon's view of one provider. Held immutable behind a shared pointer: a change copies it
// (cheaply: the context list and the cached payloads are shared) and installs the copy.
struct ProviderState {
  // The context cache as last read (DaemonState::sync_stored_contexts), packed: a context is
  // unpacked only when asked for.
  PackedContexts contexts;
  std::optional<plugin::AuthTokens> tokens;
  std::optional<plugin::Context> active_context;
  SessionStatus status = SessionStatus::needs_login();
  // Keyed by context id; entries are replaced, never removed.
  std::map<std::string, CachedCredentials, std::less<>> credential_cache;
  // Terminal id to pinned context.
  std::map<std::string, plugin::Context, std::less<>> pinned_sessions;

  // The element of `contexts` with this id, else the active context when it has this id.
  std::optional<plugin::Context> find_context(std::string_view context_id) const;
  // The cache entry for the context when it expires strictly after `now`, else an empty one.
  // The reference lasts as long as this state.
  const CachedCredentials& fresh_credentials(std::string_view context_id,
                                             plugin::Timestamp now) const;
};

using ProviderStateSnapshot = std::shared_ptr<const ProviderState>;

// Time limits of the daemon's work; tests shorten them.
struct DaemonLimits {
  // One plug-in call (get_credentials, refresh_tokens) made by the endpoint or the refresh loop.
  std::chrono::nanoseconds plugin_call = std::chrono::seconds(15);
  // One connection on the credential endpoint, all its requests included; it ends at a request
  // boundary once past this: a request read later gets the last answer.
  std::chrono::nanoseconds connection = std::chrono::seconds(30);
  // How long past that a request still being read, or an answer its client does not take, may
  // go on before the connection is cut.
  std::chrono::nanoseconds connection_grace = std::chrono::seconds(3);
  // How long past that a connection may wait for its next request before it is closed; long
  // enough for a client that asks every second or so to get its last answer.
  std::chrono::nanoseconds connection_idle = std::chrono::seconds(5);
};

using UtcClock = std::function<plugin::Timestamp()>;

// A plug-in call bounded by a time limit: none when the limit was reached (the call is then
// cancelled, not awaited).
template <class T> using Limited = std::optional<plugin::Result<T>>;

// The outcome of a shared session refresh.
struct RefreshOutcome {
  // None: refresh_tokens took longer than the limit.
  Limited<plugin::AuthTokens> result;
  // Why the new tokens could not be written to the vault; they are held in memory all the same
  // (with a rotating refresh token they are the only usable copy).
  std::optional<std::string> store_error;
  // The tokens had already been replaced by another refresh, or a newer session was stored;
  // nothing was called.
  bool already_refreshed = false;
  // The refresh was refused as expired and the vault holds no newer session: the caller that
  // acts on it ends the session (end_session); nothing is marked yet.
  bool lost = false;
};

struct DaemonStateInit {
  Config config;
  plugin::PluginRegistry registry;
  std::map<std::string, ProviderState> provider_states;
  std::filesystem::path config_dir;
  DaemonLimits limits;
  UtcClock clock; // empty: the system clock
  // The watches of each provider's files, taken before they were read for provider_states; a
  // provider without one gets one that takes the files as they stand now.
  std::map<std::string, std::shared_ptr<StoredContexts>> stored_contexts = {};
};

// The running daemon's shared state, shared by every task through a std::shared_ptr (the state
// handle). The configuration and the registry never change and are read without locking. The
// provider states sit behind one mutex that is held only to copy a snapshot pointer or to
// install a changed copy: never across an await, a plug-in call or a file access.
class DaemonState : public std::enable_shared_from_this<DaemonState> {
public:
  // `executor` runs the shared calls (fetches and refreshes) that outlive their callers.
  // `reauth` holds re-authentication parts to use instead of the real ones (store_tokens,
  // clear_needs_login, notify, tracker); provider_config and install_tokens always come from
  // the state.
  static std::shared_ptr<DaemonState> create(boost::asio::any_io_executor executor,
                                             DaemonStateInit init, ReauthWorld reauth = {});
  ~DaemonState();
  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;

  const Config& config() const { return config_; }
  const plugin::PluginRegistry& registry() const { return registry_; }
  const std::filesystem::path& config_dir() const { return config_dir_; }
  const DaemonLimits& limits() const { return limits_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  plugin::Timestamp now() const;

  // Provider ids that have a state, in ascending order.
  std::vector<std::string> provider_ids() const;
  // The provider's current state; null when the daemon has none for it.
  ProviderStateSnapshot provider_state(std::string_view provider_id) const;
  // Every provider's current state, in ascending id order.
  std::vector<std::pair<std::string, ProviderStateSnapshot>> provider_states() const;

  // Applies `change` to a copy of the provider's live state and installs it, under the lock;
  // `change` must not block. False when the daemon has no state for the provider.
  bool update_provider(std::string_view provider_id,
                       const std::function<void(ProviderState&)>& change);
  // Single-field writers. Credentials are cached under the id of the context they were fetched
  // for.
  bool cache_credentials(std::string_view provider_id, const std::string& context_id,
                         plugin::ContextCredentials credentials);
  bool replace_tokens(std::string_view provider_id, plugin::AuthTokens tokens);
  bool set_status(std::string_view provider_id, SessionStatus status);

  // Brings the provider's contexts and active context in step with its context cache and
  // stored default when either changed on disk since the daemon last read it: the one place
  // where the daemon takes up what commands stored. Two stat calls when nothing changed; true
  // when something was installed.
  bool sync_stored_contexts(std::string_view provider_id);
  // The watch of the provider's files (the endpoint's decision asks it whether the default
  // changed); null for a provider without a state.
  std::shared_ptr<StoredContexts> stored_contexts(std::string_view provider_id) const;

  // get_credentials under the plug-in time limit; a success is put into the credential cache.
  // Concurrent fetches of one context with the same tokens make one plug-in call and all get
  // its result.
  boost::asio::awaitable<Limited<plugin::ContextCredentials>>
  fetch_credentials(plugin::PluginHandle plugin, std::string provider_id, plugin::AuthTokens tokens,
                    plugin::Context context);

  // Renews the provider's session that `stale` held (renew_session: the newest stored session,
  // else refresh_tokens under the time limit, stored) and takes it over in memory; the status
  // is not changed. One refresh per provider at a time: concurrent callers share it, and a
  // caller whose tokens were already replaced gets the live ones without a new call, so a
  // rotating refresh token is never spent twice.
  boost::asio::awaitable<RefreshOutcome>
  refresh_session(plugin::PluginHandle plugin, std::string provider_id, plugin::AuthTokens stale);

  // The provider refused `refused` as expired. Unless the session in memory is another one
  // by now (a re-authentication, a shared refresh), the vault's newer session is taken over, or
  // else the status becomes needs-login and the mark is set. True when the session is lost.
  boost::asio::awaitable<bool> end_session(std::string provider_id, plugin::AuthTokens refused);

  // Stores again each active session held in memory that is newer than the vault's (its store
  // failed: a full or read-only directory), so that a later daemon or command does not go on with
  // the old one, whose refresh token may have been spent (core::store_session_again, which says
  // so while it fails). At each tick of the refresh loop and when the daemon stops.
  boost::asio::awaitable<void> store_held_sessions();

  // What a re-authentication of one of the providers needs from this state: the provider's
  // configuration, the vault and needs-login mark of this configuration directory, and the swap
  // of the new tokens (which also marks the session active). The hooks hold the state handle.
  std::shared_ptr<const ReauthWorld> reauth_hooks();

  // Shared calls running now (tests).
  std::size_t calls_in_flight() const;

  // Grows with every change of a provider state. A reader that keeps a snapshot compares it with
  // the value it saw when it took the snapshot, and so knows without the lock whether the
  // snapshot is still current.
  std::uint64_t revision() const { return revision_.load(std::memory_order_acquire); }

private:
  struct Flights;
  DaemonState(boost::asio::any_io_executor executor, DaemonStateInit init, ReauthWorld reauth);

  boost::asio::any_io_executor executor_;
  const Config config_;
  const plugin::PluginRegistry registry_;
  const std::filesystem::path config_dir_;
  const DaemonLimits limits_;
  const UtcClock clock_;
  const ReauthWorld reauth_overrides_;
  std::unique_ptr<Flights> flights_;

  mutable std::mutex mutex_;
  std::map<std::string, ProviderStateSnapshot, std::less<>> providers_;
  // Set at construction, never changed: read without the lock.
  std::map<std::string, std::shared_ptr<StoredContexts>, std::less<>> stored_;
  std::atomic<std::uint64_t> revision_{0};
};

// The plug-in call, or none when it did not finish within `limit`; the call is then cancelled.
boost::asio::awaitable<Limited<plugin::ContextCredentials>>
with_fetch_timeout(plugin::Async<plugin::ContextCredentials> call, std::chrono::nanoseconds limit);
boost::asio::awaitable<Limited<plugin::AuthTokens>>
with_fetch_timeout(plugin::Async<plugin::AuthTokens> call, std::chrono::nanoseconds limit);

} // namespace vantor::core
