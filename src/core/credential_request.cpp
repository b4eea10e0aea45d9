/*
 * Answers one request to the loopback credential endpoint in stages. route_request checks the path
 * (404) and the token (401). decide_request picks the context, applies the agent allow-list (403)
 * and consults the cache. handle_credential_request carries out a ReadDefault or Fetch decision.
 * For ReadDefault it reads the stored default through run_blocking and decides again with it. For
 * Fetch it asks the plug-in, and on an expired access token it refreshes the session once and
 * retries once. Failures become plain-text status answers; credentials go out as JSON with status
 * 200.
 */
#include "core/credential_request.hpp"

#include "core/state_files.hpp"
#include "util/blocking.hpp"
#include "util/log.hpp"
#include "util/url_path.hpp"

#include <boost/system/system_error.hpp>
#include <openssl/crypto.h>

#include <optional>
#include <utility>

namespace vantor::core {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

const char* const kNotFound = "Not Found";
const char* const kUnauthorized = "Unauthorized";
const char* const kNoActiveContext = "No active context. Run: tvk use <pattern>";
// These point at the literals behind the header's string_view constants, so they are
// null-terminated.
const char* const kNotLoggedIn = kNotLoggedInAnswer.data();
const char* const kFetchTimedOut = "Credential fetch timed out (15s)";
const char* const kRefreshFailed = kRefreshFailedAnswer.data();
const char* const kRetryTimedOut = "Credential retry timed out";
const char* const kNotApproved =
    "Context not approved for agent access. The user needs to run: tvk agent allow";

EndpointResponse text(unsigned status, std::string body) {
  return EndpointResponse{status, std::move(body), false};
}

EndpointResponse json_response(std::string payload) {
  return EndpointResponse{200, std::move(payload), true};
}

// The path of a request target: origin form ("/p?q") or absolute form ("http://host/p?q"); a
// target without a path counts as "/". No percent-decoding.
std::string_view request_path(std::string_view target) {
  if (!target.starts_with('/')) {
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
      const std::string_view rest = target.substr(scheme + 3);
      const auto end = rest.find_first_of("/?#");
      if (end == std::string_view::npos || rest[end] != '/') {
        return "/";
      }
      target = rest.substr(end);
    } else if (target.empty()) {
      return "/";
    }
  }
  return target.substr(0, target.find_first_of("?#"));
}

// Tab or printable ASCII only.
bool plain_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes, CR and LF among them, and bytes from 0x7f up make the header fail
    // authorization.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) {
      return false;
    }
  }
  return true;
}

// Equal texts, compared in time that does not depend on where they differ.
bool same_secret(std::string_view given, std::string_view expected) {
  // The lengths are compared openly; only the contents are compared in constant time.
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

bool authorized(const plugin::EndpointAuth& auth, const std::optional<std::string>& header) {
  if (!header || !plain_header_value(*header)) {
    return false;
  }
  if (const auto* bearer = std::get_if<plugin::BearerToken>(&auth)) {
    // An endpoint without a token must not be open to everyone.
    if (bearer->token.empty()) {
      return false;
    }
    std::string_view value = *header;
    // The prefix is optional and matched case-sensitively, so a bare token is accepted too.
    if (value.starts_with(kBearerPrefix)) {
      value.remove_prefix(kBearerPrefix.size());
    }
    return same_secret(value, bearer->token);
  }
  // Anything that is not a bearer token must be RequiredHeader; std::get throws bad_variant_access
  // otherwise.
  const auto& required = std::get<plugin::RequiredHeader>(auth);
  return same_secret(*header, required.value);
}

} // namespace

std::string_view auth_header_name(const plugin::EndpointAuth& auth) {
  if (const auto* required = std::get_if<plugin::RequiredHeader>(&auth)) {
    return required->name;
  }
  return "authorization";
}

Routed route_request(const CredentialEndpoint& endpoint, const EndpointRequest& request) {
  const std::string_view path = request_path(request.target);
  std::optional<std::string> context_id;
  // With path "/credentials": "/credentials/abc" gives id "abc"; "/credentials/" gives no id, like
  // the bare path; "/credentialsx" gives 404. Slashes after the prefix stay in the id.
  if (path != endpoint.path) {
    if (!path.starts_with(endpoint.path) || path.size() == endpoint.path.size() ||
        path[endpoint.path.size()] != '/') {
      return Routed{text(404, kNotFound), std::nullopt};
    }
    // The id as `use` exports it: percent-encoded where a URL path cannot hold a character.
    const std::string_view rest = path.substr(endpoint.path.size() + 1);
    if (!rest.empty()) {
      // A rest that does not percent-decode gets 404, not 401, since the path is checked before
      // the token.
      context_id = util::percent_decode(rest);
      if (!context_id) {
        return Routed{text(404, kNotFound), std::nullopt};
      }
    }
  }
  TokenKind token = TokenKind::Session;
  // The endpoint's own auth is tried first. The agent gate's auth is tried only when that fails,
  // and passing it marks the request as an agent request.
  if (!authorized(endpoint.auth, request.auth_header)) {
    if (!endpoint.agent_gate || !authorized(endpoint.agent_gate->auth(), request.auth_header)) {
      return Routed{text(401, kUnauthorized), std::nullopt};
    }
    token = TokenKind::Agent;
  }
  return Routed{std::nullopt, std::move(context_id), token};
}

EndpointResponse cached_response(const CachedCredentials& cached) {
  return json_response(cached->payload);
}

Decision decide_request(const CredentialEndpoint& endpoint, const EndpointRequest& request,
                        const ProviderState* provider, plugin::Timestamp now,
                        const StoredDefault* stored_default) {
  Routed routed = route_request(endpoint, request);
  if (routed.answer) {
    return Decision::answered(std::move(*routed.answer));
  }
  // The context: named in the path, else the active one, else the stored default.
  std::string_view context_id;
  // Before the default is read, it is needed when there is no provider state, no active context,
  // or the watched default changed. Once it has been read, an active context still wins over it.
  // With neither, the answer is 503.
  if (routed.context_id) {
    context_id = *routed.context_id;
  } else if (stored_default == nullptr &&
             (provider == nullptr || !provider->active_context ||
              (endpoint.stored_contexts && endpoint.stored_contexts->default_changed()))) {
    return Decision::read_default();
  } else if (provider != nullptr && provider->active_context) {
    context_id = provider->active_context->id;
  } else if (stored_default->context_id) {
    context_id = *stored_default->context_id;
  } else {
    return Decision::answered(text(503, kNoActiveContext));
  }
  // The list as it is now: an approval withdrawn a moment ago holds for this request, also for
  // a context whose credentials are cached.
  if (routed.token == TokenKind::Agent && !endpoint.agent_gate->allows(context_id)) {
    return Decision::answered(text(403, kNotApproved));
  }
  if (provider != nullptr) {
    if (const CachedCredentials& cached = provider->fresh_credentials(context_id, now)) {
      return Decision::cached_entry(cached);
    }
  }
  return Decision::fetch(std::string(context_id));
}

asio::awaitable<EndpointResponse>
handle_credential_request(std::shared_ptr<DaemonState> state,
                          std::shared_ptr<const CredentialEndpoint> endpoint,
                          EndpointRequest request) {
  const std::string& provider_id = endpoint->provider_id;
  // What commands stored since: a new context, a new default.
  state->sync_stored_contexts(provider_id);
  // The snapshot keeps alive the state that Decision::cached points into; it is not replaced until
  // after the Cached case has returned.
  ProviderStateSnapshot provider = state->provider_state(provider_id);
  Decision decision = decide_request(*endpoint, request, provider.get(), state->now());
  if (decision.kind == Decision::Kind::ReadDefault) {
    auto read_default = [dir = state->config_dir(),
                         id = provider_id]() -> std::optional<std::string> {
      try {
        // Any exception while reading, a malformed file included, counts as no default.
        if (auto context = load_default_context(dir, id)) {
          return context->id;
        }
      } catch (...) {
        // An unreadable file is no default.
      }
      return std::nullopt;
    };
    StoredDefault stored;
    try {
      auto read = util::run_blocking(std::move(read_default));
      stored.context_id = co_await std::move(read);
    } catch (const boost::system::system_error&) {
      throw; // cancelled: the connection is going away
    } catch (...) {
      // No default makes the second decision use the active context, or else answer 503.
      stored.context_id.reset();
    }
    decision = decide_request(*endpoint, request, provider.get(), state->now(), &stored);
  }
  switch (decision.kind) {
  case Decision::Kind::Answer:
    co_return std::move(*decision.answer);
  case Decision::Kind::Cached:
    co_return cached_response(*decision.cached);
  case Decision::Kind::Fetch:
  // The second decide_request never returns ReadDefault, because it gets a stored default; the
  // case is listed so the switch covers every kind.
  case Decision::Kind::ReadDefault:
    break;
  }
  const std::string& context_id = decision.context_id;

  // The state is read again here, so a login or logout since the first read is seen. A missing
  // context, tokens or plug-in gets the not-logged-in answer.
  provider = state->provider_state(provider_id);
  std::optional<plugin::Context> context;
  std::optional<plugin::AuthTokens> tokens;
  if (provider) {
    context = provider->find_context(context_id);
    tokens = provider->tokens;
  }
  plugin::PluginHandle plugin = state->registry().get(provider_id);
  if (!context || !tokens || !plugin) {
    co_return text(503, kNotLoggedIn);
  }

  auto fetch = state->fetch_credentials(plugin, provider_id, *tokens, *context);
  auto first = co_await std::move(fetch);
  // An empty result means the fetch timed out; a value holds either the payload or a provider
  // error.
  if (!first) {
    co_return text(504, kFetchTimedOut);
  }
  if (first->ok()) {
    co_return json_response(std::move(first->value().payload));
  }
  // Only an expired access token leads to a refresh; every other provider error is passed on in a
  // 503.
  if (first->error().kind() != plugin::ProviderError::Kind::AccessTokenExpired) {
    co_return text(503, "Failed to fetch credentials: " + first->error().display());
  }

  util::log::info(kDaemonLogTarget,
                  "Session expired on credential request for {} — refreshing inline", provider_id);
  auto refresh = state->refresh_session(plugin, provider_id, *tokens);
  RefreshOutcome refreshed = co_await std::move(refresh);
  if (!refreshed.result || !refreshed.result->ok()) {
    co_return text(503, kRefreshFailed);
  }

  // The retry uses the tokens the refresh returned. There is at most one refresh and one retry per
  // request.
  auto again = state->fetch_credentials(plugin, provider_id, refreshed.result->value(), *context);
  auto retry = co_await std::move(again);
  if (!retry) {
    co_return text(504, kRetryTimedOut);
  }
  if (!retry->ok()) {
    co_return text(503, "Retry after refresh failed: " + retry->error().display());
  }
  co_return json_response(std::move(retry->value().payload));
}

} // namespace vantor::core
