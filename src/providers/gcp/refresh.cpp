/*
 * Renews a Google Cloud session by asking gcloud for an access token and, on success, moving the
 * session expiry to now plus the session lifetime.
 */
#include "providers/gcp/refresh.hpp"

#include "providers/gcp/auth.hpp"
#include "providers/gcp/gcloud.hpp"

#include <string>

namespace vantor::providers::gcp {

using plugin::AuthTokens;
using plugin::Result;

AuthTokens renew_gcp_session(const AuthTokens& tokens, plugin::Timestamp now) {
  AuthTokens renewed = tokens;
  // With `now` = T, the expiry becomes T + kGcpSessionLifetime; every other field is copied
  // unchanged.
  renewed.session_expires_at = now + kGcpSessionLifetime;
  return renewed;
}

boost::asio::awaitable<Result<AuthTokens>> refresh_gcp_tokens(const AuthTokens& tokens,
                                                              std::chrono::milliseconds limit) {
  // Copied before the first suspension: the caller may abandon this operation.
  const AuthTokens current = tokens;
  auto task = fetch_gcloud_access_token(limit);
  const Result<std::string> token = co_await std::move(task);
  // Any gcloud failure, including RefreshTokenExpired, is returned as is; the clock is read only
  // after gcloud answers.
  if (!token.ok()) {
    co_return token.error();
  }
  co_return renew_gcp_session(current, plugin::now_utc());
}

} // namespace vantor::providers::gcp
