// The AWS IAM Identity Center provider.
#pragma once

#include "core/config.hpp"
#include "plugin/mod.hpp"
#include "providers/aws/service_client.hpp"
#include "util/browser.hpp"
#include "util/http_client.hpp"
#include "util/status_line.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::providers::aws {

inline constexpr std::string_view kProviderId = "aws";
// The credential endpoint's port when the configuration sets none.
inline constexpr std::uint16_t kDefaultPort = 9911;
inline constexpr const char* kDefaultSsoRegion = "us-east-1";
// How long `logout` waits for the service to end the session.
inline constexpr std::chrono::seconds kLogoutTimeLimit{3};

// What the provider was built from; fixed for its lifetime.
struct AwsSettings {
  // Region of the portal and OIDC endpoints used for listing, credentials and refresh.
  std::string sso_region = kDefaultSsoRegion;
  // Region written into every context.
  std::string default_region = kDefaultSsoRegion;
  // Bearer token of the loopback credential endpoint.
  std::string session_token;
  std::vector<core::ProfileConfig> profiles;
  std::uint16_t port = kDefaultPort;
};

// Settings from the provider table "aws" (or an all-default one).
AwsSettings aws_settings_from_config(const core::ProviderConfig& config, std::string session_token);

using Clock = std::function<plugin::Timestamp()>;
using BrowserOpener = std::function<std::optional<util::BrowserError>(const std::string& url)>;

// Everything the provider reaches outside itself, so that tests can replace each piece.
struct AwsWorld {
  // Endpoint overrides (AWS_ENDPOINT_URL_SSO_OIDC, AWS_ENDPOINT_URL_SSO, AWS_ENDPOINT_URL,
  // AWS_ENDPOINT_URL_SIGNIN).
  EnvLookup env = process_env();
  // Pauses between attempts of one service call, and how long each is.
  Sleeper retry_sleeper = timer_sleeper();
  RandomWait retry_jitter = full_jitter();
  // Pauses of the device-authorization poll.
  Sleeper poll_sleeper = timer_sleeper();
  util::HttpLimits limits{};
  Clock clock = plugin::now_utc;
  // Progress texts of the sign-in, written as they are (standard error).
  std::function<void(std::string_view)> progress;
  // The line that shows how a listing goes; unset or giving nothing: none.
  std::function<std::unique_ptr<util::StatusLine>()> status_line;
  BrowserOpener open_browser;
  // Directory of the vault that caches the OIDC client registration.
  std::filesystem::path config_dir;

  AwsClientOptions client_options(const std::string& region) const;
};

// The production pieces: process environment, timers, system clock, standard error (and its
// status line when it is a terminal), the desktop's browser launchers, the vault in
// `config_dir`.
AwsWorld default_aws_world(std::filesystem::path config_dir);

class AwsProvider final : public plugin::ProviderPlugin {
public:
  AwsProvider(AwsSettings settings, AwsWorld world);

  const AwsSettings& settings() const { return settings_; }

  std::string_view id() const override { return kProviderId; }
  std::string_view display_name() const override { return "AWS Identity Center"; }
  plugin::Async<plugin::AuthTokens> login(const core::ProviderConfig& config) const override;
  plugin::Async<plugin::AuthTokens> refresh_tokens(const plugin::AuthTokens& tokens) const override;
  plugin::Async<std::vector<plugin::Context>>
  list_contexts(const plugin::AuthTokens& tokens) const override;
  plugin::Async<plugin::ContextCredentials>
  get_credentials(const plugin::AuthTokens& tokens, const plugin::Context& context) const override;
  std::optional<plugin::Context> context_for_id(std::string_view id) const override;
  // The portal's Logout with the session's access token: one attempt of at most a few seconds.
  plugin::Async<std::monostate> end_session(const plugin::AuthTokens& tokens) const override;
  // Asks for the portal's start URL and region while the configuration has no start URL.
  std::optional<plugin::FirstRunSetup>
  first_run_setup(const core::ProviderConfig& config) const override;
  bool has_credential_endpoint() const override { return true; }
  plugin::EndpointSpec endpoint_spec() const override;
  plugin::EnvVars shell_env(std::uint16_t port) const override;
  plugin::PromptSegment prompt_segment(const plugin::Context& context) const override;
  std::string session_status(const plugin::AuthTokens& tokens,
                             const plugin::SessionFacts& facts) const override;
  plugin::EnvVars context_env(const plugin::Context& context) const override;
  plugin::EnvVars default_env(const plugin::Context& context, std::uint16_t port) const override;
  std::optional<std::string> shell_context_id(const util::EnvLookup& env) const override;
  std::vector<plugin::ContextColumn> context_columns() const override;
  plugin::Result<plugin::CredentialEnv> agent_env(const plugin::Context& context,
                                                  const plugin::AgentAccess& access) const override;
  void apply_profiles(std::vector<plugin::Context>& contexts,
                      const std::vector<core::ProfileConfig>& profiles) const override;
  void mark_dangerous(std::vector<plugin::Context>& contexts) const override;
  void apply_table_overrides(std::vector<plugin::Context>& contexts,
                             const std::vector<core::ProfileConfig>& profiles) const override;
  plugin::Result<plugin::CredentialEnv>
  credential_env(const plugin::Context& context,
                 const plugin::ContextCredentials& credentials) const override;
  plugin::Result<std::string>
  console_url(const plugin::Context& context,
              const plugin::ContextCredentials& credentials) const override;
  plugin::Async<std::string> console_sign_in(std::string url,
                                             const plugin::Context& context) const override;
  bool console_address_is_secret() const override { return true; }

private:
  // The federation sign-in endpoint of the partition, or the override; throws when there is
  // none.
  std::string federation_endpoint_in_use() const;

  AwsSettings settings_;
  AwsWorld world_;
};

// "aws:{alias}" or "aws:{account}/{role}", coloured by the context's colour, its danger or
// production tag, else green.
plugin::PromptSegment aws_prompt_segment(const plugin::Context& context);

} // namespace vantor::providers::aws
