// The IAM Identity Center portal operations the AWS provider calls: ListAccounts,
// ListAccountRoles (one page per call; the caller pages), GetRoleCredentials and Logout.
#pragma once

#include "providers/aws/service_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantor::providers::aws {

struct AccountInfo {
  std::optional<std::string> account_id;
  std::optional<std::string> account_name;
  std::optional<std::string> email_address;
};

struct ListAccountsRequest {
  std::string access_token;
  // Absent on the first call.
  std::optional<std::string> next_token;
  std::optional<std::int32_t> max_results;
};

struct ListAccountsReply {
  std::vector<AccountInfo> accounts;
  // Absent (or empty) on the last page.
  std::optional<std::string> next_token;
};

struct RoleInfo {
  std::optional<std::string> role_name;
  std::optional<std::string> account_id;
};

struct ListAccountRolesRequest {
  std::string access_token;
  std::string account_id;
  std::optional<std::string> next_token;
  std::optional<std::int32_t> max_results;
};

struct ListAccountRolesReply {
  std::vector<RoleInfo> roles;
  std::optional<std::string> next_token;
};

struct GetRoleCredentialsRequest {
  std::string access_token;
  std::string account_id;
  std::string role_name;
};

struct RoleCredentials {
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  // Milliseconds since the Unix epoch; 0 when absent.
  std::int64_t expiration = 0;
};

struct GetRoleCredentialsReply {
  std::optional<RoleCredentials> role_credentials;
};

// The readers of the three replies (a JSON object): a member of the wrong type is a response
// error naming the operation.
AwsResult<ListAccountsReply> read_list_accounts_reply(const nlohmann::json& reply);
AwsResult<ListAccountRolesReply> read_list_account_roles_reply(const nlohmann::json& reply);
AwsResult<GetRoleCredentialsReply> read_get_role_credentials_reply(const nlohmann::json& reply);

// The portal's read calls share one quota: a client paces its calls with one limiter (the
// options' own, else one of its own), so that the requests of one listing slow down together
// when the portal throttles.
class PortalClient {
public:
  explicit PortalClient(AwsClientOptions options = {});

  const std::string& endpoint() const { return caller_.endpoint(); }
  const util::AdaptiveLimiter& limiter() const { return *limiter_; }

  boost::asio::awaitable<AwsResult<ListAccountsReply>>
  list_accounts(const ListAccountsRequest& request) const;
  boost::asio::awaitable<AwsResult<ListAccountRolesReply>>
  list_account_roles(const ListAccountRolesRequest& request) const;
  boost::asio::awaitable<AwsResult<GetRoleCredentialsReply>>
  get_role_credentials(const GetRoleCredentialsRequest& request) const;
  // Ends the sign-in session of `access_token` at the service: its tokens stop working.
  boost::asio::awaitable<AwsResult<std::monostate>> logout(const std::string& access_token) const;

private:
  struct Paced {
    AwsClientOptions options;
  };
  explicit PortalClient(Paced paced);

  std::shared_ptr<util::AdaptiveLimiter> limiter_;
  ServiceCaller caller_;
};

} // namespace vantor::providers::aws
