#include "core/daemon.hpp"

#include "core/audit.hpp"
#include "core/credential_listeners.hpp"
#include "core/credential_server.hpp"
#include "core/daemon_control.hpp"
#include "core/endpoint_threads.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "util/blocking.hpp"
#include "util/descriptors.hpp"
#include "util/error_report.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/single_flight.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <thread>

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

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class T>
asio::awaitable<Limited<T>> limit_call(plugin::Async<T> call, std::chrono::nanoseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(limit));
  auto race = std::move(call) || timer.async_wait(asio::use_awaitable);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) {
    co_return std::move(std::get<0>(outcome));
  }
  co_return std::nullopt;
}

// Tells token generations apart in the keys of shared fetches.
std::size_t fingerprint(const AuthTokens& tokens) {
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

asio::awaitable<RefreshOutcome> ready(RefreshOutcome outcome) { co_return outcome; }

} // namespace

std::optional<Context> ProviderState::find_context(std::string_view context_id) const {
  for (const auto& context : *contexts) {
    if (context.id == context_id) {
      return context;
    }
  }
  if (active_context && active_context->id == context_id) {
    return active_context;
  }
  return std::nullopt;
}

const CachedCredentials& ProviderState::fresh_credentials(std::string_view context_id,
                                                          plugin::Timestamp now) const {
  static const CachedCredentials none;
  auto found = credential_cache.find(context_id);
  if (found == credential_cache.end() || !found->second || found->second->expires_at <= now) {
    return none;
  }
  return found->second;
}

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
  util::SingleFlight<Limited<ContextCredentials>> credentials;
  util::SingleFlight<RefreshOutcome> sessions;
};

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
  for (auto& [id, provider] : init.provider_states) {
    providers_.emplace(id, std::make_shared<const ProviderState>(std::move(provider)));
  }
}

DaemonState::~DaemonState() = default;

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

ProviderStateSnapshot DaemonState::provider_state(std::string_view provider_id) const {
  std::lock_guard lock(mutex_);
  auto found = providers_.find(provider_id);
  return found == providers_.end() ? nullptr : found->second;
}

std::vector<std::pair<std::string, ProviderStateSnapshot>> DaemonState::provider_states() const {
  std::lock_guard lock(mutex_);
  return {providers_.begin(), providers_.end()};
}

bool DaemonState::update_provider(std::string_view provider_id,
                                  const std::function<void(ProviderState&)>& change) {
  std::lock_guard lock(mutex_);
  auto found = providers_.find(provider_id);
  if (found == providers_.end()) {
    return false;
  }
  auto copy = std::make_shared<ProviderState>(*found->second);
  change(*copy);
  found->second = std::move(copy);
  revision_.fetch_add(1, std::memory_order_release);
  return true;
}

bool DaemonState::cache_credentials(std::string_view provider_id, const std::string& context_id,
                                    ContextCredentials credentials) {
  auto entry = std::make_shared<const ContextCredentials>(std::move(credentials));
  return update_provider(provider_id, [&](ProviderState& provider) {
    provider.credential_cache.insert_or_assign(context_id, entry);
  });
}

bool DaemonState::replace_tokens(std::string_view provider_id, AuthTokens tokens) {
  return update_provider(provider_id,
                         [&](ProviderState& provider) { provider.tokens = std::move(tokens); });
}

bool DaemonState::set_status(std::string_view provider_id, SessionStatus status) {
  return update_provider(provider_id,
                         [&](ProviderState& provider) { provider.status = std::move(status); });
}

std::shared_ptr<const ReauthWorld> DaemonState::reauth_hooks() {
  ReauthWorld hooks = reauth_overrides_;
  // Only the configuration is read here; it never changes, so no lock is needed.
  hooks.provider_config = [self = shared_from_this()](const std::string& provider_id) {
    return self->config().provider(provider_id);
  };
  hooks.install_tokens = [self = shared_from_this()](const std::string& provider_id,
                                                     AuthTokens tokens) {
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
      std::error_code ec;
      return fs::exists(Vault(self->config_dir()).token_file_path(provider_id), ec) ||
             fs::exists(needs_login_marker_path(self->config_dir(), provider_id), ec);
    };
  }
  return with_defaults(std::move(hooks));
}

std::size_t DaemonState::calls_in_flight() const {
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
  if (outcome && outcome->ok()) {
    state->cache_credentials(provider_id, context.id, outcome->value());
  }
  co_return outcome;
}

// The live tokens when they are no longer `stale`.
std::optional<AuthTokens> replaced_tokens(const DaemonState& state, std::string_view provider_id,
                                          const AuthTokens& stale) {
  auto provider = state.provider_state(provider_id);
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
  auto call = plugin->refresh_tokens(stale);
  auto limited = with_fetch_timeout(std::move(call), state->limits().plugin_call);
  auto outcome = co_await std::move(limited);
  RefreshOutcome result{std::move(outcome), std::nullopt, false};
  if (!result.result || !result.result->ok()) {
    co_return result;
  }
  const AuthTokens& fresh = result.result->value();
  auto store = [dir = state->config_dir(), id = provider_id,
                tokens = fresh]() -> std::optional<std::string> {
    try {
      Vault(dir).store_tokens(id, tokens);
      return std::nullopt;
    } catch (...) {
      return util::error_text(std::current_exception());
    }
  };
  auto storing = util::run_blocking(std::move(store));
  result.store_error = co_await std::move(storing);
  state->replace_tokens(provider_id, fresh);
  co_return result;
}

} // namespace

asio::awaitable<Limited<ContextCredentials>> DaemonState::fetch_credentials(PluginHandle plugin,
                                                                            std::string provider_id,
                                                                            AuthTokens tokens,
                                                                            Context context) {
  const std::string key = fmt::format("{}\n{}\n{:x}", provider_id, context.id, fingerprint(tokens));
  auto self = shared_from_this();
  return flights_->credentials.run(
      executor_, key, [&] { return fetch_work(self, plugin, provider_id, tokens, context); });
}

asio::awaitable<RefreshOutcome>
DaemonState::refresh_session(PluginHandle plugin, std::string provider_id, AuthTokens stale) {
  if (auto live = replaced_tokens(*this, provider_id, stale)) {
    return ready(RefreshOutcome{Result<AuthTokens>(std::move(*live)), std::nullopt, true});
  }
  auto self = shared_from_this();
  return flights_->sessions.run(executor_, provider_id,
                                [&] { return refresh_work(self, plugin, provider_id, stale); });
}

// ---------------------------------------------------------------------------------------------
// Start

std::map<std::string, ProviderState> load_provider_states(const fs::path& config_dir,
                                                          const std::vector<std::string>& ids,
                                                          plugin::Timestamp now) {
  std::map<std::string, ProviderState> states;
  const Vault vault(config_dir);
  for (const auto& id : ids) {
    ProviderState provider;
    try {
      if (auto tokens = vault.load_tokens(id)) {
        if (tokens->refresh_expires_at > now) {
          provider.tokens = std::move(*tokens);
          provider.status = SessionStatus::active();
        } else {
          util::log::info(kDaemonLogTarget, "Refresh token expired for {}, needs re-login", id);
        }
      }
    } catch (...) {
      util::log::warn(kDaemonLogTarget, "Failed to load tokens for {}: {}", id,
                      util::error_text(std::current_exception()));
    }
    if (auto contexts = read_context_cache(config_dir, id)) {
      util::log::info(kDaemonLogTarget, "Loaded {} cached contexts for {}", contexts->size(), id);
      provider.contexts = std::make_shared<const std::vector<Context>>(std::move(*contexts));
    }
    provider.active_context = load_default_context(config_dir, id);
    states.emplace(id, std::move(provider));
  }
  return states;
}

namespace {

// The long-lived tasks, each on its own strand with its own cancellation signal, so that the stop
// can end them (the signal is emitted on the task's strand).
class LongLivedTasks {
public:
  explicit LongLivedTasks(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void start(std::string name, asio::awaitable<void> task) {
    Slot slot{asio::make_strand(executor_), std::make_shared<asio::cancellation_signal>()};
    asio::co_spawn(slot.strand, std::move(task),
                   asio::bind_cancellation_slot(
                       // The handler holds the signal, so the slot it is bound to outlives the
                       // task even when the daemon's coroutine has already returned.
                       slot.signal->slot(),
                       [name = std::move(name), keep = slot.signal](std::exception_ptr failure) {
                         (void)keep;
                         if (failure) {
                           util::log::debug(kDaemonLogTarget, "{} ended: {}", name,
                                            util::error_text(failure));
                         }
                       }));
    slots_.push_back(std::move(slot));
  }

  void cancel_all() {
    for (auto& slot : slots_) {
      asio::dispatch(slot.strand,
                     [signal = slot.signal] { signal->emit(asio::cancellation_type::terminal); });
    }
  }

private:
  struct Slot {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  asio::any_io_executor executor_;
  std::vector<Slot> slots_;
};

struct DaemonInputs {
  Config config;
  plugin::PluginRegistry registry;
  DaemonOptions options;
};

void audit(const fs::path& dir, AuditEvent event, std::string_view detail) {
  append_audit(dir, event, "daemon", detail);
}

// A writer killed between writing a file and renaming it into place (a vault write under
// `kill -9`) leaves its temporary file behind; nothing else would ever remove it.
void remove_stale_temporaries_in(const fs::path& dir) {
  std::vector<fs::path> dirs{dir};
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      dirs.push_back(it->path());
    }
  }
  for (const fs::path& each : dirs) {
    for (const fs::path& removed : util::remove_stale_temporaries(each)) {
      util::log::debug(kDaemonLogTarget, "Removed stale temporary file {}", removed.string());
    }
  }
}

asio::awaitable<void> run_daemon_task(std::shared_ptr<DaemonInputs> inputs) {
  const DaemonOptions& options = inputs->options;
  std::ostream& err = options.err != nullptr ? *options.err : std::cerr;
  const fs::path dir = options.config_dir;

  ensure_config_dir(dir);
  err << "Starting vorn-vantor daemon...\n" << std::flush;
  const auto budget = std::make_shared<ConnectionBudget>(
      ConnectionBudget::for_descriptor_limit(util::raise_descriptor_limit()));
  const std::size_t endpoint_threads = options.endpoint_threads != 0
                                           ? options.endpoint_threads
                                           : std::max(1U, std::thread::hardware_concurrency());

  const plugin::Timestamp start = options.clock ? options.clock() : plugin::now_utc();
  auto provider_states = load_provider_states(dir, inputs->registry.sorted_provider_ids(), start);

  auto executor = co_await asio::this_coro::executor;
  auto state = DaemonState::create(
      executor,
      DaemonStateInit{std::move(inputs->config), std::move(inputs->registry),
                      std::move(provider_states), dir, options.limits, options.clock},
      options.reauth);

  struct Bound {
    CredentialListeners listeners;
    std::shared_ptr<const CredentialEndpoint> endpoint;
  };
  std::vector<Bound> bound;
  for (const auto& [id, plugin] : state->registry().sorted_providers()) {
    if (!plugin->has_credential_endpoint()) {
      continue;
    }
    const plugin::EndpointSpec spec = plugin->endpoint_spec();
    std::optional<CredentialListeners> listeners;
    try {
      listeners.emplace(bind_credential_listeners(spec.port, endpoint_threads));
    } catch (const boost::system::system_error& e) {
      bound.clear();
      if (e.code() == asio::error::address_in_use) {
        util::log::warn(kDaemonLogTarget,
                        "Credential port {} for {} already in use — another daemon owns it",
                        spec.port, id);
        err << "Another vorn-vantor daemon already owns the credential port; exiting 0.\n"
            << std::flush;
        co_return;
      }
      std::throw_with_nested(
          std::runtime_error(fmt::format("Failed to bind 127.0.0.1:{}", spec.port)));
    }
    util::log::info(kDaemonLogTarget, "Credential endpoint for {} bound on port {}", id,
                    listeners->port());
    bound.push_back(Bound{std::move(*listeners),
                          std::make_shared<const CredentialEndpoint>(CredentialEndpoint{
                              id, spec.path, spec.auth, std::make_shared<AgentGate>(dir)})});
  }

  // In place before daemon.pid exists, so a signal never leaves the files behind.
  asio::signal_set signals(executor);
  signals.add(SIGINT);
  signals.add(SIGTERM);

  ensure_config_dir(dir);
  remove_stale_temporaries_in(dir);
  const fs::path pid_path = daemon_pid_path(dir);
  try {
    util::write_file_atomic(pid_path, std::to_string(::getpid()), util::FileMode::Private);
  } catch (...) {
    std::throw_with_nested(
        std::runtime_error(fmt::format("Failed to write PID file: {}", pid_path.string())));
  }
  try {
    util::write_file_atomic(daemon_version_path(dir), VANTOR_VERSION, util::FileMode::Private);
  } catch (...) {
    // The version only decides whether a running daemon gets replaced.
  }
  audit(dir, AuditEvent::DaemonStart, "started");

  // Ended, and joined, when this coroutine returns.
  std::optional<EndpointThreads> endpoint_workers;
  if (!bound.empty()) {
    endpoint_workers.emplace(endpoint_threads);
  }
  for (auto& [listeners, endpoint] : bound) {
    endpoint_workers->serve(std::move(listeners), endpoint, state, budget);
  }
  LongLivedTasks tasks(executor);
  err << "Credential endpoints started\n" << std::flush;
  if (options.rpc_server) {
    tasks.start("RPC server", options.rpc_server(state));
    err << fmt::format("RPC listener started on {}\n", socket_path(dir).string()) << std::flush;
  }
  if (options.refresh_loop) {
    tasks.start("refresh loop", options.refresh_loop(state));
  }
  err << "Daemon ready. Press Ctrl+C to stop.\n" << std::flush;
  if (options.on_ready) {
    options.on_ready(state);
  }

  auto [signal_ec, signal_number] = co_await signals.async_wait(kTuple);
  (void)signal_ec;
  (void)signal_number;

  err << "\nShutting down...\n" << std::flush;
  audit(dir, AuditEvent::DaemonStop, "stopped");
  remove_pid_file(dir);
  remove_socket_file(dir);
  remove_version_file(dir);
  tasks.cancel_all();
}

} // namespace

asio::awaitable<void> run_daemon(Config config, plugin::PluginRegistry registry,
                                 DaemonOptions options) {
  return run_daemon_task(std::make_shared<DaemonInputs>(
      DaemonInputs{std::move(config), std::move(registry), std::move(options)}));
}

} // namespace vantor::core
