// Device-authorization sign-in to IAM Identity Center, with the OIDC client registration cached
// in the vault.
#pragma once

#include "core/config.hpp"
#include "plugin/mod.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::providers::aws {

struct AwsWorld;

inline constexpr int kMaxTokenPolls = 120;
inline constexpr std::chrono::seconds kRefreshLifetime{7 * 24 * 3600};
// Shown when the service names no verification address.
inline constexpr const char* kDeviceVerificationUrl = "https://device.sso.us-east-1.amazonaws.com/";

// The cached OIDC client: {"client_id","client_secret","expires_at"} (seconds since the epoch).
struct ClientRegistration {
  std::string client_id;
  std::string client_secret;
  std::int64_t expires_at = 0;
  bool operator==(const ClientRegistration&) const = default;
};

std::string to_json_string(const ClientRegistration& registration);
// The registration in `text` when it can still be used at `now`: expires_at an integer later
// than now, both texts present. Nothing otherwise.
std::optional<ClientRegistration> usable_registration(std::string_view text, plugin::Timestamp now);

// Signs in with the start URL and region of `config`. Returns fresh tokens; stores only the
// client registration.
plugin::Async<plugin::AuthTokens> device_login(const core::ProviderConfig& config,
                                               const AwsWorld& world);

} // namespace vantor::providers::aws
