// What the loopback credential endpoint answers to one request, with no socket in sight.
//
// decide_request is the endpoint's one decision: the path, the token and its kind, the context,
// the agent allow-list as it stands at the time of the request, the credential cache. The serving
// loop calls it to answer from the cache on its own thread; handle_credential_request calls it
// too, and goes on to the plug-in only when the decision says to fetch. A rule added to the
// decision therefore holds on both paths.
#pragma once

#include "core/agent_gate.hpp"
#include "core/daemon.hpp"
#include "core/stored_contexts.hpp"
#include "plugin/mod.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantor::core {

// The answers that mean the session, not the service, stands in the way; `use` tells them apart.
inline constexpr std::string_view kNotLoggedInAnswer = "Context not found or not logged in";
inline constexpr std::string_view kRefreshFailedAnswer =
    "Session expired and refresh failed. Run: tvk login";

// What one endpoint serves.
struct CredentialEndpoint {
  std::string provider_id;
  // The endpoint path ("/credentials").
  std::string path;
  plugin::EndpointAuth auth;
  // Lets the agent token in for approved contexts only; none: the agent token is refused.
  std::shared_ptr<AgentGate> agent_gate = {};
  // The watch of the provider's stored files (DaemonState::stored_contexts): a request without
  // a context id is decided again once the stored default changed; none: it is not watched.
  std::shared_ptr<const StoredContexts> stored_contexts = {};
};

// The parts of a request the endpoint looks at. Method, query and body are ignored.
struct EndpointRequest {
  // The request target as sent ("/credentials/123/Admin?x=1").
  std::string target;
  // The value of the first header named by auth_header_name; none when there is none.
  std::optional<std::string> auth_header;
};

struct EndpointResponse {
  unsigned status = 200;
  std::string body;
  // Status 200 answers carry content-type application/json; every other body is plain text
  // without a content type.
  bool json = false;
  bool operator==(const EndpointResponse&) const = default;
};

// "authorization" for a bearer token, else the required header's name.
std::string_view auth_header_name(const plugin::EndpointAuth& auth);

// Which token let a request in.
enum class TokenKind {
  Session,
  // The agents' own token: only contexts on the agent allow-list.
  Agent,
};

// The first two steps, which need no state: the path (404), then the authentication (401).
// Either the answer, or the context id the path names (percent-decoded once; none for the bare
// endpoint path) and the kind of token.
struct Routed {
  std::optional<EndpointResponse> answer;
  std::optional<std::string> context_id;
  TokenKind token = TokenKind::Session;
};
Routed route_request(const CredentialEndpoint& endpoint, const EndpointRequest& request);

// The provider's stored default context, as read from its file.
struct StoredDefault {
  // None: no default is stored, or the file could not be read.
  std::optional<std::string> context_id;
};

struct Decision {
  enum class Kind {
    // `answer` is the whole answer (404, 401, 503 without a context, 403 for an agent).
    Answer,
    // `cached` is a fresh cache entry for the context.
    Cached,
    // `context_id` has no fresh entry: the plug-in is asked.
    Fetch,
    // The path names no context, and the state has no active one or the stored default
    // changed on disk: the stored default decides, which is a file read; decide again with it.
    ReadDefault,
  };
  static Decision answered(EndpointResponse answer) {
    return Decision{Kind::Answer, std::move(answer), nullptr, {}};
  }
  static Decision cached_entry(const CachedCredentials& entry) {
    return Decision{Kind::Cached, std::nullopt, &entry, {}};
  }
  static Decision fetch(std::string context_id) {
    return Decision{Kind::Fetch, std::nullopt, nullptr, std::move(context_id)};
  }
  static Decision read_default() { return Decision{Kind::ReadDefault, std::nullopt, nullptr, {}}; }

  Kind kind = Kind::Answer;
  std::optional<EndpointResponse> answer;
  // Points into the provider state that was decided on: it lasts as long as that state.
  const CachedCredentials* cached = nullptr;
  std::string context_id;
};

// Decides what the request gets from the provider's state (null: the daemon has none) at `now`.
// `stored_default` is given once it has been read; without it, a request that needs it gets
// ReadDefault. Makes no plug-in call and takes no lock but the agent gate's.
Decision decide_request(const CredentialEndpoint& endpoint, const EndpointRequest& request,
                        const ProviderState* provider, plugin::Timestamp now,
                        const StoredDefault* stored_default = nullptr);

// The whole answer to one request: the decision, then, when it says so, the stored default and
// the plug-in (with the inline refresh and one retry). Never fails.
boost::asio::awaitable<EndpointResponse>
handle_credential_request(std::shared_ptr<DaemonState> state,
                          std::shared_ptr<const CredentialEndpoint> endpoint,
                          EndpointRequest request);

// The answer for a cache entry.
EndpointResponse cached_response(const CachedCredentials& cached);

} // namespace vantor::core
