// Google Cloud credentials (an access token in a small JSON document) and the console address.
#pragma once

#include "plugin/mod.hpp"
#include "providers/gcp/gcloud.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::providers::gcp {

// The variables that make gcloud or Google's client libraries act as another identity or bill
// another project than the one of the context: a child started for a Google Cloud context never
// gets them, so that it acts as the signed-in account alone.
inline constexpr const char* kAmbientIdentityVariables[] = {
    "GOOGLE_APPLICATION_CREDENTIALS",         // a key file for the client libraries
    "GOOGLE_CLOUD_QUOTA_PROJECT",             // the client libraries' billing project
    "CLOUDSDK_CORE_ACCOUNT",                  // gcloud's account
    "CLOUDSDK_AUTH_IMPERSONATE_SERVICE_ACCOUNT",
    "CLOUDSDK_AUTH_CREDENTIAL_FILE_OVERRIDE", // gcloud's credential file
    "CLOUDSDK_AUTH_ACCESS_TOKEN_FILE",        // a token file that wins over the token we hand
    "CLOUDSDK_BILLING_QUOTA_PROJECT",         // gcloud's billing project
};

// How long we let a token printed by gcloud count as valid.
inline constexpr std::chrono::seconds kGcpTokenLifetime{3300};

// {"access_token":"...","expires_in":3300,"token_type":"Bearer"}, compact, in that order.
plugin::Result<std::string> gcp_token_payload(std::string_view access_token);

// The credentials for one context from a token, valid until `now` plus the token lifetime.
plugin::Result<plugin::ContextCredentials> gcp_credentials(const std::string& context_id,
                                                           std::string_view access_token,
                                                           plugin::Timestamp now);

// An application-default access token from gcloud (on the blocking pool) for the context.
boost::asio::awaitable<plugin::Result<plugin::ContextCredentials>>
get_gcp_credentials(const plugin::Context& context,
                    std::chrono::milliseconds limit = kGcloudTimeLimit);

// The context's project: its `project_id` metadata, else its id.
std::string gcp_project_id(const plugin::Context& context);

// What a shell switched to `context` gets: GOOGLE_CLOUD_PROJECT and CLOUDSDK_CORE_PROJECT.
plugin::EnvVars gcp_context_env(const plugin::Context& context);

// The project a shell was switched to by `use` without --default (its segment token carries the
// override flag, and the project variables name it); none for a shell that follows the stored
// default, or whose project variables are not ours.
std::optional<std::string> gcp_shell_project(const util::EnvLookup& env);

// What an agent gets for `context`: CLOUDSDK_AUTH_ACCESS_TOKEN, then the project variables.
plugin::CredentialEnv gcp_agent_env(const plugin::Context& context, const std::string& access_token);

// The access token of the credential document (left out when the document cannot be read) and
// the context's project.
plugin::CredentialEnv gcp_credential_env(const plugin::Context& context,
                                         const plugin::ContextCredentials& credentials);

// The console's dashboard for the context's project.
std::string gcp_console_url(const plugin::Context& context);

} // namespace vantor::providers::gcp
