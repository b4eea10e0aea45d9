// Device-authorization sign-in to IAM Identity Center, with the OIDC client registration cached
// in the vault.
#pragma once

#include "core/config.hpp"
#include "plugin/mod.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::providers::aws {

struct AwsWorld;

inline constexpr std::chrono::seconds kRefreshLifetime{7 * 24 * 3600};
// How long a device code lives when the service does not say.
inline constexpr std::chrono::seconds kDefaultDeviceCodeLifetime{600};
// What a SlowDownException adds to the poll interval, for that poll and every later one.
inline constexpr std::chrono::seconds kSlowDownStep{5};
// Shown when the service names no verification address.
inline constexpr const char* kDeviceVerificationUrl = "https://device.sso.us-east-1.amazonaws.com/";

// What a client registration was made for: another region's service does not know the client,
// and a registration is made for one start URL and set of scopes.
struct RegistrationScope {
  std::string region;
  std::string start_url;
  std::vector<std::string> scopes;
  bool operator==(const RegistrationScope&) const = default;
};

// The cached OIDC client: {"client_id","client_secret","expires_at","region","start_url",
// "scopes"} (expires_at in seconds since the epoch).
struct ClientRegistration {
  std::string client_id;
  std::string client_secret;
  std::int64_t expires_at = 0;
  RegistrationScope scope;
  bool operator==(const ClientRegistration&) const = default;
};

std::string to_json_string(const ClientRegistration& registration);
// The registration in `text` when it can still be used at `now` for `wanted`: expires_at an
// integer later than now, both texts present, made for that region, start URL and scopes. A
// document written before registrations kept their scope never matches. Nothing otherwise.
std::optional<ClientRegistration> usable_registration(std::string_view text, plugin::Timestamp now,
                                                      const RegistrationScope& wanted);

// "10 minutes", "1 minute", "90 seconds": how long the sign-in waited, for its time-out message.
std::string wait_text(std::chrono::seconds wait);

// Signs in with the start URL and region of `config`. Returns fresh tokens; stores only the
// client registration.
plugin::Async<plugin::AuthTokens> device_login(const core::ProviderConfig& config,
                                               const AwsWorld& world);

} // namespace vantor::providers::aws
