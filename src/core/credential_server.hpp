// The loopback credential endpoint: AWS SDKs (container-credentials form) ask it over HTTP/1.1
// for the credentials of a context.
//
// Request handling is separate from connections: route_request and handle_credential_request map
// one request to one response; the connection loop only moves bytes.
#pragma once

#include "core/agent_gate.hpp"
#include "core/daemon.hpp"
#include "plugin/mod.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::core {

// What one endpoint serves.
struct CredentialEndpoint {
  std::string provider_id;
  // The endpoint path ("/credentials").
  std::string path;
  plugin::EndpointAuth auth;
  // Lets the agent token in for approved contexts only; none: the agent token is refused.
  std::shared_ptr<AgentGate> agent_gate = {};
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

// The first two steps, which need no state: the path (404), then the authentication (401).
// Either the answer, or the context id the path names (none for the bare endpoint path).
struct Routed {
  std::optional<EndpointResponse> answer;
  std::optional<std::string> context_id;
  // Authenticated with the agent token: the context must be approved for agents.
  bool agent = false;
};
Routed route_request(const CredentialEndpoint& endpoint, const EndpointRequest& request);

// The whole answer to one request. Never fails.
boost::asio::awaitable<EndpointResponse>
handle_credential_request(std::shared_ptr<DaemonState> state,
                          std::shared_ptr<const CredentialEndpoint> endpoint,
                          EndpointRequest request);

// Limits of what one request may send; anything larger ends the connection.
inline constexpr std::size_t kMaxRequestHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024;

// A listener on 127.0.0.1 at `port` with address reuse and a backlog of 128. Port 0 takes a free
// one. Throws boost::system::system_error.
boost::asio::ip::tcp::acceptor
bind_credential_listener(const boost::asio::any_io_executor& executor, std::uint16_t port);

// Accepts connections until accepting fails, each served by its own task on its own strand,
// under the state's connection limit.
boost::asio::awaitable<void>
serve_credential_endpoint(boost::asio::ip::tcp::acceptor acceptor,
                          std::shared_ptr<const CredentialEndpoint> endpoint,
                          std::shared_ptr<DaemonState> state);

// Serves one accepted connection: HTTP/1.1, persistent, every request to
// handle_credential_request; dropped when the state's connection limit is reached.
boost::asio::awaitable<void>
handle_endpoint_connection(boost::asio::ip::tcp::socket socket,
                           std::shared_ptr<const CredentialEndpoint> endpoint,
                           std::shared_ptr<DaemonState> state);

} // namespace vantor::core
