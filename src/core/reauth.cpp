/*
 * Rate-limits and runs out-of-band re-authentication per provider. ReauthTracker keeps one
 * ReauthStatus per provider under a mutex; try_begin hands out a move-only ReauthAttempt whose
 * destruction calls finish, stamping the end time and clearing in_progress. start_auto_reauth
 * checks the plug-in, configuration and session, obtains an attempt and spawns
 * run_out_of_band_reauth with it, which notifies, calls the plug-in, stores, clears the
 * needs-login mark and installs tokens through the ReauthWorld hooks.
 */
#include "core/reauth.hpp"

#include "core/config.hpp"
#include "core/notify.hpp"
#include "util/error_report.hpp"
#include "util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <exception>
#include <utility>

namespace vantor::core {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "vantor::core::daemon";

} // namespace

// The source's tracker is nulled so only the new owner reports the end.
ReauthAttempt::ReauthAttempt(ReauthAttempt&& other) noexcept
    : tracker_(std::exchange(other.tracker_, nullptr)),
      provider_id_(std::move(other.provider_id_)) {}

ReauthAttempt& ReauthAttempt::operator=(ReauthAttempt&& other) noexcept {
  if (this != &other) {
    // The attempt this object already held is ended before it takes over the other one.
    finish();
    tracker_ = std::exchange(other.tracker_, nullptr);
    provider_id_ = std::move(other.provider_id_);
  }
  return *this;
}

ReauthAttempt::~ReauthAttempt() { finish(); }

void ReauthAttempt::finish() {
  // Exchanging to null makes finish run at most once per attempt, whether from the destructor or a
  // move assignment.
  if (auto* tracker = std::exchange(tracker_, nullptr)) {
    tracker->finish(provider_id_);
  }
}

ReauthTracker::ReauthTracker(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] { return std::chrono::steady_clock::now(); };
  }
}

std::optional<ReauthAttempt> ReauthTracker::try_begin(std::string_view provider_id) {
  // The clock is read before the lock so a slow injected clock does not hold the mutex.
  MonotonicTime now = clock_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(provider_id);
  if (it == entries_.end()) {
    it = entries_.emplace(std::string(provider_id), ReauthStatus{}).first;
  }
  ReauthStatus& entry = it->second;
  if (entry.in_progress) {
    return std::nullopt;
  }
  // duration_cast to seconds truncates: 299.9 s since the last stamp counts as 299 and is refused,
  // while 300.0 s is allowed. Since finish overwrites last_attempt, the gap is measured from the
  // end of the previous attempt.
  if (entry.last_attempt && std::chrono::duration_cast<std::chrono::seconds>(
                                now - *entry.last_attempt) < kReauthSpacing) {
    return std::nullopt;
  }
  entry.in_progress = true;
  entry.last_attempt = now;
  // The attempt copies the map key as its provider id, so finish can find the entry again.
  return ReauthAttempt(this, it->first);
}

std::optional<ReauthStatus> ReauthTracker::status(std::string_view provider_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(provider_id);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  // Returned by value, so the caller sees a snapshot taken under the lock.
  return it->second;
}

bool ReauthTracker::in_progress(std::string_view provider_id) const {
  auto entry = status(provider_id);
  return entry && entry->in_progress;
}

void ReauthTracker::finish(const std::string& provider_id) {
  MonotonicTime now = clock_();
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(provider_id); it != entries_.end()) {
    it->second.in_progress = false;
    it->second.last_attempt = now;
  }
}

ReauthTracker& reauth_tracker() {
  // Function-local static: initialised once, thread-safely, on first call.
  static ReauthTracker tracker;
  return tracker;
}

std::shared_ptr<const ReauthWorld> with_defaults(ReauthWorld hooks) {
  if (!hooks.notify) {
    hooks.notify = [](std::string summary, std::string body) {
      spawn_notification(std::move(summary), std::move(body));
    };
  }
  if (!hooks.has_session) {
    hooks.has_session = [](const std::string&) { return true; };
  }
  if (hooks.tracker == nullptr) {
    hooks.tracker = &reauth_tracker();
  }
  return std::make_shared<const ReauthWorld>(std::move(hooks));
}

std::string reauth_started_body(std::string_view display_name) {
  return fmt::format("{} session lapsed — opening a browser to re-authenticate.", display_name);
}

std::string reauth_failed_body(std::string_view display_name, std::string_view provider_id) {
  return fmt::format("{} re-auth failed. Run `tvk login {}`.", display_name, provider_id);
}

std::string reauth_restored_body(std::string_view display_name) {
  return fmt::format("{} re-authenticated. Resuming.", display_name);
}

asio::awaitable<void> start_auto_reauth(std::shared_ptr<const ReauthWorld> hooks,
                                        std::string provider_id, plugin::PluginHandle plugin) {
  if (!plugin->supports_out_of_band_reauth()) {
    co_return;
  }
  // Held by shared pointer so the spawned task owns its own copy after this coroutine returns.
  auto config = std::make_shared<const ProviderConfig>(hooks->provider_config(provider_id));
  if (!config->auto_reauth() || !hooks->has_session(provider_id)) {
    co_return;
  }
  std::optional<ReauthAttempt> attempt = hooks->tracker->try_begin(provider_id);
  if (!attempt) {
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  // A copy for the completion handler, because provider_id itself is moved into the task.
  std::string id = provider_id;
  // The attempt is moved into the task's frame, so in_progress stays set until that task ends, not
  // until this coroutine returns.
  asio::co_spawn(executor,
                 run_out_of_band_reauth(std::move(hooks), std::move(plugin), std::move(provider_id),
                                        std::move(config), std::move(*attempt)),
                 [id = std::move(id)](std::exception_ptr error) {
                   // Only an exception escaping the task is logged here; a failed
                   // re-authentication is reported inside the task.
                   if (error) {
                     util::log::warn(kTarget,
                                     "Out-of-band reauth task for {} ended with an error: {}", id,
                                     util::outer_message(error));
                   }
                 });
}

asio::awaitable<void> run_out_of_band_reauth(std::shared_ptr<const ReauthWorld> hooks,
                                             plugin::PluginHandle plugin, std::string provider_id,
                                             std::shared_ptr<const ProviderConfig> config,
                                             [[maybe_unused]] ReauthAttempt attempt) {
  // `attempt` lives in this frame: the tracker learns of the end however the task stops.
  std::string display_name(plugin->display_name());
  hooks->notify(kSummaryReauthenticating, reauth_started_body(display_name));

  // Stays empty when the plug-in throws, which the check below treats like an error result.
  std::optional<plugin::Result<plugin::AuthTokens>> outcome;
  std::string failure;
  try {
    outcome.emplace(co_await plugin->out_of_band_reauth(*config));
    if (!outcome->ok()) {
      failure = outcome->error().display();
    }
  } catch (const std::exception& e) {
    // A plug-in that throws is a failed attempt, not a dead daemon.
    failure = e.what();
  }
  if (!outcome || !outcome->ok()) {
    util::log::warn(kTarget, "Out-of-band reauth failed for {}: {}", provider_id, failure);
    hooks->notify(kSummaryReauthFailed, reauth_failed_body(display_name, provider_id));
    co_return;
  }

  // Storing happens before installing because install_tokens takes the tokens by value and they
  // are moved into it last.
  plugin::AuthTokens tokens = std::move(*outcome).value();
  try {
    hooks->store_tokens(provider_id, tokens);
  } catch (const std::exception& e) {
    // The daemon goes on with the new session in memory, and stores it again at its next pass
    // or when it stops (DaemonState::store_held_sessions).
    util::log::warn(kTarget, "Failed to store tokens after reauth for {}: {}", provider_id,
                    e.what());
  }
  try {
    // A failure here only leaves the mark set; the new tokens are still installed.
    hooks->clear_needs_login(provider_id);
  } catch (const std::exception& e) {
    util::log::debug(kTarget, "Failed to clear the needs-login mark of {}: {}", provider_id,
                     e.what());
  }
  hooks->install_tokens(provider_id, std::move(tokens));
  util::log::info(kTarget, "Out-of-band reauth succeeded for {}", provider_id);
  hooks->notify(kSummarySessionRestored, reauth_restored_body(display_name));
}

} // namespace vantor::core
