// Role credentials, the credential document served to SDKs, and the console sign-in address.
#pragma once

#include "plugin/mod.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace vantor::providers::aws {

class PortalClient;

// The four members of the credential document; `expiration` as written there.
struct CredentialPayload {
  std::string access_key_id;
  std::string secret_access_key;
  std::string token;
  std::string expiration;
  bool operator==(const CredentialPayload&) const = default;
};

// {"AccessKeyId","Expiration","SecretAccessKey","Token"} compact, the expiry in whole seconds.
std::string credential_document(const std::string& access_key_id, plugin::Timestamp expiration,
                                const std::string& secret_access_key, const std::string& token);

// Reads a credential document (members in any order, others ignored).
plugin::Result<CredentialPayload> parse_credential_payload(std::string_view payload);

// The static keys of the credential document, the context's region (the caller's removed when it
// has none, `aws_region_removals`), and the removal of the container-endpoint variables, which
// SDKs would otherwise prefer.
plugin::Result<plugin::CredentialEnv>
aws_credential_env(const plugin::Context& context, const plugin::ContextCredentials& credentials);

// GetRoleCredentials for the account and role of `context`.
plugin::Async<plugin::ContextCredentials>
get_aws_credentials(const plugin::AuthTokens& tokens, const plugin::Context& context,
                    const PortalClient& portal, const std::function<plugin::Timestamp()>& clock);

// The getSigninToken request for the credentials at the federation endpoint `endpoint`.
plugin::Result<std::string> aws_console_url(const plugin::ContextCredentials& credentials,
                                            const std::string& endpoint);

} // namespace vantor::providers::aws
