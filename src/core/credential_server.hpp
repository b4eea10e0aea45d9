// The serving loop of the loopback credential endpoint: AWS SDKs (container-credentials form) ask
// it over HTTP/1.1 for the credentials of a context.
//
// The loop only moves bytes: it parses requests (http_framing.hpp), hands each to decide_request
// (the endpoint's one decision, credential_request.hpp) and sends what that decides, straight
// from the cache when it can; a request that needs the plug-in goes to handle_credential_request
// off the loop's thread. Its connections' bookkeeping is connection_table.hpp.
#pragma once

#include "core/connection_budget.hpp"
#include "core/credential_request.hpp"
#include "core/daemon.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vantor::core {

// Accepts connections until cancelled and serves them on a thread of its own, which the task
// starts and, when cancelled, stops and joins; a connection never leaves it. Requests that the
// cached path cannot answer are handled on the task's executor. The thread also accepts on
// `neighbours` (the group's other sockets), which it closes: the kernel wakes a thread that is
// waiting for each new connection, so a thread that is held up does not hold up the
// connections queued for its own socket. A failed accept (out of descriptors, say) is retried
// after a short pause. Past the budget the oldest idle connection of this thread is closed to
// make room, or, when none is idle, the new one is. Past the state's connection limit a
// connection ends at a request boundary (the limits in DaemonLimits). A null budget is made from
// the descriptor limit. What the thread needs is made when this is called; failing that throws
// boost::system::system_error.
boost::asio::awaitable<void> serve_credential_endpoint(
    boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const CredentialEndpoint> endpoint,
    std::shared_ptr<DaemonState> state, std::shared_ptr<ConnectionBudget> budget = nullptr,
    std::vector<int> neighbours = {});

} // namespace vantor::core
