// Renewal of an IAM Identity Center session with the OIDC refresh-token grant.
#pragma once

#include "plugin/mod.hpp"
#include "providers/aws/oidc_client.hpp"
#include "util/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vantor::providers::aws {

struct OidcTokenResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::int32_t expires_in = 0;
};

struct OidcRefreshError {
  enum class Kind {
    // The grant was refused: only an interactive sign-in helps.
    RefreshRejected,
    // The client registration behind the session is no longer accepted.
    ClientRegistrationExpired,
    Network,
    Failed,
  };
  Kind kind = Kind::Failed;
  std::string message;
};

using OidcRefreshResult = util::Expected<OidcTokenResponse, OidcRefreshError>;

// The one service call of a refresh, replaceable in tests.
class OidcTokenClient {
public:
  virtual ~OidcTokenClient() = default;
  virtual boost::asio::awaitable<OidcRefreshResult>
  refresh_oidc_token(const std::string& client_id, const std::string& client_secret,
                     const std::string& refresh_token) const = 0;
};

// CreateToken with the refresh-token grant on the SSO OIDC service.
class SsoOidcTokenClient final : public OidcTokenClient {
public:
  explicit SsoOidcTokenClient(AwsClientOptions options);
  boost::asio::awaitable<OidcRefreshResult>
  refresh_oidc_token(const std::string& client_id, const std::string& client_secret,
                     const std::string& refresh_token) const override;

private:
  OidcClient oidc_;
};

// How a failed refresh-token grant is classified.
OidcRefreshError classify_refresh_error(const AwsError& error);

// New tokens for `tokens`: the new access token (and refresh token when one is returned), the
// session expiry measured from the clock reading before the call, the refresh expiry kept.
plugin::Async<plugin::AuthTokens>
refresh_aws_tokens(const plugin::AuthTokens& tokens, const OidcTokenClient& client,
                   const std::function<plugin::Timestamp()>& clock);

} // namespace vantor::providers::aws
