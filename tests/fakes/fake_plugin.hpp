// A scriptable provider plug-in for daemon tests: queued results per operation (each call takes
// the next, the last fallback after that), optional delays (on a timer, so a caller's time limit
// really cancels them), call counters and the arguments every call got.
#pragma once

#include "core/config.hpp"
#include "plugin/mod.hpp"

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantor::testing {

template <class T> struct FakeStep {
  plugin::Result<T> result;
  std::chrono::milliseconds delay{0};
};

struct FakePluginOptions {
  std::string id = "aws";
  std::string display_name = "Fake Cloud";
  bool credential_endpoint = true;
  plugin::EndpointSpec endpoint{"/credentials", {}, plugin::BearerToken{"session-token"}, 0};
  plugin::ProviderTimings timings{};
  bool out_of_band_reauth = true;
  // A real plug-in whose answers the fake gives for what a switch asks (context_env,
  // context_columns, segment_color, apply_profiles, mark_dangerous, apply_table_overrides,
  // adopt_default) and for the first-run set-up and the status of a session; unset, the
  // interface's defaults.
  plugin::PluginHandle switches_like = {};
};

class FakePlugin : public plugin::ProviderPlugin {
public:
  enum class Op { Login, Refresh, ListContexts, GetCredentials, Reauth };

  explicit FakePlugin(FakePluginOptions options = {});

  // Queues a result for the next call of the operation.
  void push_credentials(plugin::Result<plugin::ContextCredentials> result,
                        std::chrono::milliseconds delay = {});
  void push_refresh(plugin::Result<plugin::AuthTokens> result,
                    std::chrono::milliseconds delay = {});
  void push_login(plugin::Result<plugin::AuthTokens> result, std::chrono::milliseconds delay = {});
  void push_reauth(plugin::Result<plugin::AuthTokens> result, std::chrono::milliseconds delay = {});
  void push_contexts(plugin::Result<std::vector<plugin::Context>> result,
                     std::chrono::milliseconds delay = {});

  // Calls started, and calls whose delay was cut short by cancellation.
  int calls(Op op) const;
  int cancelled(Op op) const;
  // Arguments of every call, in order.
  std::vector<plugin::AuthTokens> refresh_args() const;
  std::vector<std::pair<plugin::AuthTokens, plugin::Context>> credential_args() const;

  std::string_view id() const override { return options_.id; }
  std::string_view display_name() const override { return options_.display_name; }
  plugin::Async<plugin::AuthTokens> login(const core::ProviderConfig& config) const override;
  plugin::Async<plugin::AuthTokens> refresh_tokens(const plugin::AuthTokens& tokens) const override;
  plugin::Async<std::vector<plugin::Context>>
  list_contexts(const plugin::AuthTokens& tokens) const override;
  plugin::Async<plugin::ContextCredentials>
  get_credentials(const plugin::AuthTokens& tokens, const plugin::Context& context) const override;
  std::optional<plugin::FirstRunSetup>
  first_run_setup(const core::ProviderConfig& config) const override;
  bool has_credential_endpoint() const override { return options_.credential_endpoint; }
  plugin::EndpointSpec endpoint_spec() const override { return options_.endpoint; }
  plugin::EnvVars shell_env(std::uint16_t port) const override;
  plugin::PromptSegment prompt_segment(const plugin::Context& context) const override;
  std::string session_status(const plugin::AuthTokens& tokens,
                             const plugin::SessionFacts& facts) const override;
  plugin::EnvVars context_env(const plugin::Context& context) const override;
  std::vector<plugin::ContextColumn> context_columns() const override;
  std::string_view segment_color() const override;
  void apply_profiles(std::vector<plugin::Context>& contexts,
                      const std::vector<core::ProfileConfig>& profiles) const override;
  void mark_dangerous(std::vector<plugin::Context>& contexts) const override;
  void apply_table_overrides(std::vector<plugin::Context>& contexts,
                             const std::vector<core::ProfileConfig>& profiles) const override;
  plugin::Result<std::monostate> adopt_default(const plugin::Context& context) const override;
  plugin::Result<std::string>
  console_url(const plugin::Context& context,
              const plugin::ContextCredentials& credentials) const override;
  plugin::ProviderTimings timings() const override { return options_.timings; }
  bool supports_out_of_band_reauth() const override { return options_.out_of_band_reauth; }
  plugin::Async<plugin::AuthTokens>
  out_of_band_reauth(const core::ProviderConfig& config) const override;

private:
  struct Scripts {
    std::deque<FakeStep<plugin::AuthTokens>> login, refresh, reauth;
    std::deque<FakeStep<std::vector<plugin::Context>>> contexts;
    std::deque<FakeStep<plugin::ContextCredentials>> credentials;
    int calls[5] = {};
    int cancelled[5] = {};
    std::vector<plugin::AuthTokens> refresh_args;
    std::vector<std::pair<plugin::AuthTokens, plugin::Context>> credential_args;
  };

  template <class T> static FakeStep<T> take(std::deque<FakeStep<T>>& queue, const char* what);
  template <class T> plugin::Async<T> play(FakeStep<T> step, Op op) const;

  FakePluginOptions options_;
  mutable std::mutex mutex_;
  mutable Scripts scripts_;
};

// Options of a fake "aws" or "gcp" that switches like the real plug-in built for `config_dir`
// (default settings, that directory's session token) and has its endpoint.
FakePluginOptions switching_like_real(const std::string& id,
                                      const std::filesystem::path& config_dir);

// Records with plain test values.
plugin::Context fake_context(std::string id, std::string provider_id = "aws");
plugin::AuthTokens fake_tokens(std::string access_token, plugin::Timestamp session_expires_at,
                               plugin::Timestamp refresh_expires_at,
                               std::string provider_id = "aws");
plugin::ContextCredentials fake_credentials(std::string context_id, std::string payload,
                                            plugin::Timestamp expires_at,
                                            std::string provider_id = "aws");

} // namespace vantor::testing
