// Request handling of the daemon's RPC server (core/rpc_server.hpp): one request to one
// response, with no socket in sight. core/rpc_server.cpp holds the connections.
#include "core/rpc_server.hpp"

#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "util/base64.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

namespace vantor::core {

namespace asio = boost::asio;
using plugin::Context;

namespace {

// The exit timer's wait uses this token, so a cancelled wait does not throw before _exit.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Only Broken carries a message, which is appended after "broken: ".
std::string status_text(const SessionStatus& status) {
  switch (status.kind()) {
  case SessionStatus::Kind::Active:
    return "active";
  case SessionStatus::Kind::NeedsLogin:
    return "needs_login";
  case SessionStatus::Kind::Broken:
    break;
  }
  return "broken: " + status.message();
}

// A parameter that rpc_param did not give: absent, or there with a value that is not a text.
RpcResponse missing(const util::Json& params, std::string_view name) {
  // Tells a present but non-text parameter from an absent one. For example, {"provider":5} gives
  // "Invalid 'provider' param: expected a string", while {} or non-object params give "Missing
  // 'provider' param".
  if (params.is_object() && params.contains(name)) {
    return rpc_error_response(fmt::format("Invalid '{}' param: expected a string", name));
  }
  return rpc_error_response(fmt::format("Missing '{}' param", name));
}

// The text parameter `name` of a request; otherwise the answer to a request without it.
util::Expected<std::string, RpcResponse> required_param(const util::Json& params,
                                                        std::string_view name) {
  // Holds either the text or a ready error response, so handlers can return .error() unchanged.
  if (auto value = rpc_param(params, name)) {
    return std::move(*value);
  }
  return missing(params, name);
}

RpcResponse provider_not_found(std::string_view id) {
  return rpc_error_response(fmt::format("{}{}", kProviderNotFound, id));
}

nlohmann::json status_object(const DaemonState& state) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [id, provider] : state.provider_states()) {
    nlohmann::json entry = nlohmann::json::object();
    // credential_expires_at is shown for any non-empty cache entry, even an expired one.
    // get_credentials, by contrast, only serves fresh entries.
    if (provider->active_context) {
      entry["active_context"] = plugin::to_json_value(*provider->active_context);
      auto cached = provider->credential_cache.find(provider->active_context->id);
      if (cached != provider->credential_cache.end() && cached->second) {
        entry["credential_expires_at"] =
            util::format_rfc3339_numeric_offset(cached->second->expires_at);
      }
    }
    entry["context_count"] = provider->contexts->size();
    // display_name is left out for an id the registry no longer knows.
    if (auto plugin = state.registry().get(id)) {
      entry["display_name"] = std::string(plugin->display_name());
    }
    if (provider->tokens) {
      entry["refresh_expires_at"] =
          util::format_rfc3339_numeric_offset(provider->tokens->refresh_expires_at);
      entry["session_expires_at"] =
          util::format_rfc3339_numeric_offset(provider->tokens->session_expires_at);
    }
    entry["status"] = status_text(provider->status);
    out[id] = std::move(entry);
  }
  return out;
}

RpcResponse list_contexts(const DaemonState& state, const util::Json& params) {
  // An absent provider param lists every provider. A provider param that is not text is rejected.
  // An unknown provider id gives an empty list, not an error.
  const auto only = rpc_param(params, "provider");
  if (!only && params.is_object() && params.contains("provider")) {
    return missing(params, "provider");
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, provider] : state.provider_states()) {
    if (only && *only != id) {
      continue;
    }
    for (const auto& context : *provider->contexts) {
      out.push_back(plugin::to_json_value(context));
    }
  }
  return rpc_result_response(std::move(out));
}

RpcResponse switch_context(DaemonState& state, const util::Json& params) {
  const auto provider_id = required_param(params, "provider");
  if (!provider_id) {
    return provider_id.error();
  }
  const auto context_id = required_param(params, "context_id");
  if (!context_id) {
    return context_id.error();
  }
  std::optional<Context> chosen;
  // The lookup and the assignment happen in one update of the live state. found is false only when
  // the provider id is unknown.
  const bool found = state.update_provider(*provider_id, [&](ProviderState& provider) {
    chosen = provider.contexts.find(*context_id);
    if (chosen) {
      provider.active_context = chosen;
    }
  });
  if (!found) {
    return provider_not_found(*provider_id);
  }
  if (!chosen) {
    return rpc_error_response(fmt::format("Context not found: {}", *context_id));
  }
  return rpc_result_response(plugin::to_json_value(*chosen));
}

RpcResponse get_credentials(const DaemonState& state, const util::Json& params) {
  const auto provider_id = required_param(params, "provider");
  if (!provider_id) {
    return provider_id.error();
  }
  const auto provider = state.provider_state(*provider_id);
  if (!provider) {
    return provider_not_found(*provider_id);
  }
  if (!provider->active_context) {
    return rpc_error_response("No active context");
  }
  // An expired entry is of no use to anyone: it counts as not cached.
  const auto cached = provider->fresh_credentials(provider->active_context->id, state.now());
  if (!cached) {
    return rpc_error_response("Credentials not yet cached");
  }
  nlohmann::json out = nlohmann::json::object();
  out["context_id"] = cached->context_id;
  out["expires_at"] = util::format_rfc3339(cached->expires_at);
  // The payload is sent as base64, so binary credentials fit in the JSON text.
  out["payload"] = util::base64_encode(cached->payload);
  out["provider_id"] = cached->provider_id;
  return rpc_result_response(std::move(out));
}

asio::awaitable<RpcResponse> refresh(std::shared_ptr<DaemonState> state, util::Json params) {
  const auto provider_id = required_param(params, "provider");
  if (!provider_id) {
    co_return provider_id.error();
  }
  auto plugin = state->registry().get(*provider_id);
  if (!plugin) {
    co_return provider_not_found(*provider_id);
  }
  const auto provider = state->provider_state(*provider_id);
  // Without tokens there is nothing to refresh, whatever the status.
  if (!provider || !provider->tokens) {
    co_return rpc_error_response(std::string(kRefreshWithoutSession));
  }
  // The daemon's shared refresh: one at a time per provider, so that a refresh token that
  // rotates is never spent twice by this and the refresh loop.
  auto refreshing = state->refresh_session(plugin, *provider_id, *provider->tokens);
  RefreshOutcome outcome = co_await std::move(refreshing);
  if (!outcome.result) {
    // duration_cast truncates, so a 1500 ms plugin_call limit is reported as "1s".
    co_return rpc_error_response(fmt::format(
        "Refresh failed: no answer within {}s",
        std::chrono::duration_cast<std::chrono::seconds>(state->limits().plugin_call).count()));
  }
  if (!outcome.result->ok()) {
    // The session is ended only when the outcome marks it lost. The error is returned either way.
    if (outcome.lost) {
      // The command that asked says so; status and the agents' session check say it too.
      auto ending = state->end_session(*provider_id, *provider->tokens);
      co_await std::move(ending);
    }
    co_return rpc_error_response(
        fmt::format("Refresh failed: {}", outcome.result->error().display()));
  }
  // The refresh succeeded but its tokens could not be stored, and this is reported as a failure.
  if (outcome.store_error) {
    co_return rpc_error_response(
        fmt::format("Failed to store refreshed tokens: {}", *outcome.store_error));
  }
  co_return rpc_result_response("refreshed");
}

asio::awaitable<RpcResponse> reauth(std::shared_ptr<DaemonState> state, util::Json params) {
  const auto provider_id = required_param(params, "provider");
  if (!provider_id) {
    co_return provider_id.error();
  }
  auto plugin = state->registry().get(*provider_id);
  if (!plugin) {
    co_return provider_not_found(*provider_id);
  }
  if (!plugin->supports_out_of_band_reauth()) {
    co_return rpc_error_response(
        fmt::format("{} does not support out-of-band reauth", *provider_id));
  }
  auto hooks = state->reauth_hooks();
  // The tracker pointer is read before `hooks` is moved into start_auto_reauth.
  const ReauthTracker* tracker = hooks->tracker;
  auto starting = start_auto_reauth(std::move(hooks), *provider_id, std::move(plugin));
  co_await std::move(starting);
  nlohmann::json out = nlohmann::json::object();
  // in_progress is read after the start has been awaited. triggered is true on every path that
  // reaches this point.
  out["in_progress"] = tracker->in_progress(*provider_id);
  out["triggered"] = true;
  co_return rpc_result_response(std::move(out));
}

RpcResponse pin_session(DaemonState& state, const util::Json& params) {
  const auto provider_id = required_param(params, "provider");
  if (!provider_id) {
    return provider_id.error();
  }
  const auto terminal_id = required_param(params, "terminal_id");
  if (!terminal_id) {
    return terminal_id.error();
  }
  // The terminal_id length is checked before context_id is even read.
  if (terminal_id->size() > kMaxTerminalIdBytes) {
    return rpc_error_response(
        fmt::format("Invalid 'terminal_id' param: longer than {} bytes", kMaxTerminalIdBytes));
  }
  const auto context_id = required_param(params, "context_id");
  if (!context_id) {
    return context_id.error();
  }
  enum class Outcome { Pinned, NoContext, Full } outcome = Outcome::NoContext;
  const bool found = state.update_provider(*provider_id, [&](ProviderState& provider) {
    auto context = provider.contexts.find(*context_id);
    if (!context) {
      return;
    }
    // The cap applies only to a new terminal. Re-pinning a terminal that is already pinned
    // replaces its context, even when the map is full.
    if (provider.pinned_sessions.size() >= kMaxPinnedSessions &&
        !provider.pinned_sessions.contains(*terminal_id)) {
      outcome = Outcome::Full;
      return;
    }
    // The context is moved out of the optional returned by find, not out of the contexts list.
    provider.pinned_sessions.insert_or_assign(*terminal_id, std::move(*context));
    outcome = Outcome::Pinned;
  });
  if (!found) {
    return provider_not_found(*provider_id);
  }
  switch (outcome) {
  case Outcome::NoContext:
    return rpc_error_response(fmt::format("Context not found: {}", *context_id));
  case Outcome::Full:
    return rpc_error_response(fmt::format("Too many pinned sessions for {} (at most {})",
                                          *provider_id, kMaxPinnedSessions));
  case Outcome::Pinned:
    break;
  }
  return rpc_result_response("pinned");
}

RpcResponse unpin_session(DaemonState& state, const util::Json& params) {
  const auto provider_id = required_param(params, "provider");
  if (!provider_id) {
    return provider_id.error();
  }
  const auto terminal_id = required_param(params, "terminal_id");
  if (!terminal_id) {
    return terminal_id.error();
  }
  // Unpinning a terminal that was never pinned still answers "unpinned". Only an unknown provider
  // is an error.
  const bool found = state.update_provider(*provider_id, [&](ProviderState& provider) {
    if (auto it = provider.pinned_sessions.find(*terminal_id);
        it != provider.pinned_sessions.end()) {
      provider.pinned_sessions.erase(it);
    }
  });
  if (!found) {
    return provider_not_found(*provider_id);
  }
  return rpc_result_response("unpinned");
}

} // namespace

asio::awaitable<RpcResponse> dispatch_rpc(std::shared_ptr<DaemonState> state, RpcRequest request,
                                          std::shared_ptr<const RpcOptions> options) {
  const std::string& method = request.method;
  // Methods are matched by exact, case-sensitive name. Anything unmatched falls through to
  // "Unknown method".
  if (method == "ping") {
    co_return rpc_result_response("pong");
  }
  if (method == "status") {
    co_return rpc_result_response(status_object(*state));
  }
  if (method == "list_contexts") {
    co_return list_contexts(*state, request.params);
  }
  if (method == "switch_context") {
    co_return switch_context(*state, request.params);
  }
  if (method == "get_credentials") {
    co_return get_credentials(*state, request.params);
  }
  if (method == "refresh") {
    auto refreshing = refresh(state, std::move(request.params));
    co_return co_await std::move(refreshing);
  }
  if (method == "reauth") {
    auto starting = reauth(state, std::move(request.params));
    co_return co_await std::move(starting);
  }
  if (method == "pin_session") {
    co_return pin_session(*state, request.params);
  }
  if (method == "unpin_session") {
    co_return unpin_session(*state, request.params);
  }
  if (method == "shutdown") {
    util::log::info(kRpcLogTarget, "Shutdown requested via RPC");
    // A shutdown hook, when set, replaces the exit.
    if (options->shutdown) {
      options->shutdown();
    } else {
      // The exit runs detached and only after a 100 ms wait, so this handler first returns its
      // response.
      asio::co_spawn(state->executor(), exit_after_shutdown(), asio::detached);
    }
    co_return rpc_result_response("shutting down");
  }
  co_return rpc_error_response(fmt::format("Unknown method: {}", method));
}

asio::awaitable<std::string> answer_rpc_line(std::shared_ptr<DaemonState> state, std::string line,
                                             std::shared_ptr<const RpcOptions> options) {
  std::optional<RpcRequest> request;
  std::string invalid;
  // Only JsonError is caught here. Any other exception from parsing, or from dispatch, propagates
  // to the caller.
  try {
    request = parse_rpc_request(line);
  } catch (const util::JsonError& e) {
    invalid = e.what();
  }
  if (!request) {
    co_return rpc_response_line(rpc_error_response("Invalid request: " + invalid));
  }
  auto dispatching = dispatch_rpc(std::move(state), std::move(*request), std::move(options));
  const RpcResponse response = co_await std::move(dispatching);
  co_return rpc_response_line(response);
}

asio::awaitable<void> exit_after_shutdown() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  co_await timer.async_wait(kTuple);
  // _exit skips the C library's exit steps, so every stdio stream is flushed by hand first.
  std::fflush(nullptr);
  // Deliberately abrupt: `shutdown` ends the daemon without its stop steps, so its files stay
  // until the next stop_daemon clears them.
  ::_exit(0);
}

} // namespace vantor::core
