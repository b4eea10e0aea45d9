// The threads that serve the credential endpoints. Each endpoint thread runs an io_context of
// its own, on which every endpoint it serves has one task (serve_credential_endpoint); the task
// runs that endpoint's serving loop on a thread of its own, which owns its connections from
// accept to close and answers what the cache can answer, on its own snapshot of the daemon
// state. A request that needs the plug-in or the stored default is posted to the task's
// io_context and handled there (handle_credential_request); its answer comes back to the loop
// through a mailbox (a list under a mutex, and an eventfd that wakes the loop), and the loop
// writes it. Besides the snapshots and the mailbox, the threads share only the plug-in calls
// that DaemonState makes on the daemon's executor, so that one fetch serves every thread that
// waits for it.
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
