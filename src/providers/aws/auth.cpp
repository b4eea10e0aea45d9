/*
 * Signs in to AWS Identity Center through the OIDC device-authorization flow, keeping client
 * registrations in an encrypted cache in the vault. device_login picks a cached registration that
 * serves the wanted region, start URL and scopes, registering and caching a new one when none does
 * or when the service refuses the cached client. It then starts device authorization, prints the
 * address and user code, opens the page on the blocking pool, and polls CreateToken until tokens
 * arrive, a final error ends it, or the device code's lifetime runs out. The cache reader also
 * accepts a single-record document and skips incomplete entries.
 */
#include "providers/aws/auth.hpp"

#include "core/vault.hpp"
#include "providers/aws/oidc_client.hpp"
#include "providers/aws/provider.hpp"
#include "util/blocking.hpp"
#include "util/error_report.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>

namespace vantor::providers::aws {

namespace {

constexpr std::string_view kLogTarget = "vantor::providers::aws::auth";

using plugin::AuthTokens;
using plugin::ProviderError;
using plugin::Result;

// The only scope asked for; it becomes part of each registration's scope, so a cached entry
// matches only when it lists exactly this.
const std::vector<std::string> kScopes = {"sso:account:access"};

// The start URL without one trailing "/".
std::string_view bare_start_url(std::string_view url) {
  // Only one slash is removed, so "x//" compares as "x/".
  if (url.ends_with('/')) {
    url.remove_suffix(1);
  }
  return url;
}

std::vector<ClientRegistration> cached_registrations(const core::Vault& vault) {
  try {
    // An empty result from decrypt_file means no cache yet; any exception thrown here also yields
    // an empty list.
    auto text = vault.decrypt_file(vault.client_registration_path(kProviderId));
    if (!text) {
      return {};
    }
    return read_registrations(*text);
  } catch (const std::exception&) {
    // An unreadable cache only costs a new registration.
    return {};
  }
}

void cache_registration(const core::Vault& vault, const ClientRegistration& registration,
                        plugin::Timestamp now) {
  try {
    // Read again: another sign-in may have cached a registration of its own since.
    vault.encrypt_and_write(
        vault.client_registration_path(kProviderId),
        to_json_string(with_registration(cached_registrations(vault), registration, now)));
    util::log::debug("vantor::core::keychain", "Stored encrypted client registration for {}",
                     kProviderId);
  } catch (const std::exception&) {
    // A failed cache write is only logged: the sign-in goes on with the new registration held in
    // memory.
    util::log::warn(kLogTarget, "Failed to cache client registration: {}",
                    util::error_text(std::current_exception()));
  }
}

// One registration of the cache document, when it is whole.
std::optional<ClientRegistration> registration_entry(const util::Json& entry) {
  // Any failed condition drops the entry, so a partial record never becomes a registration with
  // empty fields.
  if (!entry.is_object()) {
    return std::nullopt;
  }
  const auto expires = entry.find("expires_at");
  const auto id = entry.find("client_id");
  const auto secret = entry.find("client_secret");
  if (expires == entry.end() || id == entry.end() || secret == entry.end() || !id->is_string() ||
      !secret->is_string() || !expires->is_number_integer()) {
    return std::nullopt;
  }
  // An unsigned value above INT64_MAX would not fit the later get<std::int64_t>(), so such an
  // entry is dropped rather than wrapped.
  if (expires->is_number_unsigned() &&
      expires->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  const auto region = entry.find("region");
  const auto start_url = entry.find("start_url");
  const auto scopes = entry.find("scopes");
  if (region == entry.end() || start_url == entry.end() || scopes == entry.end() ||
      !region->is_string() || !start_url->is_string() || !scopes->is_array()) {
    return std::nullopt;
  }
  RegistrationScope scope{region->get<std::string>(), start_url->get<std::string>(), {}};
  // One non-string scope name rejects the whole entry, not just that name.
  for (const util::Json& name : *scopes) {
    if (!name.is_string()) {
      return std::nullopt;
    }
    scope.scopes.push_back(name.get<std::string>());
  }
  return ClientRegistration{id->get<std::string>(), secret->get<std::string>(),
                            expires->get<std::int64_t>(), std::move(scope)};
}

boost::asio::awaitable<Result<ClientRegistration>> register_client(const OidcClient& oidc,
                                                                   RegistrationScope scope) {
  // The scope is moved into the result afterwards, so the cache records which region, start URL
  // and scopes the client was made for.
  RegisterClientRequest request{"vorn-vantor", "public", scope.scopes};
  auto reply = co_await oidc.register_client(request);
  if (!reply) {
    co_return ProviderError::login_failed(
        fmt::format("RegisterClient failed: {}", reply.error().description()));
  }
  // A successful reply without an id or a secret still fails the login; the expiry is taken as the
  // service gives it.
  if (!reply.value().client_id) {
    co_return ProviderError::login_failed("No client_id returned");
  }
  if (!reply.value().client_secret) {
    co_return ProviderError::login_failed("No client_secret returned");
  }
  co_return ClientRegistration{*reply.value().client_id, *reply.value().client_secret,
                               reply.value().client_secret_expires_at, std::move(scope)};
}

// A new registration, cached for the next sign-in.
boost::asio::awaitable<Result<ClientRegistration>>
register_and_cache(const OidcClient& oidc, const core::Vault& vault, const RegistrationScope& scope,
                   const AwsWorld& world) {
  auto registered = co_await register_client(oidc, scope);
  // Only a successful registration is cached; a failure is passed back unchanged.
  if (registered) {
    cache_registration(vault, registered.value(), world.clock());
  }
  co_return registered;
}

void open_verification_page(const AwsWorld& world, const std::string& address) {
  std::optional<util::BrowserError> failure;
  // Only a secure web address goes to a launcher: anything else from the service could be a
  // local file, another scheme's handler or an option of the launcher.
  if (address.rfind("https://", 0) != 0) {
    failure = util::BrowserError{"not an https:// address"};
  } else if (!world.open_browser) {
    failure = util::BrowserError{"no browser launcher configured"};
  } else {
    // Any failure is only logged at debug level, since the address and code have already been
    // printed for the user.
    failure = world.open_browser(address);
  }
  if (failure) {
    util::log::debug(kLogTarget, "Failed to open browser: {}", failure->message);
  }
}

void progress(const AwsWorld& world, std::string_view text) {
  // Without a progress callback the messages are dropped.
  if (world.progress) {
    world.progress(text);
  }
}

} // namespace

bool serves(const RegistrationScope& made_for, const RegistrationScope& wanted) {
  return made_for.region == wanted.region && made_for.scopes == wanted.scopes &&
         bare_start_url(made_for.start_url) == bare_start_url(wanted.start_url);
}

// Always written in the list form under "registrations", the form read_registrations checks for
// first.
std::string to_json_string(const std::vector<ClientRegistration>& registrations) {
  util::Json entries = util::Json::array();
  for (const ClientRegistration& registration : registrations) {
    util::Json entry = util::Json::object();
    entry["client_id"] = registration.client_id;
    entry["client_secret"] = registration.client_secret;
    entry["expires_at"] = registration.expires_at;
    entry["region"] = registration.scope.region;
    entry["start_url"] = registration.scope.start_url;
    entry["scopes"] = registration.scope.scopes;
    entries.push_back(std::move(entry));
  }
  util::Json document = util::Json::object();
  document["registrations"] = std::move(entries);
  return document.dump();
}

std::string wait_text(std::chrono::seconds wait) {
  const auto seconds = wait.count();
  // Whole minutes only when nonzero: 600 s gives "10 minutes", 60 s "1 minute", 90 s "90 seconds",
  // and 0 s "0 seconds".
  if (seconds % 60 == 0 && seconds != 0) {
    const auto minutes = seconds / 60;
    return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
  }
  return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

std::vector<ClientRegistration> read_registrations(std::string_view text) {
  const auto parsed = util::parse_json_object(text);
  // Text that does not parse as an object counts as an empty cache.
  if (!parsed) {
    return {};
  }
  const util::Json& document = parsed.value();
  const auto listed = document.find("registrations");
  if (listed == document.end()) {
    // One registration, as the cache held it before it kept several.
    std::optional<ClientRegistration> single = registration_entry(document);
    return single ? std::vector<ClientRegistration>{std::move(*single)}
                  : std::vector<ClientRegistration>{};
  }
  std::vector<ClientRegistration> registrations;
  // A "registrations" value that is not an array also yields an empty list; bad entries inside an
  // array are skipped one by one.
  if (listed->is_array()) {
    for (const util::Json& entry : *listed) {
      if (std::optional<ClientRegistration> registration = registration_entry(entry)) {
        registrations.push_back(std::move(*registration));
      }
    }
  }
  return registrations;
}

std::optional<ClientRegistration> usable_registration(const std::vector<ClientRegistration>& cached,
                                                      plugin::Timestamp now,
                                                      const RegistrationScope& wanted) {
  // The first match wins; with_registration puts the newest entry at the front, so it is
  // preferred.
  for (const ClientRegistration& registration : cached) {
    // Whole seconds: later than now exactly when later than now's second.
    if (registration.expires_at > util::to_unix_seconds(now) &&
        serves(registration.scope, wanted)) {
      return registration;
    }
  }
  return std::nullopt;
}

std::vector<ClientRegistration> with_registration(std::vector<ClientRegistration> cached,
                                                  ClientRegistration added, plugin::Timestamp now) {
  // Drops expired entries and any entry serving the added one's scope, so the added registration
  // replaces them.
  std::erase_if(cached, [&](const ClientRegistration& registration) {
    return serves(registration.scope, added.scope) ||
           registration.expires_at <= util::to_unix_seconds(now);
  });
  cached.insert(cached.begin(), std::move(added));
  // Trimming from the back keeps the newest entries; the added one is always kept.
  if (cached.size() > kMaxCachedRegistrations) {
    cached.resize(kMaxCachedRegistrations);
  }
  return cached;
}

plugin::Async<AuthTokens> device_login(const core::ProviderConfig& config, const AwsWorld& world) {
  const auto start_url = config.setting_text("start_url");
  // setting_text also gives none for a non-string start_url, which fails the same way.
  if (!start_url) {
    co_return ProviderError::login_failed("Missing 'start_url' in AWS config");
  }
  // A missing or non-string region falls back to kDefaultSsoRegion, which then serves both as the
  // OIDC endpoint's region and as part of the cache key.
  const std::string region = config.setting_text("region").value_or(kDefaultSsoRegion);
  const OidcClient oidc(world.client_options(region));
  const core::Vault vault(world.config_dir);
  const RegistrationScope scope{region, *start_url, kScopes};

  std::optional<ClientRegistration> client =
      usable_registration(cached_registrations(vault), world.clock(), scope);
  // Remembered so that only a cached client gets the one retry below; a freshly registered client
  // that is refused fails the login.
  const bool from_cache = client.has_value();
  if (client) {
    util::log::debug(kLogTarget, "Using cached OIDC client registration");
  } else {
    auto registered = co_await register_and_cache(oidc, vault, scope, world);
    if (!registered) {
      co_return registered.error();
    }
    client = std::move(registered).value();
  }

  StartDeviceAuthorizationRequest start{client->client_id, client->client_secret, *start_url};
  auto authorization = co_await oidc.start_device_authorization(start);
  if (!authorization && from_cache &&
      authorization.error().is_service_error("InvalidClientException")) {
    // The service no longer knows the cached client (deleted, or its secret ended early).
    util::log::debug(kLogTarget, "Cached OIDC client refused; registering a new one");
    auto registered = co_await register_and_cache(oidc, vault, scope, world);
    if (!registered) {
      co_return registered.error();
    }
    client = std::move(registered).value();
    // The request is rebuilt because it still carried the refused client's id and secret; a second
    // failure falls through to the error below.
    start = StartDeviceAuthorizationRequest{client->client_id, client->client_secret, *start_url};
    authorization = co_await oidc.start_device_authorization(start);
  }
  if (!authorization) {
    co_return ProviderError::login_failed(
        fmt::format("StartDeviceAuthorization failed: {}", authorization.error().description()));
  }
  const StartDeviceAuthorizationReply& device = authorization.value();
  if (!device.device_code) {
    co_return ProviderError::login_failed("No device code returned");
  }
  // The device code lives from the service's answer on.
  const std::chrono::seconds lifetime =
      device.expires_in > 0 ? std::chrono::seconds(device.expires_in) : kDefaultDeviceCodeLifetime;
  const plugin::Timestamp deadline = world.clock() + lifetime;
  // The complete URI is preferred over the plain one, and kDeviceVerificationUrl is used when the
  // reply has neither.
  const std::string address = device.verification_uri_complete
                                  ? *device.verification_uri_complete
                                  : device.verification_uri.value_or(kDeviceVerificationUrl);
  const std::string code = device.user_code.value_or("N/A");
  // Any reported interval under 2 becomes 1 s; 5 stays 5 s.
  std::chrono::milliseconds interval =
      std::chrono::seconds(device.interval >= 2 ? device.interval : 1);

  progress(world, "Opening browser for AWS Identity Center...\n");
  progress(world, fmt::format("If the browser doesn't open, visit: {}\n", address));
  progress(world, fmt::format("Enter code: {}\n", code));

  {
    // Launchers are waited for; that blocking wait belongs on the blocking pool.
    auto launch = [world_copy = world, address] { open_verification_page(world_copy, address); };
    auto opening = util::run_blocking(std::move(launch));
    co_await std::move(opening);
  }

  // Built once and reused for every poll.
  CreateTokenRequest request{client->client_id, client->client_secret, kDeviceCodeGrant,
                             *device.device_code, std::nullopt};
  // Polls while the device code lives: a poll that would come as it expires is not made.
  for (int poll = 0; world.clock() + interval < deadline; ++poll) {
    // The sleep comes before each poll, the first included; with a steady 5 s interval and a 600 s
    // lifetime, at most 119 polls are made.
    co_await world.poll_sleeper(interval);
    auto reply = co_await oidc.create_token(request);
    if (reply) {
      if (!reply.value().access_token) {
        co_return ProviderError::login_failed("No access token returned");
      }
      const plugin::Timestamp now = world.clock();
      AuthTokens tokens;
      tokens.provider_id = std::string(kProviderId);
      tokens.secrets = {
          {"access_token", *reply.value().access_token},
          {"refresh_token", reply.value().refresh_token.value_or("")},
          {"client_id", client->client_id},
          {"client_secret", client->client_secret},
      };
      // Session expiry comes from the token reply, while the refresh expiry is a fixed
      // kRefreshLifetime from now; a missing refresh token is stored as an empty string.
      tokens.session_expires_at = now + std::chrono::seconds(reply.value().expires_in);
      tokens.refresh_expires_at = now + kRefreshLifetime;
      co_return tokens;
    }
    const AwsError& error = reply.error();
    if (error.is_service_error("AuthorizationPendingException")) {
      // Every twelfth pending reply after the first prints a reminder: about once a minute at 5 s
      // per poll.
      if (poll > 0 && poll % 12 == 0) {
        progress(world, "Still waiting for browser authorization...\n");
      }
      continue;
    }
    if (error.is_service_error("SlowDownException")) {
      // Each SlowDownException lengthens every later wait by kSlowDownStep, which also makes the
      // loop stop sooner before the deadline.
      interval += kSlowDownStep;
      continue;
    }
    // An expired device code ends the sign-in at once, with no further polls.
    if (error.is_service_error("ExpiredTokenException")) {
      co_return ProviderError::login_failed("Device authorization expired. Please try again.");
    }
    co_return ProviderError::login_failed(
        fmt::format("CreateToken failed: {}", error.description()));
  }
  // Reached when the next poll would land at or after the deadline; the message gives the whole
  // lifetime, such as "10 minutes" for 600 s.
  co_return ProviderError::login_failed(
      fmt::format("Authorization timed out after {}. Please try again.", wait_text(lifetime)));
}

} // namespace vantor::providers::aws
