#include "targets.hpp"

#include "daemon_fixture.hpp"

namespace vantor::fuzz {

void endpoint_request(std::string_view data) {
  DaemonFixture& fixture = daemon_fixture();
  core::EndpointRequest request;
  const std::size_t split = data.find('\n');
  request.target = std::string(data.substr(0, split));
  if (split != std::string_view::npos) {
    request.auth_header = std::string(data.substr(split + 1));
  }
  const core::Routed routed = core::route_request(*fixture.endpoint, request);
  const core::EndpointResponse response =
      fixture.run(core::handle_credential_request(fixture.state, fixture.endpoint, request));
  // Without the token nothing but a refusal; a refusal of the routing is the whole answer.
  const bool authorised =
      request.auth_header && request.auth_header->find("session-token") != std::string::npos;
  if ((!authorised && response.status == 200) || (routed.answer && *routed.answer != response)) {
    __builtin_trap();
  }
}

} // namespace vantor::fuzz
