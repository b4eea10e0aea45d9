/*
 * Renews an IAM Identity Center session through the OIDC CreateToken call with the refresh-token
 * grant. refresh_aws_tokens checks the stored secrets and the refresh window, then asks an
 * OidcTokenClient for new tokens. SsoOidcTokenClient sends that request through OidcClient, and
 * classify_refresh_error sorts a failed call into the four OidcRefreshError kinds, which
 * refresh_aws_tokens maps onto ProviderError values.
 */
#include "providers/aws/refresh.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace vantor::providers::aws {

using plugin::AuthTokens;
using plugin::ProviderError;

SsoOidcTokenClient::SsoOidcTokenClient(AwsClientOptions options) : oidc_(std::move(options)) {}

// The service-code checks run before the text search, so a refused grant whose description
// mentions a connection still counts as RefreshRejected and not as Network.
OidcRefreshError classify_refresh_error(const AwsError& error) {
  using Kind = OidcRefreshError::Kind;
  // Refusals that another attempt would meet again: only a new sign-in helps.
  for (const char* rejected : {"ExpiredTokenException", "InvalidGrantException",
                               "UnauthorizedClientException", "AccessDeniedException"}) {
    if (error.is_service_error(rejected)) {
      return {Kind::RefreshRejected, {}};
    }
  }
  if (error.is_service_error("InvalidClientException")) {
    return {Kind::ClientRegistrationExpired, {}};
  }
  // Failures that are not one of the service codes above are sorted by a case-sensitive substring
  // search of the description.
  const std::string description = error.description();
  for (std::string_view word : {"timeout", "connection", "ConnectorError"}) {
    if (description.find(word) != std::string::npos) {
      return {Kind::Network, fmt::format("Token refresh network error: {}", description)};
    }
  }
  return {Kind::Failed, fmt::format("Token refresh failed: {}", description)};
}

boost::asio::awaitable<OidcRefreshResult>
SsoOidcTokenClient::refresh_oidc_token(const std::string& client_id,
                                       const std::string& client_secret,
                                       const std::string& refresh_token) const {
  CreateTokenRequest request{client_id, client_secret, kRefreshTokenGrant, std::nullopt,
                             refresh_token};
  auto reply = co_await oidc_.create_token(request);
  if (!reply) {
    co_return classify_refresh_error(reply.error());
  }
  // Only the fields a refresh needs are copied, and either token may be absent. refresh_aws_tokens
  // rejects a reply without an access token.
  co_return OidcTokenResponse{reply.value().access_token, reply.value().refresh_token,
                              reply.value().expires_in};
}

plugin::Async<AuthTokens> refresh_aws_tokens(const AuthTokens& tokens,
                                             const OidcTokenClient& client,
                                             const std::function<plugin::Timestamp()>& clock) {
  // An absent or empty refresh token can only be replaced by signing in again, so it is reported
  // the same way as an expired one.
  const auto refresh_token = tokens.secrets.find("refresh_token");
  if (refresh_token == tokens.secrets.end() || refresh_token->second.empty()) {
    co_return ProviderError::refresh_token_expired();
  }
  const auto client_id = tokens.secrets.find("client_id");
  if (client_id == tokens.secrets.end()) {
    co_return ProviderError::other("Missing client_id in stored tokens");
  }
  const auto client_secret = tokens.secrets.find("client_secret");
  if (client_secret == tokens.secrets.end()) {
    co_return ProviderError::other("Missing client_secret in stored tokens");
  }
  // The clock is read before the call, so the session expiry is measured from before the round
  // trip. For example, expires_in 3600 read at t gives t + 3600 s, even if the reply arrives
  // seconds later.
  const plugin::Timestamp now = clock();
  // The refresh window is set once at sign-in and never extended.
  if (tokens.refresh_expires_at <= now) {
    co_return ProviderError::refresh_token_expired();
  }

  auto reply = co_await client.refresh_oidc_token(client_id->second, client_secret->second,
                                                  refresh_token->second);
  if (!reply) {
    const OidcRefreshError& error = reply.error();
    // RefreshRejected falls through to the ClientRegistrationExpired case.
    switch (error.kind) {
    case OidcRefreshError::Kind::RefreshRejected:
    // The session's client is unknown to the service (expired, or another region's): a new
    // sign-in registers one. Callers mark the provider as needing login and say how.
    case OidcRefreshError::Kind::ClientRegistrationExpired:
      co_return ProviderError::refresh_token_expired();
    case OidcRefreshError::Kind::Network:
      co_return ProviderError::network(error.message);
    case OidcRefreshError::Kind::Failed:
      // Failed leaves the switch and is reported as a generic error with the classifier's message.
      break;
    }
    co_return ProviderError::other(error.message);
  }
  const OidcTokenResponse& response = reply.value();
  if (!response.access_token) {
    co_return ProviderError::other("No access token in refresh response");
  }
  // Starts from a copy, so client_id, client_secret and refresh_expires_at are kept. The refresh
  // token is replaced only when the reply carries one.
  AuthTokens refreshed = tokens;
  refreshed.provider_id = "aws";
  refreshed.secrets["access_token"] = *response.access_token;
  if (response.refresh_token) {
    refreshed.secrets["refresh_token"] = *response.refresh_token;
  }
  refreshed.session_expires_at = now + std::chrono::seconds(response.expires_in);
  co_return refreshed;
}

} // namespace vantor::providers::aws
