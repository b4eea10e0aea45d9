// What `use` makes of the credential endpoint's answer after a switch, from what the daemon says
// of the provider: a sign-in only when the session needs one, never for a fault of the service.
#pragma once

#include "core/daemon_control.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::cli {

// What the daemon's RPC status says of one provider's session.
enum class DaemonSession {
  Usable,     // active, with a session
  NeedsLogin, // no session, or one the provider refused
};

enum class ProbeAction {
  Serving,      // the endpoint serves the context
  NotServing,   // nothing answers, also after the restart the probe made: go on
  SignIn,       // the session needs a new sign-in
  Restart,      // the daemon refuses this session token, or neither its endpoint nor its
                // socket answers in time: a new daemon will
  ServiceFault, // the session is valid and the service failed: warn with its reason
};

struct ProbeVerdict {
  ProbeAction action = ProbeAction::Serving;
  std::string reason; // ServiceFault: the endpoint's answer
  bool operator==(const ProbeVerdict&) const = default;
};

// The decision, with nothing outside it: the endpoint's answer and, when the daemon answered
// its RPC status, what it says of the provider's session.
ProbeVerdict judge_probe(const core::EndpointAnswer& answer,
                         std::optional<DaemonSession> daemon_session);

// What the daemon of `config_dir` says of the provider's session over its RPC socket; none
// when it does not answer or does not know the provider.
boost::asio::awaitable<std::optional<DaemonSession>>
daemon_session_of(const std::filesystem::path& config_dir, std::string provider_id);

} // namespace vantor::cli
