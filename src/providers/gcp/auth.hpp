// Google Cloud sign-in: the two interactive gcloud sign-ins, the daemon's unattended
// application-default sign-in, and the session record built from the active gcloud account.
#pragma once

#include "plugin/mod.hpp"
#include "providers/gcp/gcloud.hpp"
#include "util/blocking.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

namespace vantor::providers::gcp {

inline constexpr std::string_view kGcpProviderId = "gcp";

// gcloud keeps the real credentials; our session is only a record with fixed lifetimes.
inline constexpr std::chrono::minutes kGcpSessionLifetime{55};
inline constexpr std::chrono::hours kGcpRefreshLifetime{24 * 3650};

// The session record for an account (empty when unknown), created at `now`.
plugin::AuthTokens gcp_tokens_for_account(std::string account, plugin::Timestamp now);

// The session record for the active gcloud account; an account that cannot be read is left
// empty. Blocks the calling thread while gcloud runs.
plugin::AuthTokens gcp_tokens_from_active_account(std::chrono::milliseconds limit = kGcloudTimeLimit);

// The interactive sign-in (`auth login`, then `auth application-default login`), then the
// active account. Blocks the calling thread; the user answers gcloud on the terminal.
// `limit` bounds the runs that are not interactive.
plugin::Result<plugin::AuthTokens> gcp_login(std::chrono::milliseconds limit = kGcloudTimeLimit);

// Sign-in work on the blocking pool; a worker that throws or is abandoned gives LoginFailed
// "gcloud reauth task failed: ...".
template <class F> auto run_reauth_blocking(F work) {
  return detail::guarded_task(util::run_blocking(std::move(work)),
                              &plugin::ProviderError::login_failed, "gcloud reauth task failed: ");
}

// The daemon's re-authentication: the application-default sign-in on the blocking pool (killed
// after its deadline), then the active account on the awaiting task.
boost::asio::awaitable<plugin::Result<plugin::AuthTokens>>
gcp_out_of_band_reauth(std::chrono::milliseconds limit = kGcloudTimeLimit);

} // namespace vantor::providers::gcp
