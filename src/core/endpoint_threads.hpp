// The threads that serve the credential endpoints. Each runs an io_context of its own with one
// acceptor per endpoint, and a connection stays on the thread that accepted it: nothing on the
// way from a request to its answer is shared with another thread but the daemon state's
// snapshots.
#pragma once

#include "core/credential_listeners.hpp"
#include "core/credential_server.hpp"
#include "core/daemon.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace vantor::core {

// A credential endpoint as the daemon's start-up bound it.
struct BoundEndpoint {
  CredentialListeners listeners;
  std::shared_ptr<const CredentialEndpoint> endpoint;
};

// What the daemon hands the serving of its credential endpoints once daemon.pid is written.
struct EndpointServing {
  // In binding order; empty when no provider has a credential endpoint.
  std::vector<BoundEndpoint> bound;
  std::shared_ptr<DaemonState> state;
  // As many as each endpoint has listeners.
  std::size_t threads = 1;
  std::shared_ptr<ConnectionBudget> budget;
};

class EndpointThreads {
public:
  // 0: one thread per processor. Throws std::system_error when a thread cannot start.
  explicit EndpointThreads(std::size_t count = 0);
  // Ends every endpoint and its connections, then joins the threads.
  ~EndpointThreads();
  EndpointThreads(const EndpointThreads&) = delete;
  EndpointThreads& operator=(const EndpointThreads&) = delete;

  std::size_t size() const { return workers_.size(); }

  // Serves the endpoint on every thread, listener i on thread i; the listeners (and the port's
  // lock) are kept until the threads end. `listeners` holds size() sockets.
  void serve(CredentialListeners listeners, std::shared_ptr<const CredentialEndpoint> endpoint,
             std::shared_ptr<DaemonState> state, std::shared_ptr<ConnectionBudget> budget);

private:
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<CredentialListeners> held_;
};

// The daemon's serving part (DaemonWorld::credential_endpoints): serves every bound endpoint
// on `serving.threads` threads until the result is destroyed. None when nothing was bound, so
// that no thread starts.
std::unique_ptr<EndpointThreads> serve_bound_endpoints(EndpointServing serving);

} // namespace vantor::core
