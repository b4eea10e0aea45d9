/*
 * Implements the Google Cloud provider by handing each plugin operation to the gcp helper
 * functions or to a gcloud run. Every gcloud run gets the same time limit, which is read once from
 * the configuration at construction. Construction fixes the region, profiles, credential port and
 * that limit, and later calls only read them. The coroutine methods forward to awaitable helpers,
 * while `adopt_default` and `agent_env` start gcloud synchronously on the calling thread. Session
 * and prompt text come from token secrets and context metadata without running gcloud.
 */
#include "providers/gcp/provider.hpp"

#include "core/session.hpp"
#include "providers/gcp/auth.hpp"
#include "providers/gcp/contexts.hpp"
#include "providers/gcp/credentials.hpp"
#include "providers/gcp/gcloud.hpp"
#include "providers/gcp/refresh.hpp"

#include "util/unicode.hpp"

#include <fmt/format.h>

namespace vantor::providers::gcp {

using plugin::AuthTokens;
using plugin::Context;
using plugin::ContextCredentials;

namespace {

// The setting counts only as an exact 64-bit integer above zero; a float, a string, zero or a
// negative value falls back to kGcloudTimeLimit. For example, 30 gives 30s, while 0 or "30" gives
// 60s.
std::chrono::milliseconds configured_gcloud_limit(const core::ProviderConfig& config) {
  if (const toml::node* node = config.settings.get(kGcloudTimeoutSetting)) {
    if (const auto seconds = node->value_exact<std::int64_t>(); seconds && *seconds > 0) {
      return std::chrono::seconds(*seconds);
    }
  }
  return kGcloudTimeLimit;
}

} // namespace

GcpProvider::GcpProvider(const core::ProviderConfig& config)
    : region_(config.default_region.value_or(std::string(kDefaultRegion))),
      profiles_(config.profiles), port_(config.credential_port(kDefaultPort)),
      gcloud_limit_(configured_gcloud_limit(config)) {}

std::string_view GcpProvider::id() const { return kGcpProviderId; }

std::string_view GcpProvider::display_name() const { return "Google Cloud"; }

// The configuration argument is ignored; the limit stored at construction is used instead.
plugin::Async<AuthTokens> GcpProvider::login(const core::ProviderConfig& /*config*/) const {
  // gcloud talks to the user on the terminal, on this task's thread.
  co_return gcp_login(gcloud_limit_);
}

plugin::Async<AuthTokens> GcpProvider::refresh_tokens(const AuthTokens& tokens) const {
  co_return co_await refresh_gcp_tokens(tokens, gcloud_limit_);
}

plugin::Async<std::vector<Context>> GcpProvider::list_contexts(const AuthTokens& /*tokens*/) const {
  co_return co_await list_gcp_contexts(region_, profiles_, gcloud_limit_);
}

plugin::Async<ContextCredentials> GcpProvider::get_credentials(const AuthTokens& /*tokens*/,
                                                               const Context& context) const {
  co_return co_await get_gcp_credentials(context, gcloud_limit_);
}

// The path and the Metadata-Flavor header follow the token request of the Compute Engine metadata
// server; the port is the one fixed at construction.
plugin::EndpointSpec GcpProvider::endpoint_spec() const {
  plugin::EndpointSpec spec;
  spec.path = "/computeMetadata/v1/instance/service-accounts/default/token";
  spec.headers = {{"Metadata-Flavor", "Google"}};
  spec.auth = plugin::RequiredHeader{"Metadata-Flavor", "Google"};
  spec.port = port_;
  return spec;
}

// The port is ignored and no variables are set.
plugin::EnvVars GcpProvider::shell_env(std::uint16_t /*port*/) const { return {}; }

// The label is the "alias" metadata when present, else the display name. The color is the "color"
// metadata, else red for a dangerous or production tag, else blue. For example, alias "prod", tag
// production and no color give ("gcp:prod", "red").
plugin::PromptSegment GcpProvider::prompt_segment(const Context& context) const {
  const auto alias = context.metadata.find("alias");
  const std::string& label = alias == context.metadata.end() ? context.display_name : alias->second;
  std::string color = "blue";
  if (const auto chosen = context.metadata.find("color"); chosen != context.metadata.end()) {
    color = chosen->second;
  } else if (context.has_tag("dangerous") || context.has_tag("production")) {
    color = "red";
  }
  return {"gcp:" + label, color};
}

// Builds one indented, newline-ended line each for the account, the credential state and, when
// there is one, the default project.
std::string GcpProvider::session_status(const AuthTokens& tokens,
                                        const plugin::SessionFacts& facts) const {
  std::string lines;
  const auto account = tokens.secrets.find("account");
  // A missing or empty account secret falls back to the generic gcloud line.
  if (account != tokens.secrets.end() && !account->second.empty()) {
    // What gcloud printed, shown as text and never as terminal control.
    lines += fmt::format("  Account: {} (via gcloud)\n", util::printable(account->second));
  } else {
    lines += "  Managed by gcloud\n";
  }
  // Only NeedsLogin shows the re-login hint; any other health reports gcloud ADC.
  if (core::session_health(&tokens, facts.now, facts.needs_login) ==
      core::SessionHealth::NeedsLogin) {
    lines += fmt::format("  Reauth required — run: tvk login {}\n", kGcpProviderId);
  } else {
    lines += "  Credentials: gcloud ADC\n";
  }
  if (facts.default_context) {
    lines += fmt::format("  Default project: {}\n",
                         util::printable(facts.default_context->display_name));
  }
  return lines;
}

plugin::EnvVars GcpProvider::context_env(const Context& context) const {
  return gcp_context_env(context);
}

std::optional<std::string> GcpProvider::shell_context_id(const util::EnvLookup& env) const {
  return gcp_shell_project(env);
}

void GcpProvider::apply_profiles(std::vector<Context>& contexts,
                                 const std::vector<core::ProfileConfig>& profiles) const {
  apply_gcp_profiles(contexts, profiles);
}

void GcpProvider::mark_dangerous(std::vector<Context>& contexts) const {
  mark_dangerous_gcp_contexts(contexts);
}

plugin::Result<std::monostate> GcpProvider::adopt_default(const Context& context) const {
  // Runs `gcloud config set project` on the calling thread, so this call blocks for up to the
  // configured limit.
  const auto set = run_gcloud(gcloud_set_project_args(gcp_project_id(context)), gcloud_limit_);
  // Any gcloud failure is rewrapped as Other, keeping the original error's display text.
  if (!set) {
    return plugin::ProviderError::other(
        fmt::format("Failed to set gcloud project: {}", set.error().display()));
  }
  return std::monostate{};
}

plugin::Result<plugin::CredentialEnv>
GcpProvider::credential_env(const Context& context, const ContextCredentials& credentials) const {
  return gcp_credential_env(context, credentials);
}

plugin::Result<plugin::CredentialEnv>
GcpProvider::agent_env(const Context& context, const plugin::AgentAccess& access) const {
  // Without a session this fails before gcloud is ever started.
  if (!access.session()) {
    return plugin::ProviderError::other("Not authenticated for GCP. Run: tvk login gcp");
  }
  // The token is fetched synchronously on the calling thread, unlike the pooled fetch used in
  // refresh.
  auto token = gcloud_print_access_token(gcloud_limit_);
  if (!token) {
    return plugin::ProviderError::other(fmt::format(
        "GCP credentials unavailable ({}). Run: tvk login gcp", token.error().display()));
  }
  return gcp_agent_env(context, token.value());
}

plugin::Result<std::string>
GcpProvider::console_url(const Context& context, const ContextCredentials& /*credentials*/) const {
  return gcp_console_url(context);
}

// The configuration argument is ignored; only the stored limit is passed on.
plugin::Async<AuthTokens>
GcpProvider::out_of_band_reauth(const core::ProviderConfig& /*config*/) const {
  co_return co_await gcp_out_of_band_reauth(gcloud_limit_);
}

} // namespace vantor::providers::gcp
