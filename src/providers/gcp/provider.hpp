// The Google Cloud provider: everything goes through the outside gcloud program, which keeps
// the user's sign-in and application-default credentials.
#pragma once

#include "core/config.hpp"
#include "plugin/mod.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::providers::gcp {

class GcpProvider final : public plugin::ProviderPlugin {
public:
  static constexpr std::string_view kDefaultRegion = "us-central1";
  static constexpr std::uint16_t kDefaultPort = 9912;
  static constexpr std::string_view kSegmentColor = "blue";

  // From the "gcp" table of the configuration (an all-default one when there is none):
  // `default_region`, else us-central1; `profiles`; `port`, else 9912.
  explicit GcpProvider(const core::ProviderConfig& config);

  const std::string& region() const { return region_; }
  const std::vector<core::ProfileConfig>& profiles() const { return profiles_; }
  std::uint16_t port() const { return port_; }
  // `gcloud_timeout_seconds`, else kGcloudTimeLimit: how long one unattended gcloud run may take.
  std::chrono::milliseconds gcloud_limit() const { return gcloud_limit_; }

  std::string_view id() const override;
  std::string_view display_name() const override;
  plugin::Async<plugin::AuthTokens> login(const core::ProviderConfig& config) const override;
  plugin::Async<plugin::AuthTokens> refresh_tokens(const plugin::AuthTokens& tokens) const override;
  plugin::Async<std::vector<plugin::Context>>
  list_contexts(const plugin::AuthTokens& tokens) const override;
  plugin::Async<plugin::ContextCredentials>
  get_credentials(const plugin::AuthTokens& tokens, const plugin::Context& context) const override;
  bool has_credential_endpoint() const override { return false; }
  plugin::EndpointSpec endpoint_spec() const override;
  plugin::EnvVars shell_env(std::uint16_t port) const override;
  plugin::PromptSegment prompt_segment(const plugin::Context& context) const override;
  // The account gcloud signed in with and whether its application-default credentials serve.
  std::string session_status(const plugin::AuthTokens& tokens,
                             const plugin::SessionFacts& facts) const override;
  plugin::EnvVars context_env(const plugin::Context& context) const override;
  std::optional<std::string> shell_context_id(const util::EnvLookup& env) const override;
  std::string_view segment_color() const override { return kSegmentColor; }
  void apply_profiles(std::vector<plugin::Context>& contexts,
                      const std::vector<core::ProfileConfig>& profiles) const override;
  void mark_dangerous(std::vector<plugin::Context>& contexts) const override;
  plugin::Result<std::monostate> adopt_default(const plugin::Context& context) const override;
  plugin::Result<plugin::CredentialEnv> agent_env(const plugin::Context& context,
                                                  const plugin::AgentAccess& access) const override;
  plugin::Result<plugin::CredentialEnv>
  credential_env(const plugin::Context& context,
                 const plugin::ContextCredentials& credentials) const override;
  plugin::Result<std::string>
  console_url(const plugin::Context& context,
              const plugin::ContextCredentials& credentials) const override;
  plugin::Async<plugin::AuthTokens>
  out_of_band_reauth(const core::ProviderConfig& config) const override;

private:
  std::string region_;
  std::vector<core::ProfileConfig> profiles_;
  std::uint16_t port_;
  std::chrono::milliseconds gcloud_limit_;
};

} // namespace vantor::providers::gcp
