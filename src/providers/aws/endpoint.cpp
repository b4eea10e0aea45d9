#include "providers/aws/endpoint.hpp"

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

namespace {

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
                   fmt::format("http://localhost:{}{}/{}", port, kCredentialsPath, context.id));
  env.emplace_back("AWS_CONTAINER_AUTHORIZATION_TOKEN", fmt::format("Bearer {}", session_token));
  return env;
}

plugin::EnvVars aws_default_env(const plugin::Context& context, const std::string& session_token,
                                std::uint16_t port) {
  plugin::EnvVars env = region_env(context);
  for (auto& pair : aws_shell_env(session_token, port)) {
    env.push_back(std::move(pair));
  }
  return env;
}

} // namespace vantor::providers::aws
