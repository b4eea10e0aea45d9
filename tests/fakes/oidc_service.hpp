// An SSO OIDC service that behaves like the real one, on a FakeSso: it knows only the clients
// registered at itself (a second instance stands for another region's service, which answers
// InvalidClientException 401 to them), approves a device authorization after a number of polls
// or some time, answers slow_down to polls that come sooner than it allows, lets its device
// codes expire, refreshes tokens until told to refuse the grant, and records the portal's
// Logout calls. Time is its clock's, so that tests with an injected clock can drive it.
#pragma once

#include "fakes/fake_sso.hpp"
#include "util/time.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantor::testing {

struct OidcServiceOptions {
  // Names the service's clients and tokens ("client-eu-west-1-1"): one instance per region.
  std::string region = "us-east-1";
  // The device authorization's `interval` and `expiresIn`; absent when nullopt.
  std::optional<int> interval = 1;
  std::optional<int> expires_in = 600;
  // The user approves at this poll (1 for the first one) ...
  std::optional<int> approve_at_poll = 1;
  // ... or once this long has passed since the device authorization.
  std::optional<std::chrono::seconds> approve_after;
  // A poll sooner than this after the previous one (or the authorization) is answered
  // SlowDownException; zero: never.
  std::chrono::seconds min_poll_gap{0};
  int token_lifetime = 28800;
  // The clock of expiries, approvals and poll gaps.
  std::function<util::Timestamp()> clock;
};

class OidcService {
public:
  explicit OidcService(FakeSso& fake, OidcServiceOptions options = {});
  OidcService(const OidcService&) = delete;
  OidcService& operator=(const OidcService&) = delete;

  // Every refresh grant from now on is refused with this kind ("InvalidGrantException", ...);
  // nothing: refresh grants succeed again.
  void refuse_refresh(std::optional<std::string> kind);
  // Forgets every client registered so far, as when a registration is deleted at the service.
  void forget_clients();

  // Client ids registered here, in order.
  std::vector<std::string> clients() const;
  // The device-code polls received, and the answers' kinds ("ok" for tokens).
  std::vector<std::string> poll_answers() const;
  // The gaps between the polls (the first measured from the device authorization).
  std::vector<std::chrono::milliseconds> poll_gaps() const;
  // Access tokens of the Logout calls, in order.
  std::vector<std::string> logouts() const;
  // The access tokens handed out so far.
  std::vector<std::string> access_tokens() const;

private:
  // Shared with the fake's handlers, which may still run while this object goes away.
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

} // namespace vantor::testing
