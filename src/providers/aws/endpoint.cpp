#include "providers/aws/endpoint.hpp"

#include "util/url_path.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vantor::providers::aws {

bool is_ambient_credential_variable(std::string_view name) {
  // The match is exact and case-sensitive against the fixed list; a prefix or a differently cased
  // name does not count.
  return std::ranges::any_of(kAmbientCredentialVariables,
                             [&](const char* ambient) { return name == ambient; });
}

plugin::EndpointSpec aws_endpoint_spec(const std::string& session_token, std::uint16_t port) {
  plugin::EndpointSpec spec;
  spec.path = kCredentialsPath;
  spec.auth = plugin::BearerToken{session_token};
  spec.port = port;
  return spec;
}

plugin::EnvVars aws_shell_env(const std::string& session_token, std::uint16_t port) {
  return {
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI",
       fmt::format("http://localhost:{}{}", port, kCredentialsPath)},
      {"AWS_CONTAINER_AUTHORIZATION_TOKEN", fmt::format("Bearer {}", session_token)},
  };
}

namespace {

// Both names carry the same value; an empty region yields neither variable, never an empty one.
plugin::EnvVars region_env(const plugin::Context& context) {
  if (context.region.empty()) {
    return {};
  }
  return {{"AWS_REGION", context.region}, {"AWS_DEFAULT_REGION", context.region}};
}

} // namespace

plugin::EnvVars aws_context_env(const plugin::Context& context, const std::string& session_token,
                                std::uint16_t port) {
  plugin::EnvVars env = region_env(context);
  env.emplace_back("AWS_CONTAINER_CREDENTIALS_FULL_URI",
                   fmt::format("http://localhost:{}{}/{}", port, kCredentialsPath,
                               util::percent_encode_path(context.id)));
  env.emplace_back("AWS_CONTAINER_AUTHORIZATION_TOKEN", fmt::format("Bearer {}", session_token));
  return env;
}

std::vector<std::string> aws_region_removals(const plugin::Context& context) {
  if (!context.region.empty()) {
    return {};
  }
  return {"AWS_DEFAULT_REGION", "AWS_REGION"};
}

plugin::EnvVars aws_default_env(const plugin::Context& context, const std::string& session_token,
                                std::uint16_t port) {
  return aws_context_env(context, session_token, port);
}

std::optional<std::string> aws_uri_context_id(std::string_view uri) {
  constexpr std::string_view kHost = "http://localhost:";
  if (!uri.starts_with(kHost)) {
    return std::nullopt;
  }
  uri.remove_prefix(kHost.size());
  // Counts the port digits; a URL with no digits after the colon is rejected below.
  std::size_t digits = 0;
  while (digits < uri.size() && uri[digits] >= '0' && uri[digits] <= '9') {
    ++digits;
  }
  uri.remove_prefix(digits);
  const std::string prefix = fmt::format("{}/", kCredentialsPath);
  if (digits == 0 || !uri.starts_with(prefix) || uri.size() == prefix.size()) {
    return std::nullopt;
  }
  // The id went out percent-encoded (aws_context_env); a broken escape names no context.
  return util::percent_decode(uri.substr(prefix.size()));
}

} // namespace vantor::providers::aws
