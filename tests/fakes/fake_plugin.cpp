/*
 * Implements the provider plug-in interface with scripted answers for tests. Each asynchronous
 * operation counts the call, records its arguments, takes the next queued step under mutex_ and
 * releases the lock, then play waits out the step's delay on an asio timer and returns its result,
 * counting waits ended by an exception. Switching hooks forward to an optional real plug-in in
 * switches_like, or else to the base-class defaults. switching_like_real builds such options from
 * the registry, and the free functions build records with fixed test values.
 */
#include "fakes/fake_plugin.hpp"

#include "cli/provider_registry.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <utility>

namespace vantor::testing {

namespace asio = boost::asio;
using plugin::AuthTokens;
using plugin::Context;
using plugin::ContextCredentials;
using plugin::ProviderError;

FakePlugin::FakePlugin(FakePluginOptions options) : options_(std::move(options)) {}

// An empty queue yields an error naming the operation and stays empty. Otherwise the front is
// copied and popped only while another step follows: after pushing A then B, calls get A, B, B, B.
template <class T> FakeStep<T> FakePlugin::take(std::deque<FakeStep<T>>& queue, const char* what) {
  if (queue.empty()) {
    return FakeStep<T>{ProviderError::other(std::string("fake: nothing scripted for ") + what)};
  }
  FakeStep<T> step = queue.front();
  // The last step stays as the answer to every later call.
  if (queue.size() > 1) {
    queue.pop_front();
  }
  return step;
}

// The step is taken by value so it lives in the coroutine frame after the queue and lock are gone;
// mutex_ is locked only when counting a cancellation.
template <class T> plugin::Async<T> FakePlugin::play(FakeStep<T> step, Op op) const {
  // A zero delay returns the result without a timer.
  if (step.delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, step.delay);
    try {
      // Any exception from the wait, such as the one a cancelled timer raises, is counted for this
      // operation and rethrown to the caller.
      co_await timer.async_wait(asio::use_awaitable);
    } catch (...) {
      std::lock_guard lock(mutex_);
      ++scripts_.cancelled[static_cast<int>(op)];
      throw;
    }
  }
  co_return std::move(step.result);
}

void FakePlugin::push_credentials(plugin::Result<ContextCredentials> result,
                                  std::chrono::milliseconds delay) {
  // Pushes take the same lock as the operations, so scripting while calls run does not race.
  std::lock_guard lock(mutex_);
  scripts_.credentials.push_back({std::move(result), delay});
}
void FakePlugin::push_refresh(plugin::Result<AuthTokens> result, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  scripts_.refresh.push_back({std::move(result), delay});
}
void FakePlugin::push_login(plugin::Result<AuthTokens> result, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  scripts_.login.push_back({std::move(result), delay});
}
void FakePlugin::push_reauth(plugin::Result<AuthTokens> result, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  scripts_.reauth.push_back({std::move(result), delay});
}
void FakePlugin::push_contexts(plugin::Result<std::vector<Context>> result,
                               std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  scripts_.contexts.push_back({std::move(result), delay});
}

// The Op value indexes the five-element counters; the enum has exactly five values in matching
// order.
int FakePlugin::calls(Op op) const {
  std::lock_guard lock(mutex_);
  return scripts_.calls[static_cast<int>(op)];
}
int FakePlugin::cancelled(Op op) const {
  std::lock_guard lock(mutex_);
  return scripts_.cancelled[static_cast<int>(op)];
}
std::vector<AuthTokens> FakePlugin::refresh_args() const {
  std::lock_guard lock(mutex_);
  return scripts_.refresh_args;
}
std::vector<std::pair<AuthTokens, Context>> FakePlugin::credential_args() const {
  std::lock_guard lock(mutex_);
  return scripts_.credential_args;
}

plugin::Async<AuthTokens> FakePlugin::login(const core::ProviderConfig& /*config*/) const {
  // The count rises when the method is called, not when the result is awaited; the lock is
  // released before play so it is never held across a suspension.
  std::unique_lock lock(mutex_);
  ++scripts_.calls[static_cast<int>(Op::Login)];
  auto step = take(scripts_.login, "login");
  lock.unlock();
  return play(std::move(step), Op::Login);
}

plugin::Async<AuthTokens> FakePlugin::refresh_tokens(const AuthTokens& tokens) const {
  std::unique_lock lock(mutex_);
  ++scripts_.calls[static_cast<int>(Op::Refresh)];
  // Arguments are recorded before taking a step, so they are kept even when nothing is scripted.
  scripts_.refresh_args.push_back(tokens);
  auto step = take(scripts_.refresh, "refresh_tokens");
  lock.unlock();
  return play(std::move(step), Op::Refresh);
}

plugin::Async<std::vector<Context>> FakePlugin::list_contexts(const AuthTokens& /*tokens*/) const {
  std::unique_lock lock(mutex_);
  ++scripts_.calls[static_cast<int>(Op::ListContexts)];
  auto step = take(scripts_.contexts, "list_contexts");
  lock.unlock();
  return play(std::move(step), Op::ListContexts);
}

plugin::Async<ContextCredentials> FakePlugin::get_credentials(const AuthTokens& tokens,
                                                              const Context& context) const {
  std::unique_lock lock(mutex_);
  ++scripts_.calls[static_cast<int>(Op::GetCredentials)];
  // Each call appends one tokens/context pair, in call order.
  scripts_.credential_args.emplace_back(tokens, context);
  auto step = take(scripts_.credentials, "get_credentials");
  lock.unlock();
  return play(std::move(step), Op::GetCredentials);
}

plugin::Async<AuthTokens> FakePlugin::out_of_band_reauth(const core::ProviderConfig&) const {
  std::unique_lock lock(mutex_);
  ++scripts_.calls[static_cast<int>(Op::Reauth)];
  auto step = take(scripts_.reauth, "out_of_band_reauth");
  lock.unlock();
  return play(std::move(step), Op::Reauth);
}

plugin::EnvVars FakePlugin::shell_env(std::uint16_t port) const {
  if (!options_.credential_endpoint) {
    return {};
  }
  const auto used = port == 0 ? options_.endpoint.port : port;
  plugin::EnvVars env{{"AWS_CONTAINER_CREDENTIALS_FULL_URI",
                       "http://localhost:" + std::to_string(used) + options_.endpoint.path}};
  // Only bearer auth adds the token variable, prefixed with "Bearer "; other auth kinds add
  // nothing.
  if (const auto* bearer = std::get_if<plugin::BearerToken>(&options_.endpoint.auth)) {
    env.emplace_back("AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer " + bearer->token);
  }
  return env;
}

std::optional<plugin::FirstRunSetup>
FakePlugin::first_run_setup(const core::ProviderConfig& config) const {
  return options_.switches_like ? options_.switches_like->first_run_setup(config)
                                : ProviderPlugin::first_run_setup(config);
}

std::string FakePlugin::session_status(const AuthTokens& tokens,
                                       const plugin::SessionFacts& facts) const {
  return options_.switches_like ? options_.switches_like->session_status(tokens, facts)
                                : ProviderPlugin::session_status(tokens, facts);
}

plugin::EnvVars FakePlugin::context_env(const Context& context) const {
  return options_.switches_like ? options_.switches_like->context_env(context)
                                : ProviderPlugin::context_env(context);
}

std::vector<plugin::ContextColumn> FakePlugin::context_columns() const {
  return options_.switches_like ? options_.switches_like->context_columns()
                                : ProviderPlugin::context_columns();
}

std::string_view FakePlugin::segment_color() const {
  return options_.switches_like ? options_.switches_like->segment_color()
                                : ProviderPlugin::segment_color();
}

// Without switches_like this hook leaves contexts untouched and does not call the base class,
// unlike the hooks above.
void FakePlugin::apply_profiles(std::vector<Context>& contexts,
                                const std::vector<core::ProfileConfig>& profiles) const {
  if (options_.switches_like) {
    options_.switches_like->apply_profiles(contexts, profiles);
  }
}

void FakePlugin::mark_dangerous(std::vector<Context>& contexts) const {
  if (options_.switches_like) {
    options_.switches_like->mark_dangerous(contexts);
  }
}

void FakePlugin::apply_table_overrides(std::vector<Context>& contexts,
                                       const std::vector<core::ProfileConfig>& profiles) const {
  if (options_.switches_like) {
    options_.switches_like->apply_table_overrides(contexts, profiles);
  }
}

plugin::Result<std::monostate> FakePlugin::adopt_default(const Context& context) const {
  return options_.switches_like ? options_.switches_like->adopt_default(context)
                                : ProviderPlugin::adopt_default(context);
}

// Builds the registry with a default Config for config_dir and copies the real plug-in's endpoint
// flag and spec, so shell_env matches it. An unknown id throws invalid_argument.
FakePluginOptions switching_like_real(const std::string& id,
                                      const std::filesystem::path& config_dir) {
  FakePluginOptions options;
  options.id = id;
  options.switches_like = cli::build_registry(core::Config{}, config_dir).get(id);
  if (!options.switches_like) {
    throw std::invalid_argument("no such provider: " + id);
  }
  options.credential_endpoint = options.switches_like->has_credential_endpoint();
  options.endpoint = options.switches_like->endpoint_spec();
  return options;
}

// Fixed color; only the display name comes from the context.
plugin::PromptSegment FakePlugin::prompt_segment(const Context& context) const {
  return {context.display_name, "green"};
}

// The credentials are ignored; the URL depends only on the context id.
plugin::Result<std::string> FakePlugin::console_url(const Context& context,
                                                    const ContextCredentials&) const {
  return std::string("https://console.invalid/") + context.id;
}

Context fake_context(std::string id, std::string provider_id) {
  Context context;
  context.provider_id = std::move(provider_id);
  // Built before id is moved from below; swapping these lines would leave the display name as just
  // the "Context " prefix.
  context.display_name = "Context " + id;
  context.id = std::move(id);
  return context;
}

AuthTokens fake_tokens(std::string access_token, plugin::Timestamp session_expires_at,
                       plugin::Timestamp refresh_expires_at, std::string provider_id) {
  AuthTokens tokens;
  tokens.provider_id = std::move(provider_id);
  // The refresh token is always the literal "refresh"; only the access token varies.
  tokens.secrets = {{"access_token", std::move(access_token)}, {"refresh_token", "refresh"}};
  tokens.session_expires_at = session_expires_at;
  tokens.refresh_expires_at = refresh_expires_at;
  return tokens;
}

ContextCredentials fake_credentials(std::string context_id, std::string payload,
                                    plugin::Timestamp expires_at, std::string provider_id) {
  // Fields are given in the aggregate's declaration order: provider, context, payload, expiry.
  return ContextCredentials{std::move(provider_id), std::move(context_id), std::move(payload),
                            expires_at};
}

} // namespace vantor::testing
