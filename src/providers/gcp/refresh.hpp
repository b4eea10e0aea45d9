// Refreshing a Google Cloud session: proving that gcloud can still mint an access token.
#pragma once

#include "plugin/mod.hpp"
#include "providers/gcp/gcloud.hpp"

#include <boost/asio/awaitable.hpp>

namespace vantor::providers::gcp {

// A copy of `tokens` whose session runs from `now`; account, backend and the refresh expiry
// stay as they were.
plugin::AuthTokens renew_gcp_session(const plugin::AuthTokens& tokens, plugin::Timestamp now);

// Asks gcloud (on the blocking pool) for an access token and, when it gets one, renews the
// session. RefreshTokenExpired when gcloud needs a new sign-in. The token itself is dropped.
boost::asio::awaitable<plugin::Result<plugin::AuthTokens>>
refresh_gcp_tokens(const plugin::AuthTokens& tokens,
                   std::chrono::milliseconds limit = kGcloudTimeLimit);

} // namespace vantor::providers::gcp
