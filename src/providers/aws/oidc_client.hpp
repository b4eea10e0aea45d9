// The three SSO OIDC operations the AWS provider calls: RegisterClient,
// StartDeviceAuthorization and CreateToken.
#pragma once

#include "providers/aws/service_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantor::providers::aws {

inline constexpr const char* kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";
inline constexpr const char* kRefreshTokenGrant = "refresh_token";

struct RegisterClientRequest {
  std::string client_name;
  std::string client_type;
  std::vector<std::string> scopes;
};

struct RegisterClientReply {
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::int64_t client_id_issued_at = 0;
  // Seconds since the Unix epoch; 0 when absent.
  std::int64_t client_secret_expires_at = 0;
};

struct StartDeviceAuthorizationRequest {
  std::string client_id;
  std::string client_secret;
  std::string start_url;
};

struct StartDeviceAuthorizationReply {
  std::optional<std::string> device_code;
  std::optional<std::string> user_code;
  std::optional<std::string> verification_uri;
  std::optional<std::string> verification_uri_complete;
  // Seconds; 0 when absent.
  std::int32_t expires_in = 0;
  std::int32_t interval = 0;
};

struct CreateTokenRequest {
  std::string client_id;
  std::string client_secret;
  // kDeviceCodeGrant with device_code, or kRefreshTokenGrant with refresh_token.
  std::string grant_type;
  std::optional<std::string> device_code;
  std::optional<std::string> refresh_token;
};

struct CreateTokenReply {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  // Seconds; 0 when absent.
  std::int32_t expires_in = 0;
};

// The readers of the three replies (a JSON object): a member of the wrong type is a response
// error naming the operation.
AwsResult<RegisterClientReply> read_register_client_reply(const nlohmann::json& reply);
AwsResult<StartDeviceAuthorizationReply>
read_start_device_authorization_reply(const nlohmann::json& reply);
AwsResult<CreateTokenReply> read_create_token_reply(const nlohmann::json& reply);

class OidcClient {
public:
  explicit OidcClient(AwsClientOptions options = {});

  const std::string& endpoint() const { return caller_.endpoint(); }

  boost::asio::awaitable<AwsResult<RegisterClientReply>>
  register_client(const RegisterClientRequest& request) const;
  boost::asio::awaitable<AwsResult<StartDeviceAuthorizationReply>>
  start_device_authorization(const StartDeviceAuthorizationRequest& request) const;
  // Pending, slow-down, denied and expired answers of the device-code grant come back as
  // service errors at once (never retried): AuthorizationPendingException, SlowDownException,
  // AccessDeniedException, ExpiredTokenException.
  boost::asio::awaitable<AwsResult<CreateTokenReply>>
  create_token(const CreateTokenRequest& request) const;

private:
  ServiceCaller caller_;
};

} // namespace vantor::providers::aws
