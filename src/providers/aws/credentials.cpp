/*
 * Fetches role credentials from the SSO portal and keeps them as a JSON payload.
 * get_aws_credentials calls GetRoleCredentials for the account and role in a context's metadata,
 * sorts portal failures into ProviderError kinds, and writes the keys and their expiry with
 * credential_document. parse_credential_payload reads that payload back for two users.
 * aws_credential_env builds a shell environment from it. aws_console_url builds the getSigninToken
 * request that the console sign-in exchanges. Failures are returned as error values rather than
 * thrown.
 */
#include "providers/aws/credentials.hpp"

#include "providers/aws/endpoint.hpp"
#include "providers/aws/portal_client.hpp"
#include "util/http_client.hpp"
#include "util/json_strict.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace vantor::providers::aws {

namespace {

using plugin::ProviderError;

bool contains(const std::string& text, std::string_view word) {
  return text.find(word) != std::string::npos;
}

// Milliseconds since the epoch as a time point; nothing when Timestamp cannot hold it.
std::optional<plugin::Timestamp> from_unix_millis(std::int64_t millis) {
  // Floors toward negative infinity so that rest is always 0 to 999. For example, -1500 ms first
  // gives seconds -1 and rest -500, which is corrected to -2 s plus 500 ms.
  std::int64_t seconds = millis / 1000;
  std::int64_t rest = millis % 1000;
  if (rest < 0) {
    seconds -= 1;
    rest += 1000;
  }
  // The bound is the int64 maximum divided by 10^9, about 9.2e9 seconds, so even a count in
  // nanoseconds of the result fits in int64.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds >= kMaxSeconds || seconds <= -kMaxSeconds) {
    return std::nullopt;
  }
  return plugin::Timestamp(std::chrono::seconds(seconds) + std::chrono::milliseconds(rest));
}

// The pointer refers into the context's own string, so it is valid only while the context and its
// metadata stay unchanged. Null tells a missing key apart from an empty value.
const char* metadata(const plugin::Context& context, const char* key) {
  auto it = context.metadata.find(key);
  return it == context.metadata.end() ? nullptr : it->second.c_str();
}

} // namespace

std::string credential_document(const std::string& access_key_id, plugin::Timestamp expiration,
                                const std::string& secret_access_key, const std::string& token) {
  // Expiration is written as RFC 3339 with no fractional digits. parse_credential_payload reads
  // these same four key names back.
  util::Json document = util::Json::object();
  document["AccessKeyId"] = access_key_id;
  document["Expiration"] = util::format_rfc3339_fixed(expiration, 0);
  document["SecretAccessKey"] = secret_access_key;
  document["Token"] = token;
  return document.dump();
}

plugin::Result<CredentialPayload> parse_credential_payload(std::string_view payload) {
  auto parsed = util::parse_json_object(payload);
  // Text that parses as JSON but is not an object is not rejected here. It falls through and fails
  // as a missing key.
  if (!parsed && !parsed.error().other_value) {
    return ProviderError::other(
        fmt::format("Failed to deserialize credential payload: {}", parsed.error().message));
  }
  // Any other value than an object lacks every key.
  const util::Json document = parsed ? std::move(parsed).value() : util::Json::object();
  // Values are read in the order of `keys` and passed to CredentialPayload by position, so both
  // must keep that order. A key that is present but not a string counts as missing.
  std::string values[4];
  const char* keys[4] = {"AccessKeyId", "SecretAccessKey", "Token", "Expiration"};
  for (int i = 0; i < 4; ++i) {
    const auto* value = document.contains(keys[i]) ? &document[keys[i]] : nullptr;
    if (value == nullptr || !value->is_string()) {
      return ProviderError::other(fmt::format("Missing {} in credential payload", keys[i]));
    }
    values[i] = value->get<std::string>();
  }
  return CredentialPayload{values[0], values[1], values[2], values[3]};
}

plugin::Result<plugin::CredentialEnv>
aws_credential_env(const plugin::Context& context, const plugin::ContextCredentials& credentials) {
  auto parsed = parse_credential_payload(credentials.payload);
  if (!parsed) {
    return parsed.error();
  }
  CredentialPayload payload = std::move(parsed).value();
  plugin::CredentialEnv env;
  env.set = {{"AWS_ACCESS_KEY_ID", std::move(payload.access_key_id)},
             {"AWS_SECRET_ACCESS_KEY", std::move(payload.secret_access_key)},
             {"AWS_SESSION_TOKEN", std::move(payload.token)}};
  // The static keys must win over an endpoint the shell may point at.
  env.remove = {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                "AWS_CONTAINER_AUTHORIZATION_TOKEN"};
  // The two region variables are set together, and only when the context has a region.
  if (!context.region.empty()) {
    env.set.emplace_back("AWS_DEFAULT_REGION", context.region);
    env.set.emplace_back("AWS_REGION", context.region);
  }
  for (auto& name : aws_region_removals(context)) {
    env.remove.push_back(std::move(name));
  }
  return env;
}

plugin::Async<plugin::ContextCredentials>
get_aws_credentials(const plugin::AuthTokens& tokens, const plugin::Context& context,
                    const PortalClient& portal, const std::function<plugin::Timestamp()>& clock) {
  // A missing access token is reported the same way as one the portal rejects.
  const auto access_token = tokens.secrets.find("access_token");
  if (access_token == tokens.secrets.end()) {
    co_return ProviderError::access_token_expired();
  }
  const char* account_id = metadata(context, "account_id");
  if (account_id == nullptr) {
    co_return ProviderError::context_not_found("Missing account_id in context");
  }
  const char* role_name = metadata(context, "role_name");
  if (role_name == nullptr) {
    co_return ProviderError::context_not_found("Missing role_name in context");
  }

  GetRoleCredentialsRequest request{access_token->second, account_id, role_name};
  auto reply = co_await portal.get_role_credentials(request);
  if (!reply) {
    const std::string description = reply.error().description();
    // Failures are sorted by the text of their description, in this order: unauthorized, then not
    // found or forbidden, then timeout or connection words, else other. For example, a text
    // holding both "timeout" and "ForbiddenException" gives context_not_found.
    if (contains(description, "UnauthorizedException") || contains(description, "unauthorized")) {
      co_return ProviderError::access_token_expired();
    }
    // The portal answers ForbiddenException ("No access") for an account or role the user
    // is not assigned, as it answers ResourceNotFoundException for one it does not know.
    if (contains(description, "ResourceNotFoundException") ||
        contains(description, "ForbiddenException")) {
      co_return ProviderError::context_not_found(
          fmt::format("Account {} role {} not found", request.account_id, request.role_name));
    }
    const std::string message = fmt::format("GetRoleCredentials failed: {}", description);
    if (contains(description, "timeout") || contains(description, "connection")) {
      co_return ProviderError::network(message);
    }
    co_return ProviderError::other(message);
  }
  const auto& credentials = reply.value().role_credentials;
  // The three secrets are checked one by one, and the first one missing names the error.
  // Expiration is a plain number and needs no check.
  if (!credentials) {
    co_return ProviderError::other("No role credentials in response");
  }
  if (!credentials->access_key_id) {
    co_return ProviderError::other("No access key ID in credentials");
  }
  if (!credentials->secret_access_key) {
    co_return ProviderError::other("No secret access key in credentials");
  }
  if (!credentials->session_token) {
    co_return ProviderError::other("No session token in credentials");
  }
  // An expiration that Timestamp cannot hold falls back to one hour after `clock`. A normal value
  // such as 1,700,000,000,000 ms converts to 1,700,000,000 s.
  const plugin::Timestamp expires_at =
      from_unix_millis(credentials->expiration).value_or(clock() + std::chrono::hours(1));

  std::string payload;
  // Any exception from building or dumping the document becomes an error value instead of leaving
  // the coroutine.
  try {
    payload = credential_document(*credentials->access_key_id, expires_at,
                                  *credentials->secret_access_key, *credentials->session_token);
  } catch (const std::exception& e) {
    co_return ProviderError::other(fmt::format("Failed to serialize credentials: {}", e.what()));
  }
  // The expiry is carried twice: inside the payload's Expiration and as the expires_at field.
  co_return plugin::ContextCredentials{"aws", context.id, std::move(payload), expires_at};
}

plugin::Result<std::string> aws_console_url(const plugin::ContextCredentials& credentials,
                                            const std::string& endpoint) {
  // Only the three keys go into the session. The payload's Expiration is not sent.
  auto parsed = parse_credential_payload(credentials.payload);
  if (!parsed) {
    return parsed.error();
  }
  util::Json session = util::Json::object();
  session["sessionId"] = parsed.value().access_key_id;
  session["sessionKey"] = parsed.value().secret_access_key;
  session["sessionToken"] = parsed.value().token;
  // SessionDuration is given in seconds, here one hour. form_urlencode escapes the JSON session,
  // so the whole request fits into one address.
  const util::QueryParams query = {
      {"Action", "getSigninToken"},
      {"SessionDuration", "3600"},
      {"Session", session.dump()},
  };
  // The returned address carries the secret keys in its query, which is why aws_console_signin
  // keeps it out of its messages.
  return fmt::format("{}?{}", endpoint, util::form_urlencode(query));
}

} // namespace vantor::providers::aws
