// Device-authorization sign-in to IAM Identity Center, with the OIDC client registration cached
// in the vault.
#pragma once

#include "core/config.hpp"
#include "plugin/mod.hpp"

#include <chrono>
#include <cstddef>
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

// Whether a registration made for `made_for` serves `wanted`: the same region and scopes, and
// the same start URL, to which one trailing "/" makes no difference.
bool serves(const RegistrationScope& made_for, const RegistrationScope& wanted);

// One cached OIDC client: {"client_id","client_secret","expires_at","region","start_url",
// "scopes"} (expires_at in seconds since the epoch).
struct ClientRegistration {
  std::string client_id;
  std::string client_secret;
  std::int64_t expires_at = 0;
  RegistrationScope scope;
  bool operator==(const ClientRegistration&) const = default;
};

// The cache keeps one registration for each region and start URL that the user signs in to, so
// that switching back reuses the earlier client; this many at most, the newest first.
inline constexpr std::size_t kMaxCachedRegistrations = 5;

// The cache document: {"registrations":[...]}, each entry as above.
std::string to_json_string(const std::vector<ClientRegistration>& registrations);
// The registrations of a cache document, the newest first. A document of one registration
// (written before the cache kept several) reads as that one. Entries that are not whole
// registrations are left out, those that name no scope (the oldest documents) among them; a
// text that is no such document has none.
std::vector<ClientRegistration> read_registrations(std::string_view text);
// The first of `cached` that can still be used at `now` for `wanted`: expires_at later than
// now, made for what `wanted` names (serves).
std::optional<ClientRegistration> usable_registration(const std::vector<ClientRegistration>& cached,
                                                      plugin::Timestamp now,
                                                      const RegistrationScope& wanted);
// `cached` with `added` first, in place of any registration for the same scope, without those
// expired at `now`, cut to kMaxCachedRegistrations.
std::vector<ClientRegistration> with_registration(std::vector<ClientRegistration> cached,
                                                  ClientRegistration added, plugin::Timestamp now);

// "10 minutes", "1 minute", "90 seconds": how long the sign-in waited, for its time-out message.
std::string wait_text(std::chrono::seconds wait);

// Signs in with the start URL and region of `config`. Returns fresh tokens; stores only the
// client registration.
plugin::Async<plugin::AuthTokens> device_login(const core::ProviderConfig& config,
                                               const AwsWorld& world);

} // namespace vantor::providers::aws
