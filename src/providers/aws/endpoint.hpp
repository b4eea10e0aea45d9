// How shells and SDKs find the AWS provider's loopback credential endpoint.
#pragma once

#include "plugin/mod.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::providers::aws {

inline constexpr const char* kCredentialsPath = "/credentials";

// Variables through which SDKs would take credentials from somewhere else than the endpoint a
// child is pointed at; agents' children never get them, whatever their context's provider.
inline constexpr const char* kAmbientCredentialVariables[] = {
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "AWS_PROFILE",
    "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
    "AWS_WEB_IDENTITY_TOKEN_FILE",
    "AWS_ROLE_ARN",
};
bool is_ambient_credential_variable(std::string_view name);

// Path "/credentials", no headers, the session token as bearer token, the given port.
plugin::EndpointSpec aws_endpoint_spec(const std::string& session_token, std::uint16_t port);

// AWS_CONTAINER_CREDENTIALS_FULL_URI (no context id: the endpoint serves the active context)
// and AWS_CONTAINER_AUTHORIZATION_TOKEN.
plugin::EnvVars aws_shell_env(const std::string& session_token, std::uint16_t port);

// What a shell switched to `context` gets: AWS_REGION and AWS_DEFAULT_REGION (when the context
// has a region), AWS_CONTAINER_CREDENTIALS_FULL_URI naming the context (percent-encoded where a
// URL path cannot hold a character of its id), the bearer token.
plugin::EnvVars aws_context_env(const plugin::Context& context, const std::string& session_token,
                                std::uint16_t port);

// What a child process started for `context` must lose: for a context without a region, the
// caller's AWS_DEFAULT_REGION and AWS_REGION, chosen for another account (an empty value would
// make SDKs fail on ""; without them the SDK's own default applies). Nothing otherwise.
std::vector<std::string> aws_region_removals(const plugin::Context& context);

// What a new shell without a context of its own gets for the stored default `context`: the
// variables of aws_context_env on `port`, so that the shell's SDKs ask for the context its
// prompt names, whatever default is stored later.
plugin::EnvVars aws_default_env(const plugin::Context& context, const std::string& session_token,
                                std::uint16_t port);
// The context id in a credentials URL of the aws_context_env form
// ("http://localhost:{port}/credentials/{id}"); none for any other text, the URL without an id
// (aws_shell_env) included; the id percent-decoded, as it was exported.
std::optional<std::string> aws_uri_context_id(std::string_view uri);

} // namespace vantor::providers::aws
