#include "providers/aws/endpoint.hpp"

#include "util/url_path.hpp"

#include <fmt/format.h>

namespace vantor::providers::aws {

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

plugin::EnvVars aws_context_env(const plugin::Context& context, const std::string& session_token,
                                std::uint16_t port) {
  plugin::EnvVars env;
  if (!context.region.empty()) {
    env.emplace_back("AWS_REGION", context.region);
    env.emplace_back("AWS_DEFAULT_REGION", context.region);
  }
  env.emplace_back("AWS_CONTAINER_CREDENTIALS_FULL_URI",
                   fmt::format("http://localhost:{}{}/{}", port, kCredentialsPath,
                               util::percent_encode_path(context.id)));
  env.emplace_back("AWS_CONTAINER_AUTHORIZATION_TOKEN", fmt::format("Bearer {}", session_token));
  return env;
}

} // namespace vantor::providers::aws
