/*
 * Keeps the daemon's per-provider state as immutable snapshots and lets concurrent callers share
 * one plugin call for credentials or for a session refresh. Readers take a shared_ptr to a const
 * ProviderState under mutex_. Writers go through update_provider, which copies the snapshot, edits
 * the copy, swaps it in and bumps revision_, so a snapshot already handed out never changes.
 * Credential fetches are shared per provider, context and token fingerprint, and each is bounded
 * by a timer race. Refreshes are shared per provider and skip the plugin when the live tokens have
 * already moved past the stale ones. Methods that use shared_from_this need the object to come
 * from create.
 */
#include "core/daemon_state.hpp"

#include "core/daemon_control.hpp"
#include "core/session.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "util/blocking.hpp"
#include "util/error_report.hpp"
#include "util/log.hpp"
#include "util/single_flight.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <exception>

namespace vantor::core {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using plugin::AuthTokens;
using plugin::Context;
using plugin::ContextCredentials;
using plugin::PluginHandle;
using plugin::Result;

namespace {

// Races the plugin call against a timer with the awaitable `||` operator, which cancels whichever
// loses. A result comes back only when the call finishes first; an empty Limited means the limit
// ran out.
template <class T>
asio::awaitable<Limited<T>> limit_call(plugin::Async<T> call, std::chrono::nanoseconds limit) {
  // The limit is converted to the timer's own duration type before the timer is armed.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(limit));
  auto race = std::move(call) || timer.async_wait(asio::use_awaitable);
  auto outcome = co_await std::move(race);
  // The race yields a variant whose alternative 0 is the call's result and alternative 1 is the
  // timer's.
  if (outcome.index() == 0) {
    co_return std::move(std::get<0>(outcome));
  }
  co_return std::nullopt;
}

// Tells token generations apart in the keys of shared fetches.
std::size_t fingerprint(const AuthTokens& tokens) {
  // Starts from the provider id, then mixes in every secret name and value in the container's
  // order, followed by both expiry instants. Changing a secret or an expiry therefore usually
  // gives a new key, so callers holding older tokens do not join a fetch made with newer ones.
  std::size_t seed = std::hash<std::string>{}(tokens.provider_id);
  auto mix = [&seed](std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  for (const auto& [name, value] : tokens.secrets) {
    mix(std::hash<std::string>{}(name));
    mix(std::hash<std::string>{}(value));
  }
  mix(std::hash<std::int64_t>{}(tokens.session_expires_at.time_since_epoch().count()));
  mix(std::hash<std::int64_t>{}(tokens.refresh_expires_at.time_since_epoch().count()));
  return seed;
}

// Wraps an outcome that is already known in an awaitable, so refresh_session can answer without
// starting a shared refresh.
asio::awaitable<RefreshOutcome> ready(RefreshOutcome outcome) { co_return outcome; }

} // namespace

// A context in the listed contexts wins; the active context is only a fallback for an id the list
// lacks.
std::optional<Context> ProviderState::find_context(std::string_view context_id) const {
  if (auto listed = contexts.find(context_id)) {
    return listed;
  }
  if (active_context && active_context->id == context_id) {
    return active_context;
  }
  return std::nullopt;
}

// Returns a reference, so the function-local static empty entry stands for "none". An entry that
// expires exactly at `now` already counts as stale. Any other reference points into this
// snapshot's cache and stays valid only while the snapshot is held.
const CachedCredentials& ProviderState::fresh_credentials(std::string_view context_id,
                                                          plugin::Timestamp now) const {
  static const CachedCredentials none;
  auto found = credential_cache.find(context_id);
  if (found == credential_cache.end() || !found->second || found->second->expires_at <= now) {
    return none;
  }
  return found->second;
}

// Non-template entry points for the two result types, both forwarding to limit_call.
asio::awaitable<Limited<ContextCredentials>>
with_fetch_timeout(plugin::Async<ContextCredentials> call, std::chrono::nanoseconds limit) {
  return limit_call(std::move(call), limit);
}

asio::awaitable<Limited<AuthTokens>> with_fetch_timeout(plugin::Async<AuthTokens> call,
                                                        std::chrono::nanoseconds limit) {
  return limit_call(std::move(call), limit);
}

// ---------------------------------------------------------------------------------------------
// DaemonState

struct DaemonState::Flights {
  // The shared value is the Limited result, so every waiter sees the same timeout as well as the
  // same answer.
  util::SingleFlight<Limited<ContextCredentials>> credentials;
  util::SingleFlight<RefreshOutcome> sessions;
};

// Always yields a shared_ptr, which shared_from_this in reauth_hooks, fetch_credentials and
// refresh_session requires.
std::shared_ptr<DaemonState> DaemonState::create(asio::any_io_executor executor,
                                                 DaemonStateInit init, ReauthWorld reauth) {
  return std::shared_ptr<DaemonState>(
      new DaemonState(std::move(executor), std::move(init), std::move(reauth)));
}

DaemonState::DaemonState(asio::any_io_executor executor, DaemonStateInit init, ReauthWorld reauth)
    : executor_(std::move(executor)), config_(std::move(init.config)),
      registry_(std::move(init.registry)), config_dir_(std::move(init.config_dir)),
      limits_(init.limits), clock_(std::move(init.clock)), reauth_overrides_(std::move(reauth)),
      flights_(std::make_unique<Flights>()) {
  // Gives every provider both a snapshot and a StoredContexts watcher. The watcher comes from init
  // when it is present and non-null, and is created on config_dir_ otherwise. stored_ is filled
  // only here, which is why stored_contexts reads it without the lock.
  for (auto& [id, provider] : init.provider_states) {
    providers_.emplace(id, std::make_shared<const ProviderState>(std::move(provider)));
    auto watch = init.stored_contexts.find(id);
    stored_.emplace(id, watch != init.stored_contexts.end() && watch->second
                            ? watch->second
                            : std::make_shared<StoredContexts>(config_dir_, id));
  }
}

DaemonState::~DaemonState() = default;

// Uses the injected clock when one was given and real UTC time otherwise.
plugin::Timestamp DaemonState::now() const { return clock_ ? clock_() : plugin::now_utc(); }

std::vector<std::string> DaemonState::provider_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(providers_.size());
  for (const auto& [id, provider] : providers_) {
    ids.push_back(id);
  }
  return ids;
}

// Returns null for an unknown provider. The returned snapshot stays usable after later updates
// replace it in the map.
ProviderStateSnapshot DaemonState::provider_state(std::string_view provider_id) const {
  std::lock_guard lock(mutex_);
  auto found = providers_.find(provider_id);
  return found == providers_.end() ? nullptr : found->second;
}

std::vector<std::pair<std::string, ProviderStateSnapshot>> DaemonState::provider_states() const {
  std::lock_guard lock(mutex_);
  // Copies the id and snapshot pairs under the lock; the snapshots themselves are shared, not
  // copied.
  return {providers_.begin(), providers_.end()};
}

bool DaemonState::update_provider(std::string_view provider_id,
                                  const std::function<void(ProviderState&)>& change) {
  std::lock_guard lock(mutex_);
  auto found = providers_.find(provider_id);
  if (found == providers_.end()) {
    return false;
  }
  // Copy-on-write: `change` runs on a private copy while mutex_ is held, and only then replaces
  // the entry. Holders of the old snapshot keep seeing the old values, and an unknown provider
  // returns false without calling `change`.
  auto copy = std::make_shared<ProviderState>(*found->second);
  change(*copy);
  found->second = std::move(copy);
  revision_.fetch_add(1, std::memory_order_release);
  return true;
}

bool DaemonState::cache_credentials(std::string_view provider_id, const std::string& context_id,
                                    ContextCredentials credentials) {
  // The shared entry is built before the lock is taken. The lambda may capture by reference
  // because update_provider runs it before returning.
  auto entry = std::make_shared<const ContextCredentials>(std::move(credentials));
  return update_provider(provider_id, [&](ProviderState& provider) {
    provider.credential_cache.insert_or_assign(context_id, entry);
  });
}

bool DaemonState::replace_tokens(std::string_view provider_id, AuthTokens tokens) {
  return update_provider(provider_id,
                         [&](ProviderState& provider) { provider.tokens = std::move(tokens); });
}

bool DaemonState::sync_stored_contexts(std::string_view provider_id) {
  const std::shared_ptr<StoredContexts> watch = stored_contexts(provider_id);
  if (!watch) {
    return false;
  }
  // An unknown provider and a reread that finds no change both return false without touching the
  // state.
  StoredContexts::Changes changes = watch->reread();
  if (changes.empty()) {
    return false;
  }
  // Packed before the lock is taken; the parsed list goes with this scope.
  std::optional<PackedContexts> contexts;
  if (changes.contexts) {
    contexts.emplace(*changes.contexts);
    changes.contexts.reset();
  }
  // Only what the reread reports as changed is replaced; a new default context becomes the active
  // context.
  return update_provider(provider_id, [&](ProviderState& provider) {
    if (contexts) {
      provider.contexts = *contexts;
    }
    if (changes.default_context) {
      provider.active_context = *changes.default_context;
    }
  });
}

std::shared_ptr<StoredContexts> DaemonState::stored_contexts(std::string_view provider_id) const {
  const auto found = stored_.find(provider_id);
  return found == stored_.end() ? nullptr : found->second;
}

bool DaemonState::set_status(std::string_view provider_id, SessionStatus status) {
  return update_provider(provider_id,
                         [&](ProviderState& provider) { provider.status = std::move(status); });
}

// Starts from the overrides. provider_config and install_tokens are always replaced, while
// store_tokens, clear_needs_login and has_session are filled in only when no override was given.
// Each lambda that captures shared_from_this keeps this object alive for as long as the hooks
// live.
std::shared_ptr<const ReauthWorld> DaemonState::reauth_hooks() {
  ReauthWorld hooks = reauth_overrides_;
  // Only the configuration is read here; it never changes, so no lock is needed.
  hooks.provider_config = [self = shared_from_this()](const std::string& provider_id) {
    return self->config().provider(provider_id);
  };
  hooks.install_tokens = [self = shared_from_this()](const std::string& provider_id,
                                                     AuthTokens tokens) {
    // Installing tokens also marks the session active in the same snapshot swap.
    self->update_provider(provider_id, [&](ProviderState& provider) {
      provider.tokens = std::move(tokens);
      provider.status = SessionStatus::active();
    });
  };
  if (!hooks.store_tokens) {
    hooks.store_tokens = [dir = config_dir_](const std::string& provider_id,
                                             const AuthTokens& tokens) {
      Vault(dir).store_tokens(provider_id, tokens);
    };
  }
  if (!hooks.clear_needs_login) {
    hooks.clear_needs_login = [dir = config_dir_](const std::string& provider_id) {
      core::clear_needs_login(dir, provider_id);
    };
  }
  if (!hooks.has_session) {
    // Tokens in memory (also refused ones), in the vault (also lapsed ones), or the mark a
    // refused refresh leaves: the user signed in once. A provider registered by default and
    // never set up has none of these.
    hooks.has_session = [self = shared_from_this()](const std::string& provider_id) {
      const auto provider = self->provider_state(provider_id);
      if (provider && provider->tokens) {
        return true;
      }
      // The error_code overloads make an unreadable path count as absent instead of throwing.
      std::error_code ec;
      return fs::exists(Vault(self->config_dir()).token_file_path(provider_id), ec) ||
             fs::exists(needs_login_marker_path(self->config_dir(), provider_id), ec);
    };
  }
  return with_defaults(std::move(hooks));
}

std::size_t DaemonState::calls_in_flight() const {
  // The number of shared fetches and refreshes now running, added together.
  return flights_->credentials.in_flight() + flights_->sessions.in_flight();
}

namespace {

// The shared fetch: owns its arguments, outlives the callers that wait for it.
asio::awaitable<Limited<ContextCredentials>> fetch_work(std::shared_ptr<DaemonState> state,
                                                        PluginHandle plugin,
                                                        std::string provider_id, AuthTokens tokens,
                                                        Context context) {
  auto call = plugin->get_credentials(tokens, context);
  auto limited = with_fetch_timeout(std::move(call), state->limits().plugin_call);
  auto outcome = co_await std::move(limited);
  // Only an answer that came in time and succeeded is cached. A timeout or an error reaches every
  // waiter but leaves the cache as it was.
  if (outcome && outcome->ok()) {
    state->cache_credentials(provider_id, context.id, outcome->value());
  }
  co_return outcome;
}

// The live tokens when they are no longer `stale`.
std::optional<AuthTokens> replaced_tokens(const DaemonState& state, std::string_view provider_id,
                                          const AuthTokens& stale) {
  auto provider = state.provider_state(provider_id);
  // Empty when the provider is unknown, holds no tokens, or still holds exactly `stale`.
  if (provider && provider->tokens && *provider->tokens != stale) {
    return provider->tokens;
  }
  return std::nullopt;
}

asio::awaitable<RefreshOutcome> refresh_work(std::shared_ptr<DaemonState> state,
                                             PluginHandle plugin, std::string provider_id,
                                             AuthTokens stale) {
  // Another refresh may have finished between the caller's look and the start of this one.
  if (auto live = replaced_tokens(*state, provider_id, stale)) {
    co_return RefreshOutcome{Result<AuthTokens>(std::move(*live)), std::nullopt, true};
  }
  // A command, or a sign-in, may have stored a newer session since it was loaded: that one is
  // taken, and nothing is sent.
  auto renewing = renew_session(state->config_dir(), plugin, stale,
                                RenewOptions{state->limits().plugin_call, false});
  Renewal renewal = co_await std::move(renewing);
  RefreshOutcome result{std::move(renewal.result), std::move(renewal.store_error),
                        renewal.taken_from_vault, renewal.lost};
  // A failed renewal leaves the stale tokens in memory; only a successful one replaces them.
  if (result.result && result.result->ok()) {
    state->replace_tokens(provider_id, result.result->value());
  }
  co_return result;
}

} // namespace

// Checks the live tokens both before and after the blocking core::end_session, since a refresh may
// land while it runs. Only tokens that are still the refused ones get replaced by the newer
// session it found, or else marked as needing a login. Returns true only in that last case.
asio::awaitable<bool> DaemonState::end_session(std::string provider_id, AuthTokens refused) {
  const auto still_refused = [&] {
    const auto live = provider_state(provider_id);
    return live && live->tokens == refused;
  };
  if (!still_refused()) {
    util::log::debug(kDaemonLogTarget,
                     "Session of {} was renewed while its refresh was refused; keeping it",
                     provider_id);
    co_return false;
  }
  // Captures copies, because the work runs on a blocking thread outside this coroutine frame.
  auto end = [dir = config_dir_, id = provider_id, refused] {
    return core::end_session(dir, id, refused);
  };
  auto ending = util::run_blocking(std::move(end));
  std::optional<AuthTokens> newer = co_await std::move(ending);
  bool lost = false;
  update_provider(provider_id, [&](ProviderState& provider) {
    if (provider.tokens != refused) {
      return;
    }
    if (newer) {
      provider.tokens = std::move(*newer);
    } else {
      provider.status = SessionStatus::needs_login();
      lost = true;
    }
  });
  co_return lost;
}

asio::awaitable<void> DaemonState::store_held_sessions() {
  // Iterates a copied list of snapshots, so updates made during the awaits do not disturb the
  // loop. Sessions are stored one after another, and only for providers with tokens whose status
  // is Active.
  for (const auto& [id, provider] : provider_states()) {
    if (!provider->tokens || provider->status.kind() != SessionStatus::Kind::Active) {
      continue;
    }
    auto store = [dir = config_dir_, held = *provider->tokens] { store_session_again(dir, held); };
    auto storing = util::run_blocking(std::move(store));
    co_await std::move(storing);
  }
}

asio::awaitable<Limited<ContextCredentials>> DaemonState::fetch_credentials(PluginHandle plugin,
                                                                            std::string provider_id,
                                                                            AuthTokens tokens,
                                                                            Context context) {
  // The key is "provider\ncontext\nfingerprint in hex", for example "p\nc\n1a2b". Callers with the
  // same provider, context and tokens join one fetch.
  const std::string key = fmt::format("{}\n{}\n{:x}", provider_id, context.id, fingerprint(tokens));
  auto self = shared_from_this();
  return flights_->credentials.run(
      executor_, key, [&] { return fetch_work(self, plugin, provider_id, tokens, context); });
}

asio::awaitable<RefreshOutcome>
DaemonState::refresh_session(PluginHandle plugin, std::string provider_id, AuthTokens stale) {
  // A quick check before joining a shared refresh; refresh_work repeats it because a refresh may
  // finish in between.
  if (auto live = replaced_tokens(*this, provider_id, stale)) {
    return ready(RefreshOutcome{Result<AuthTokens>(std::move(*live)), std::nullopt, true});
  }
  auto self = shared_from_this();
  // Keyed by provider only, so a caller holding different stale tokens still joins a refresh
  // already running for that provider and gets that refresh's outcome.
  return flights_->sessions.run(executor_, provider_id,
                                [&] { return refresh_work(self, plugin, provider_id, stale); });
}

} // namespace vantor::core
