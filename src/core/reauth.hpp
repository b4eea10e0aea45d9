// Out-of-band re-authentication: the daemon signs a lapsed provider in again by itself, at most
// one attempt per provider at a time and none within 300 s of the previous one.
#pragma once

#include "plugin/mod.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::core {

using MonotonicTime = std::chrono::steady_clock::time_point;

// Least time between the end of one attempt and the start of the next, in whole seconds.
inline constexpr std::chrono::seconds kReauthSpacing{300};

struct ReauthStatus {
  bool in_progress = false;
  // When the last attempt started; overwritten when it ends.
  std::optional<MonotonicTime> last_attempt;
  bool operator==(const ReauthStatus&) const = default;
};

class ReauthTracker;

// One running attempt. Its end is recorded when it is destroyed, so "in progress" is cleared on
// every way out of the task: success, failure, exception, cancellation or an abandoned frame.
class ReauthAttempt {
public:
  ReauthAttempt(ReauthAttempt&& other) noexcept;
  ReauthAttempt& operator=(ReauthAttempt&& other) noexcept;
  ReauthAttempt(const ReauthAttempt&) = delete;
  ReauthAttempt& operator=(const ReauthAttempt&) = delete;
  ~ReauthAttempt();

  const std::string& provider_id() const { return provider_id_; }

private:
  friend class ReauthTracker;
  ReauthAttempt(ReauthTracker* tracker, std::string provider_id)
      : tracker_(tracker), provider_id_(std::move(provider_id)) {}
  void finish();

  ReauthTracker* tracker_;
  std::string provider_id_;
};

// Provider id to ReauthStatus behind one mutex, held only for one look-up or update. Entries are
// never removed.
class ReauthTracker {
public:
  using Clock = std::function<MonotonicTime()>;

  // Without a clock: std::chrono::steady_clock.
  explicit ReauthTracker(Clock clock = {});
  ReauthTracker(const ReauthTracker&) = delete;
  ReauthTracker& operator=(const ReauthTracker&) = delete;

  // Starts an attempt unless one is running or the previous one ended less than 300 whole
  // seconds ago; the entry is created on first consideration.
  std::optional<ReauthAttempt> try_begin(std::string_view provider_id);
  // Nothing when the provider was never considered.
  std::optional<ReauthStatus> status(std::string_view provider_id) const;
  bool in_progress(std::string_view provider_id) const;

private:
  friend class ReauthAttempt;
  void finish(const std::string& provider_id);

  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, ReauthStatus, std::less<>> entries_;
};

// The process-wide tracker, created empty on first use.
ReauthTracker& reauth_tracker();

// What a re-authentication needs from the running daemon, so that it does not depend on the
// daemon's state type. The daemon fills it with functions that capture its shared state handle;
// the task keeps the hooks alive while it runs.
struct ReauthWorld {
  // The provider's configuration (an all-default one when the file has no table for it), copied
  // under the state's lock. Must not block.
  std::function<plugin::ProviderConfig(const std::string& provider_id)> provider_config;
  // Replaces the provider's tokens and marks its session active, under the state's lock; does
  // nothing when the daemon has no state for the provider. Must not block.
  std::function<void(const std::string& provider_id, plugin::AuthTokens tokens)> install_tokens;
  // Writes the tokens to the vault; throws on failure.
  std::function<void(const std::string& provider_id, const plugin::AuthTokens& tokens)>
      store_tokens;
  // Clears the provider's needs-login mark.
  std::function<void(const std::string& provider_id)> clear_needs_login;
  // Sends a notification without waiting. Default: spawn_notification.
  std::function<void(std::string summary, std::string body)> notify;
  // Default: reauth_tracker().
  ReauthTracker* tracker = nullptr;
  // Whether the user has a session with the provider to renew (also a lapsed one). A provider
  // never signed in to stays quietly signed out. Must not block. Default: always.
  std::function<bool(const std::string& provider_id)> has_session;
};

// Fills the unset defaulted hooks.
std::shared_ptr<const ReauthWorld> with_defaults(ReauthWorld hooks);

// Decides whether to re-authenticate the provider and, when so, spawns the attempt on the
// current executor without waiting for it. Starts nothing when the plug-in does not support it,
// the provider's `auto_reauth` is the boolean false, there is no session to renew, an attempt is
// running, or the previous one ended less than 300 s ago.
boost::asio::awaitable<void> start_auto_reauth(std::shared_ptr<const ReauthWorld> hooks,
                                               std::string provider_id,
                                               plugin::PluginHandle plugin);

// One attempt: notify, run the plug-in's re-authentication, store and install the new tokens,
// notify the outcome. The attempt ends when this returns or its frame is destroyed.
boost::asio::awaitable<void>
run_out_of_band_reauth(std::shared_ptr<const ReauthWorld> hooks, plugin::PluginHandle plugin,
                       std::string provider_id,
                       std::shared_ptr<const plugin::ProviderConfig> config, ReauthAttempt attempt);

// The notification bodies.
std::string reauth_started_body(std::string_view display_name);
std::string reauth_failed_body(std::string_view display_name, std::string_view provider_id);
std::string reauth_restored_body(std::string_view display_name);

} // namespace vantor::core
