#include "targets.hpp"

#include "daemon_world.hpp"

namespace vantor::fuzz {

void endpoint_request(std::string_view data) {
  DaemonWorld& world = daemon_world();
  core::EndpointRequest request;
  const std::size_t split = data.find('\n');
  request.target = std::string(data.substr(0, split));
  if (split != std::string_view::npos) {
    request.auth_header = std::string(data.substr(split + 1));
  }
  const core::Routed routed = core::route_request(*world.endpoint, request);
  const core::EndpointResponse response =
      world.run(core::handle_credential_request(world.state, world.endpoint, request));
  // Without the token nothing but a refusal; a refusal of the routing is the whole answer.
  const bool authorised =
      request.auth_header && request.auth_header->find("session-token") != std::string::npos;
  if ((!authorised && response.status == 200) || (routed.answer && *routed.answer != response)) {
    __builtin_trap();
  }
}

} // namespace vantor::fuzz
