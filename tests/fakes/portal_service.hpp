// The IAM Identity Center portal of a large organisation, as the real service behaves, on a
// FakeSso: accounts with roles, 20 a page, every answer some tens of milliseconds late, a quota of
// ListAccountRoles calls a second past which it answers 429 TooManyRequestsException, and the
// access tokens it accepts (any other is refused with UnauthorizedException, as a session that
// the service ended early is). It counts the calls of each operation.
#pragma once

#include "fakes/fake_sso.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vantor::testing {

struct PortalOrganisation {
  std::size_t accounts = 300;
  std::size_t page_size = 20;
  // The roles of every account, in the order listed.
  std::vector<std::string> roles = {"ReadOnly"};
  std::chrono::milliseconds delay{40};
  // ListAccountRoles calls a second once the burst is spent; 0: never throttled.
  double roles_per_second = 20;
  double burst = 20;
  std::set<std::string> access_tokens = {"sso-access"};
};

struct PortalCounts {
  std::size_t list_accounts = 0;
  std::size_t list_account_roles = 0;
  std::size_t get_role_credentials = 0;
  // Answered 429, and refused for the token (these are among the calls above).
  std::size_t throttled = 0;
  std::size_t refused = 0;
};

class PortalService {
public:
  // Installs the three operations' handlers on `sso`, which must outlive this.
  PortalService(FakeSso& sso, PortalOrganisation organisation);
  PortalService(const PortalService&) = delete;
  PortalService& operator=(const PortalService&) = delete;

  // The account ids "500000000000", "500000000001", ... and names "team-0", "team-1", ...
  static std::string account_id(std::size_t index);
  static std::string account_name(std::size_t index);
  // Every context id ("{account}/{role}") the organisation lists, in the portal's order.
  std::vector<std::string> context_ids() const;

  void accept_token(const std::string& token);
  void refuse_token(const std::string& token);
  PortalCounts counts() const;

private:
  // What the handlers answer from. They share it, so that an answer still on its way when this
  // goes (the fake serves on its own thread, and one fake may outlive several organisations)
  // finds it whole.
  struct State;
  std::shared_ptr<State> state_;
};

} // namespace vantor::testing
