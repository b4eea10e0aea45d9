// The stored sessions of the providers that one command calls, and the one renewal a command
// may make of each when a provider refuses its access token before the stated expiry.
#pragma once

#include "plugin/mod.hpp"
#include "plugin/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantor::cli {

class CommandSessions {
public:
  CommandSessions(std::filesystem::path config_dir, const plugin::PluginRegistry& registry);

  const std::filesystem::path& config_dir() const { return config_dir_; }
  const plugin::PluginRegistry& registry() const { return registry_; }

  // The provider's session as this command holds it: read from the vault once, renewed by the
  // calls below. Null when it has none or the id is not a provider id; throws when the vault
  // cannot be read.
  const plugin::AuthTokens* session(const std::string& provider_id);

  // The provider's context cache (core::read_context_cache), read once for both: whether it has
  // one, and the list, handed over (a later call reads the file again).
  bool has_context_cache(const std::string& provider_id);
  std::optional<std::vector<plugin::Context>> take_context_cache(const std::string& provider_id);

  // list_contexts and get_credentials of `plugin` with its provider's session. When the
  // provider answers AccessTokenExpired, the call is made once more with the vault's session if
  // another holder has stored a newer one, else after `refresh`; the refresh's failure is the
  // call's result.
  plugin::Async<std::vector<plugin::Context>> list_contexts(const plugin::ProviderPlugin& plugin);
  plugin::Async<plugin::ContextCredentials> get_credentials(const plugin::ProviderPlugin& plugin,
                                                            const plugin::Context& context);

  // Renews the provider's session (core::renew_command_session: through the daemon while it
  // runs, else here, stored in the vault either way). Once per command and provider: a later
  // call gives the first one's result.
  plugin::Async<plugin::AuthTokens> refresh(const std::string& provider_id);

  // Called with the provider id when a call was refused and its session is about to be renewed
  // (a command that says so on its output).
  void on_renewal(std::function<void(const std::string& provider_id)> notice) {
    renewal_notice_ = std::move(notice);
  }
  // The outcome of this command's refresh of the provider's session; none when it made none.
  const std::optional<plugin::Result<plugin::AuthTokens>>&
  refresh_outcome(const std::string& provider_id) {
    return held(provider_id).refreshed;
  }

private:
  struct Held {
    std::optional<plugin::AuthTokens> tokens;
    bool vault_read_again = false;
    std::optional<plugin::Result<plugin::AuthTokens>> refreshed;
  };
  Held& held(const std::string& provider_id);
  // `operation` with the provider's session, renewed as above while the provider refuses it.
  template <class T>
  plugin::Async<T> call(const std::string& provider_id,
                        std::function<plugin::Async<T>(const plugin::AuthTokens&)> operation);
  // After a refusal: a renewed session to try, or the error to report.
  boost::asio::awaitable<std::optional<plugin::ProviderError>> renew(const std::string& provider_id,
                                                                     plugin::ProviderError refusal);

  std::filesystem::path config_dir_;
  const plugin::PluginRegistry& registry_;
  std::map<std::string, Held> held_;
  std::map<std::string, std::optional<std::vector<plugin::Context>>> context_caches_;
  std::function<void(const std::string&)> renewal_notice_;
};

} // namespace vantor::cli
