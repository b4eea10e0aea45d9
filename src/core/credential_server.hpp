// The loopback credential endpoint: AWS SDKs (container-credentials form) ask it over HTTP/1.1
// for the credentials of a context.
//
// Request handling is separate from connections: route_request and handle_credential_request map
// one request to one response; the connection loop only moves bytes (and answers from the cache
// itself, with the same steps, when it can).
#pragma once

#include "core/agent_gate.hpp"
#include "core/connection_budget.hpp"
#include "core/daemon.hpp"
#include "plugin/mod.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The bytes of one answer on the wire: status line, headers (content-type for JSON, the
// connection header the request's keep-alive needs, content-length) and, unless the request was
// a HEAD, the body. `version` is the request's (11 for HTTP/1.1).
std::string wire_response(const EndpointResponse& answer, unsigned version, bool keep_alive,
                          bool head);

// A listener on 127.0.0.1 at `port` with address reuse and a backlog of SOMAXCONN, close-on-exec.
// Port 0 takes a free one. Throws boost::system::system_error.
boost::asio::ip::tcp::acceptor
bind_credential_listener(const boost::asio::any_io_executor& executor, std::uint16_t port);

// The listening sockets of one endpoint, one per serving thread, all on one port (each thread
// accepts on its own socket; the kernel spreads connections over them). Sharing the port is
// limited to this group: a lock named after the port keeps every other daemon out, and the port
// is probed before the group binds, so another program holding it is seen too.
class CredentialListeners {
public:
  CredentialListeners() = default;
  ~CredentialListeners();
  CredentialListeners(CredentialListeners&& other) noexcept;
  CredentialListeners& operator=(CredentialListeners&& other) noexcept;
  CredentialListeners(const CredentialListeners&) = delete;
  CredentialListeners& operator=(const CredentialListeners&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t size() const { return sockets_.size(); }
  // Hands the socket over to an acceptor on `executor`.
  boost::asio::ip::tcp::acceptor take(std::size_t index,
                                      const boost::asio::any_io_executor& executor);
  // Copies (close-on-exec descriptors, the caller's to close) of the group's other sockets
  // still held, so that the thread of socket `index` can take connections the kernel queued
  // for a busy one.
  std::vector<int> neighbours(std::size_t index) const;

private:
  friend CredentialListeners bind_credential_listeners(std::uint16_t port, std::size_t count);
  void close();
  std::uint16_t port_ = 0;
  int lock_ = -1;
  std::vector<int> sockets_;
};

// `count` listeners on 127.0.0.1 at `port` (0: a free one). A port held by anyone else, another
// daemon of this program included, throws boost::system::system_error with address_in_use;
// other failures throw it with their own code.
CredentialListeners bind_credential_listeners(std::uint16_t port, std::size_t count);

// Accepts connections until cancelled and serves them on a thread of its own, which the task
// starts and, when cancelled, stops and joins; a connection never leaves it. Requests that the
// cached path cannot answer are handled on the task's executor. The thread also accepts on
// `neighbours` (the group's other sockets), which it closes: the kernel wakes a thread that is
// waiting for each new connection, so a thread that is held up does not hold up the
// connections queued for its own socket. A failed accept (out of descriptors, say) is retried
// after a short pause. Past the budget the oldest idle connection of this thread is closed to
// make room, or, when none is idle, the new one is. Connections are dropped at the state's
// connection limit. A null budget is made from the descriptor limit. What the thread needs is
// made when this is called; failing that throws boost::system::system_error.
boost::asio::awaitable<void> serve_credential_endpoint(
    boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const CredentialEndpoint> endpoint,
    std::shared_ptr<DaemonState> state, std::shared_ptr<ConnectionBudget> budget = nullptr,
    std::vector<int> neighbours = {});

} // namespace vantor::core
