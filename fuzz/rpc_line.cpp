/*
 * Feeds one fuzzed line to the daemon's RPC handler on a shared fixture and traps unless the reply
 * is exactly one newline-terminated result or error object.
 */
#include "targets.hpp"

#include "daemon_fixture.hpp"

namespace vantor::fuzz {

void rpc_line(std::string_view data) {
  DaemonFixture& fixture = daemon_fixture();
  const std::string reply =
      fixture.run(core::answer_rpc_line(fixture.state, std::string(data), fixture.rpc));
  // One line, always: {"result":...} or {"error":...}.
  if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1 ||
      !(reply.starts_with("{\"result\":") || reply.starts_with("{\"error\":"))) {
    __builtin_trap();
  }
}

} // namespace vantor::fuzz
