#include "targets.hpp"

#include "daemon_world.hpp"

namespace vantor::fuzz {

void rpc_line(std::string_view data) {
  DaemonWorld& world = daemon_world();
  const std::string reply =
      world.run(core::answer_rpc_line(world.state, std::string(data), world.rpc));
  // One line, always: {"result":...} or {"error":...}.
  if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1 ||
      !(reply.starts_with("{\"result\":") || reply.starts_with("{\"error\":"))) {
    __builtin_trap();
  }
}

} // namespace vantor::fuzz
