/*
 * Wraps an application-default access token from gcloud into per-context credentials, and builds
 * the environment handed to shells and agents. get_gcp_credentials fetches the token on the
 * blocking pool and stores it in the JSON document from gcp_token_payload. gcp_credential_env
 * later reads that document back through access_token_of, so the two must agree on the three
 * member names and types. Each environment built here sets the project variables from
 * gcp_project_id and lists every ambient identity variable for removal.
 */
#include "providers/gcp/credentials.hpp"

#include "core/exports.hpp"
#include "providers/gcp/auth.hpp"
#include "providers/gcp/gcloud.hpp"
#include "util/http_client.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <iterator>
#include <optional>

namespace vantor::providers::gcp {

using plugin::ContextCredentials;
using plugin::Result;

Result<std::string> gcp_token_payload(std::string_view access_token) {
  try {
    // ordered_json keeps insertion order, so the dump always reads access_token, expires_in,
    // token_type; with the 3300 s lifetime, expires_in is 3300.
    nlohmann::ordered_json payload;
    payload["access_token"] = std::string(access_token);
    payload["expires_in"] = kGcpTokenLifetime.count();
    payload["token_type"] = "Bearer";
    return payload.dump();
  } catch (const std::exception& e) {
    return plugin::ProviderError::other(std::string("Failed to serialize GCP credentials: ") +
                                        e.what());
  }
}

Result<ContextCredentials> gcp_credentials(const std::string& context_id,
                                           std::string_view access_token, plugin::Timestamp now) {
  auto payload = gcp_token_payload(access_token);
  if (!payload.ok()) {
    return payload.error();
  }
  ContextCredentials credentials;
  credentials.provider_id = std::string(kGcpProviderId);
  credentials.context_id = context_id;
  credentials.payload = std::move(payload).value();
  // With now at 10:00:00 the credentials expire at 10:55:00, matching the expires_in written into
  // the payload.
  credentials.expires_at = now + kGcpTokenLifetime;
  return credentials;
}

boost::asio::awaitable<Result<ContextCredentials>>
get_gcp_credentials(const plugin::Context& context, std::chrono::milliseconds limit) {
  // Copied before the first suspension: the caller may abandon this operation.
  const std::string context_id = context.id;
  auto task = fetch_gcloud_access_token(limit);
  const Result<std::string> token = co_await std::move(task);
  if (!token.ok()) {
    co_return token.error();
  }
  // The time is read after the token arrives, so the expiry counts from receipt rather than from
  // the request.
  co_return gcp_credentials(context_id, token.value(), plugin::now_utc());
}

std::string gcp_project_id(const plugin::Context& context) {
  const auto it = context.metadata.find("project_id");
  // Falls back to the id, so a context without that metadata still names a project.
  return it == context.metadata.end() ? context.id : it->second;
}

plugin::EnvVars gcp_context_env(const plugin::Context& context) {
  const std::string project = gcp_project_id(context);
  return {{"GOOGLE_CLOUD_PROJECT", project}, {"CLOUDSDK_CORE_PROJECT", project}};
}

std::optional<std::string> gcp_shell_project(const util::EnvLookup& env) {
  const std::optional<std::string> segments = env("VORN_VANTOR_SEGMENTS");
  if (!segments) {
    return std::nullopt;
  }
  bool overridden = false;
  // Each segment for the gcp key overwrites the flag, so only the last one decides; its token must
  // end in ":1" for the shell to count as overridden.
  for (const auto& [key, token] : core::parse_segments(*segments)) {
    if (key == kGcpProviderId) {
      overridden = token.ends_with(":1");
    }
  }
  if (!overridden) {
    return std::nullopt;
  }
  // CLOUDSDK_CORE_PROJECT is tried first, and an empty value is skipped like an unset one.
  for (const char* name : {"CLOUDSDK_CORE_PROJECT", "GOOGLE_CLOUD_PROJECT"}) {
    if (auto project = env(name); project && !project->empty()) {
      return project;
    }
  }
  return std::nullopt;
}

namespace {

std::vector<std::string> identity_removals() {
  return {std::begin(kAmbientIdentityVariables), std::end(kAmbientIdentityVariables)};
}

} // namespace

plugin::CredentialEnv gcp_agent_env(const plugin::Context& context,
                                    const std::string& access_token) {
  // The token comes first in `set`, and the project variables are appended after it.
  plugin::CredentialEnv env{{{"CLOUDSDK_AUTH_ACCESS_TOKEN", access_token}}, identity_removals()};
  for (auto& pair : gcp_context_env(context)) {
    env.set.push_back(std::move(pair));
  }
  return env;
}

namespace {

// The access token of a credential document; all three members are required.
std::optional<std::string> access_token_of(const std::string& payload) {
  // Parsing with exceptions off gives a discarded value for malformed text, and that value is not
  // an object, so bad payloads yield nothing instead of throwing.
  const nlohmann::json document = nlohmann::json::parse(payload, nullptr, false);
  if (!document.is_object()) {
    return std::nullopt;
  }
  const auto token = document.find("access_token");
  const auto expires_in = document.find("expires_in");
  const auto token_type = document.find("token_type");
  // expires_in must be an integer; a float such as 3300.0 makes the whole document unreadable.
  if (token == document.end() || !token->is_string() || expires_in == document.end() ||
      !expires_in->is_number_integer() || token_type == document.end() ||
      !token_type->is_string()) {
    return std::nullopt;
  }
  return token->get<std::string>();
}

} // namespace

plugin::CredentialEnv gcp_credential_env(const plugin::Context& context,
                                         const plugin::ContextCredentials& credentials) {
  plugin::CredentialEnv env{{}, identity_removals()};
  // An unreadable payload leaves the token out, but the project variables are still set and the
  // identity variables still removed.
  if (auto token = access_token_of(credentials.payload)) {
    env.set.emplace_back("CLOUDSDK_AUTH_ACCESS_TOKEN", std::move(*token));
  }
  for (auto& pair : gcp_context_env(context)) {
    env.set.push_back(std::move(pair));
  }
  return env;
}

std::string gcp_console_url(const plugin::Context& context) {
  const std::string project = gcp_project_id(context);
  // The project is percent-encoded so that no text can add query keys or a fragment.
  return util::build_url("https://console.cloud.google.com", "/home/dashboard",
                         {{"project", project}})
      .value();
}

} // namespace vantor::providers::gcp
