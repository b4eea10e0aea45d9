/*
 * Builds the Google Cloud session record from the account gcloud reports as active. This happens
 * after either the terminal sign-in or the daemon's unattended application-default sign-in. gcloud
 * keeps the real credentials, so the record only names the account and stamps fixed lifetimes on
 * it.
 */
#include "providers/gcp/auth.hpp"

#include "util/unicode.hpp"

#include <utility>

namespace vantor::providers::gcp {

using plugin::AuthTokens;
using plugin::Result;

AuthTokens gcp_tokens_for_account(std::string account, plugin::Timestamp now) {
  AuthTokens tokens;
  tokens.provider_id = std::string(kGcpProviderId);
  tokens.secrets["account"] = std::move(account);
  tokens.secrets["backend"] = "gcloud";
  // With now at 12:00 the session ends at 12:55, while the refresh lifetime of 3650 days keeps the
  // record refreshable for about ten years.
  tokens.session_expires_at = now + kGcpSessionLifetime;
  tokens.refresh_expires_at = now + kGcpRefreshLifetime;
  return tokens;
}

AuthTokens gcp_tokens_from_active_account(std::chrono::milliseconds limit) {
  // Read before gcloud runs, so both lifetimes count from the start of the lookup, not from its
  // end.
  const auto now = plugin::now_utc();
  std::string account;
  // A failed or timed-out lookup is not an error here: the record is still built, with an empty
  // account.
  if (auto output = run_gcloud(gcloud_active_account_args(), limit); output.ok()) {
    account = std::string(util::trim_ascii(output.value()));
  }
  return gcp_tokens_for_account(std::move(account), now);
}

Result<AuthTokens> gcp_login(std::chrono::milliseconds limit) {
  if (auto present = require_gcloud(limit); !present.ok()) {
    return present.error();
  }
  if (auto step = run_gcloud_interactive(gcloud_login_args()); !step.ok()) {
    return step.error();
  }
  if (auto step = run_gcloud_interactive(gcloud_adc_login_args()); !step.ok()) {
    return step.error();
  }
  return gcp_tokens_from_active_account(limit);
}

boost::asio::awaitable<Result<AuthTokens>> gcp_out_of_band_reauth(std::chrono::milliseconds limit) {
  auto task = run_reauth_blocking([limit] { return run_gcloud_adc_login(kAdcLoginDeadline, limit); });
  const Result<Done> signed_in = co_await std::move(task);
  if (!signed_in.ok()) {
    co_return signed_in.error();
  }
  co_return gcp_tokens_from_active_account(limit);
}

} // namespace vantor::providers::gcp
