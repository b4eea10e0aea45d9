/*
 * Implements the AWS provider's plugin interface by passing its settings and its AwsWorld of side
 * effects (clock, environment, retry sleeper, progress output, browser) to the free functions of
 * the provider's other modules. Each network operation builds a fresh client from
 * world_.client_options for the SSO region rather than keeping one. Settings come from
 * aws_settings_from_config, and the session token and port they hold feed the endpoint, shell and
 * context environments, while agents use their own endpoint token. Console sign-in picks the
 * federation endpoint from an environment override or the SSO region, then exchanges the sign-in
 * address for a login address.
 */
#include "providers/aws/provider.hpp"

#include "core/session.hpp"
#include "providers/aws/auth.hpp"
#include "providers/aws/console.hpp"
#include "providers/aws/contexts.hpp"
#include "providers/aws/credentials.hpp"
#include "providers/aws/endpoint.hpp"
#include "providers/aws/portal_client.hpp"
#include "providers/aws/refresh.hpp"

#include "util/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include <iostream>

namespace vantor::providers::aws {

// Example: with no region setting and no default region, both sso_region and default_region become
// kDefaultSsoRegion; setting only "region" makes it the default region too.
AwsSettings aws_settings_from_config(const core::ProviderConfig& config,
                                     std::string session_token) {
  AwsSettings settings;
  settings.sso_region = config.setting_text("region").value_or(kDefaultSsoRegion);
  settings.default_region = config.default_region.value_or(settings.sso_region);
  settings.session_token = std::move(session_token);
  settings.profiles = config.profiles;
  settings.port = config.credential_port(kDefaultPort);
  return settings;
}

// Only the region differs between calls; the environment, retry sleeper, jitter and limits are
// copied from the world each time.
AwsClientOptions AwsWorld::client_options(const std::string& region) const {
  AwsClientOptions options;
  options.region = region;
  options.env = env;
  options.sleeper = retry_sleeper;
  options.random_wait = retry_jitter;
  options.limits = limits;
  return options;
}

// Progress text goes to stderr and is flushed at once, so partial lines appear while a login waits
// for the browser.
AwsWorld default_aws_world(std::filesystem::path config_dir) {
  AwsWorld world;
  world.progress = [](std::string_view text) { std::cerr << text << std::flush; };
  world.status_line = util::stderr_status_line;
  world.open_browser = [](const std::string& url) { return util::open_in_browser(url); };
  world.config_dir = std::move(config_dir);
  return world;
}

AwsProvider::AwsProvider(AwsSettings settings, AwsWorld world)
    : settings_(std::move(settings)), world_(std::move(world)) {}

plugin::Async<plugin::AuthTokens> AwsProvider::login(const core::ProviderConfig& config) const {
  co_return co_await device_login(config, world_);
}

plugin::Async<plugin::AuthTokens>
AwsProvider::refresh_tokens(const plugin::AuthTokens& tokens) const {
  // Token refresh goes to the OIDC service of the SSO region, whatever region the contexts use.
  const SsoOidcTokenClient client(world_.client_options(settings_.sso_region));
  co_return co_await refresh_aws_tokens(tokens, client, world_.clock);
}

plugin::Async<std::vector<plugin::Context>>
AwsProvider::list_contexts(const plugin::AuthTokens& tokens) const {
  const PortalClient portal(world_.client_options(settings_.sso_region));
  // Erased when the listing ends, before the command prints what it found.
  std::shared_ptr<util::StatusLine> line;
  if (world_.status_line) {
    line = world_.status_line();
  }
  ListingProgress progress;
  if (line) {
    // The lambda keeps its own shared copy of line, so the line lives as long as the progress
    // callback does.
    progress = [line](const ListingCounts& counts) { line->show(listing_progress_text(counts)); };
  }
  co_return co_await list_aws_contexts(tokens, portal, settings_.default_region, settings_.profiles,
                                       std::move(progress));
}

plugin::Async<plugin::ContextCredentials>
AwsProvider::get_credentials(const plugin::AuthTokens& tokens,
                             const plugin::Context& context) const {
  const PortalClient portal(world_.client_options(settings_.sso_region));
  co_return co_await get_aws_credentials(tokens, context, portal, world_.clock);
}

std::optional<plugin::Context> AwsProvider::context_for_id(std::string_view id) const {
  return aws_context_for_id(id, settings_.default_region, settings_.profiles);
}

plugin::Async<std::monostate> AwsProvider::end_session(const plugin::AuthTokens& tokens) const {
  // Without an access token there is no session to end, so this succeeds without sending a
  // request.
  const std::string access_token = tokens.secret("access_token");
  if (access_token.empty()) {
    co_return std::monostate{};
  }
  AwsClientOptions options = world_.client_options(settings_.sso_region);
  // Best effort on the way out: no retries, and a short wait.
  options.max_attempts = 1;
  // Each limit only shrinks to kLogoutTimeLimit; a configured limit that is already shorter stays
  // as it is.
  options.limits.connect_timeout =
      std::min<std::chrono::milliseconds>(options.limits.connect_timeout, kLogoutTimeLimit);
  options.limits.total_timeout =
      std::min<std::chrono::milliseconds>(options.limits.total_timeout, kLogoutTimeLimit);
  const PortalClient portal(std::move(options));
  auto reply = co_await portal.logout(access_token);
  // A token the portal no longer takes has no session left to end.
  if (!reply && !reply.error().is_service_error("UnauthorizedException")) {
    co_return plugin::ProviderError::other(
        fmt::format("Logout failed: {}", reply.error().description()));
  }
  co_return std::monostate{};
}

std::optional<plugin::FirstRunSetup>
AwsProvider::first_run_setup(const core::ProviderConfig& config) const {
  // A non-empty start_url means setup is done; a missing or empty one starts the prompts, where
  // the start URL is required and the region defaults to kDefaultSsoRegion.
  if (const auto url = config.setting_text("start_url"); url && !url->empty()) {
    return std::nullopt;
  }
  return plugin::FirstRunSetup{
      "AWS Identity Center not configured. Let's set it up.\n\n",
      {{"start_url", "Enter your SSO start URL (e.g., https://my-company.awsapps.com/start)",
        std::nullopt, "SSO start URL is required"},
       {"region", "Enter your SSO region", kDefaultSsoRegion, ""}}};
}

plugin::EndpointSpec AwsProvider::endpoint_spec() const {
  return aws_endpoint_spec(settings_.session_token, settings_.port);
}

plugin::EnvVars AwsProvider::shell_env(std::uint16_t port) const {
  // A port of 0 means the configured port; any other value replaces it for this shell only.
  return aws_shell_env(settings_.session_token, port == 0 ? settings_.port : port);
}

plugin::PromptSegment AwsProvider::prompt_segment(const plugin::Context& context) const {
  return aws_prompt_segment(context);
}

std::string AwsProvider::session_status(const plugin::AuthTokens& tokens,
                                        const plugin::SessionFacts& facts) const {
  std::string lines;
  // Example: an expiry 90 seconds after now gives 90; zero or less prints "expired", whatever the
  // health check below reports.
  const auto remaining =
      std::chrono::duration_cast<std::chrono::seconds>(tokens.session_expires_at - facts.now)
          .count();
  lines += remaining <= 0 ? std::string("  SSO token: expired\n")
                          : fmt::format("  SSO token: {}\n", util::remaining_text(remaining));
  // Only a session that cannot be renewed sends the user to sign in again.
  switch (core::session_health(&tokens, facts.now, facts.needs_login)) {
  case core::SessionHealth::NeedsLogin:
    lines += fmt::format("  SSO session ended — run: tvk login {}\n", kProviderId);
    break;
  case core::SessionHealth::Renewable:
    lines += facts.daemon_running
                 ? "  Auto-refresh: on — renewed at the daemon's next check\n"
                 : "  Auto-refresh: off (daemon not running) — the next command renews it\n";
    break;
  case core::SessionHealth::Valid:
    lines += facts.daemon_running ? "  Auto-refresh: on\n"
                                  : "  Auto-refresh: off (daemon not running)\n";
    break;
  }
  if (facts.default_context) {
    lines += fmt::format("  Default context: {} ({})\n", facts.default_context->display_name,
                         facts.default_context->region);
  }
  return lines;
}

plugin::EnvVars AwsProvider::context_env(const plugin::Context& context) const {
  return aws_context_env(context, settings_.session_token, settings_.port);
}

plugin::EnvVars AwsProvider::default_env(const plugin::Context& context, std::uint16_t port) const {
  // As in shell_env, port 0 selects settings_.port.
  return aws_default_env(context, settings_.session_token, port == 0 ? settings_.port : port);
}

// Only a URI of the aws_context_env form names a context; an unset variable or the aws_shell_env
// form gives none.
std::optional<std::string> AwsProvider::shell_context_id(const util::EnvLookup& env) const {
  const auto uri = env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  return uri ? aws_uri_context_id(*uri) : std::nullopt;
}

// The agent goes through the endpoint like a switched shell, with the agents' token; its region
// is the context's, as for exec.
plugin::Result<plugin::CredentialEnv>
AwsProvider::agent_env(const plugin::Context& context, const plugin::AgentAccess& access) const {
  // Uses settings_.port with the agents' token; the removals drop the caller's region variables
  // when the context has none.
  return plugin::CredentialEnv{aws_context_env(context, access.endpoint_token(), settings_.port),
                               aws_region_removals(context)};
}

std::vector<plugin::ContextColumn> AwsProvider::context_columns() const {
  return {{"Account", "account_name", 30}, {"Role", "role_name", 25}};
}

void AwsProvider::apply_profiles(std::vector<plugin::Context>& contexts,
                                 const std::vector<core::ProfileConfig>& profiles) const {
  apply_aws_profiles(contexts, profiles);
}

void AwsProvider::mark_dangerous(std::vector<plugin::Context>& contexts) const {
  mark_dangerous_aws_contexts(contexts);
}

void AwsProvider::apply_table_overrides(std::vector<plugin::Context>& contexts,
                                        const std::vector<core::ProfileConfig>& profiles) const {
  // The same two steps as mark_dangerous and apply_profiles, with the dangerous marking done
  // first.
  mark_dangerous_aws_contexts(contexts);
  apply_aws_profiles(contexts, profiles);
}

plugin::Result<plugin::CredentialEnv>
AwsProvider::credential_env(const plugin::Context& context,
                            const plugin::ContextCredentials& credentials) const {
  return aws_credential_env(context, credentials);
}

std::string AwsProvider::federation_endpoint_in_use() const {
  // An empty override counts as unset, so the endpoint then follows the SSO region.
  std::optional<std::string> override_base = world_.env(kSigninEndpointVariable);
  if (override_base && override_base->empty()) {
    override_base.reset();
  }
  return federation_endpoint(override_base, settings_.sso_region);
}

plugin::Result<std::string>
AwsProvider::console_url(const plugin::Context& /*context*/,
                         const plugin::ContextCredentials& credentials) const {
  std::string endpoint;
  // An exception from the endpoint lookup becomes a provider error instead of escaping
  // console_url.
  try {
    endpoint = federation_endpoint_in_use();
  } catch (const std::exception& error) {
    return plugin::ProviderError::other(error.what());
  }
  return aws_console_url(credentials, endpoint);
}

plugin::Async<std::string> AwsProvider::console_sign_in(std::string url,
                                                        const plugin::Context& context) const {
  // The address asks for a sign-in token, whose JSON reply a browser would only show: exchange
  // it here for the login address that signs the browser in.
  std::optional<std::string> failure;
  // The co_await is inside the try, so an exception from the exchange is caught as well; its
  // message is kept and returned after the handler.
  try {
    std::string endpoint = federation_endpoint_in_use();
    std::string destination = aws_console_destination(context.region, settings_.sso_region);
    // An empty destination means the region's partition has no console, which is reported as an
    // error before any request is made.
    if (destination.empty()) {
      throw std::runtime_error(fmt::format(
          "The AWS console is not available in the partition of region {}", context.region));
    }
    auto signing_in = aws_console_signin(std::move(url), std::move(endpoint),
                                         std::move(destination), world_.limits);
    co_return plugin::Result<std::string>(co_await std::move(signing_in));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  co_return plugin::ProviderError::other(std::move(*failure));
}

plugin::PromptSegment aws_prompt_segment(const plugin::Context& context) {
  const auto value = [&](const char* key) -> std::optional<std::string> {
    auto it = context.metadata.find(key);
    return it == context.metadata.end() ? std::nullopt : std::optional(it->second);
  };
  // Example: no alias, account_name "dev" and no role_name give the label "dev/?" and the segment
  // text "aws:dev/?".
  const std::string label = value("alias").value_or(
      fmt::format("{}/{}", value("account_name").value_or("?"), value("role_name").value_or("?")));
  std::string color;
  // A color in the metadata wins; otherwise a dangerous or production tag gives red, and every
  // other context gets green.
  if (auto explicit_color = value("color")) {
    color = *explicit_color;
  } else if (context.has_tag("dangerous") || context.has_tag("production")) {
    color = "red";
  } else {
    color = "green";
  }
  return {fmt::format("aws:{}", label), color};
}

} // namespace vantor::providers::aws
