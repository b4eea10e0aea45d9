/*
 * Sends the three SSO OIDC operations as JSON POSTs through one ServiceCaller bound to the SsoOidc
 * service, and turns each JSON reply into its typed reply struct. Each operation builds its body,
 * awaits post, passes an error from the call through unchanged, and only otherwise hands the JSON
 * to its read_*_reply function. The readers fill every member through a ReplyReader and check its
 * error once at the end, so a wrongly typed member fails the whole reply instead of yielding a
 * partly filled one.
 */
#include "providers/aws/oidc_client.hpp"

namespace vantor::providers::aws {

namespace {

// Every operation here posts with no query and no extra headers; delivery defaults to Repeatable,
// and create_token is the only caller that may pass AtMostOnce.
boost::asio::awaitable<AwsResult<nlohmann::json>>
post(const ServiceCaller& caller, const char* path, nlohmann::json body,
     Delivery delivery = Delivery::Repeatable) {
  util::QueryParams no_query;
  util::HttpHeaders no_headers;
  co_return co_await caller.call(util::HttpMethod::Post, path, no_query, std::move(no_headers),
                                 std::move(body), delivery);
}

} // namespace

// All four members are read before the single error check, so the caller gets either a complete
// reply or the reader's error, never a partial struct.
AwsResult<RegisterClientReply> read_register_client_reply(const nlohmann::json& reply) {
  ReplyReader read(reply, "RegisterClient");
  RegisterClientReply result;
  result.client_id = read.text("clientId");
  result.client_secret = read.text("clientSecret");
  result.client_id_issued_at = read.integer("clientIdIssuedAt");
  result.client_secret_expires_at = read.integer("clientSecretExpiresAt");
  if (read.error()) {
    return *read.error();
  }
  return result;
}

AwsResult<StartDeviceAuthorizationReply>
read_start_device_authorization_reply(const nlohmann::json& reply) {
  ReplyReader read(reply, "StartDeviceAuthorization");
  StartDeviceAuthorizationReply result;
  result.device_code = read.text("deviceCode");
  result.user_code = read.text("userCode");
  result.verification_uri = read.text("verificationUri");
  result.verification_uri_complete = read.text("verificationUriComplete");
  // The 32-bit fields use integer32, while RegisterClient's timestamps use the 64-bit integer
  // reader.
  result.expires_in = read.integer32("expiresIn");
  result.interval = read.integer32("interval");
  if (read.error()) {
    return *read.error();
  }
  return result;
}

AwsResult<CreateTokenReply> read_create_token_reply(const nlohmann::json& reply) {
  ReplyReader read(reply, "CreateToken");
  CreateTokenReply result;
  result.access_token = read.text("accessToken");
  result.refresh_token = read.text("refreshToken");
  result.token_type = read.text("tokenType");
  result.expires_in = read.integer32("expiresIn");
  if (read.error()) {
    return *read.error();
  }
  return result;
}

// All three operations share caller_, built once for the SsoOidc service from the given options.
OidcClient::OidcClient(AwsClientOptions options)
    : caller_(AwsService::SsoOidc, std::move(options)) {}

boost::asio::awaitable<AwsResult<RegisterClientReply>>
OidcClient::register_client(const RegisterClientRequest& request) const {
  // Named locals: GCC 12 mishandles braced temporaries inside co_await expressions.
  nlohmann::json body{{"clientName", request.client_name},
                      {"clientType", request.client_type},
                      {"scopes", request.scopes}};
  auto reply = co_await post(caller_, "/client/register", std::move(body));
  if (!reply) {
    co_return std::move(reply).error();
  }
  co_return read_register_client_reply(reply.value());
}

boost::asio::awaitable<AwsResult<StartDeviceAuthorizationReply>>
OidcClient::start_device_authorization(const StartDeviceAuthorizationRequest& request) const {
  nlohmann::json body{{"clientId", request.client_id},
                      {"clientSecret", request.client_secret},
                      {"startUrl", request.start_url}};
  auto reply = co_await post(caller_, "/device_authorization", std::move(body));
  if (!reply) {
    co_return std::move(reply).error();
  }
  co_return read_start_device_authorization_reply(reply.value());
}

boost::asio::awaitable<AwsResult<CreateTokenReply>>
OidcClient::create_token(const CreateTokenRequest& request) const {
  nlohmann::json body{{"clientId", request.client_id},
                      {"clientSecret", request.client_secret},
                      {"grantType", request.grant_type}};
  // Only members present in the request are added; a request with neither a device code nor a
  // refresh token sends just the client credentials and the grant type.
  if (request.device_code) {
    body["deviceCode"] = *request.device_code;
  }
  // A refresh token that the service rotates works once: a refresh is never sent again once it
  // may have reached the service. A device-code poll is asked again anyway.
  const Delivery delivery = request.refresh_token ? Delivery::AtMostOnce : Delivery::Repeatable;
  if (request.refresh_token) {
    body["refreshToken"] = *request.refresh_token;
  }
  auto reply = co_await post(caller_, "/token", std::move(body), delivery);
  if (!reply) {
    co_return std::move(reply).error();
  }
  co_return read_create_token_reply(reply.value());
}

} // namespace vantor::providers::aws
