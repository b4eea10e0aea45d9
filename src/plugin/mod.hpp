// The provider interface and the records that travel between providers, the daemon and the
// front end.
#pragma once

#include "util/env.hpp"
#include "util/expected.hpp"
#include "util/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantor::plugin {

// The provider's configuration records (plugin/provider_config.hpp).
struct ProviderConfig;
struct ProfileConfig;

using namespace std::chrono_literals;

// UTC with nanosecond precision.
using Timestamp = util::Timestamp;

Timestamp now_utc();

// Provider ids: "^[a-z][a-z0-9_-]{0,31}$". Checked before an id becomes part of a path.
bool is_valid_provider_id(std::string_view id);

struct Context {
  std::string provider_id;
  std::string id;
  std::string display_name;
  std::vector<std::string> searchable_fields;
  std::vector<std::string> tags;
  std::map<std::string, std::string> metadata;
  std::string region;

  bool has_tag(std::string_view tag) const;
  bool operator==(const Context&) const = default;
};

struct AuthTokens {
  std::string provider_id;
  std::map<std::string, std::string> secrets;
  Timestamp session_expires_at;
  Timestamp refresh_expires_at;

  // Empty text when the secret is missing.
  std::string secret(const std::string& name) const;
  bool operator==(const AuthTokens&) const = default;
};

struct ContextCredentials {
  std::string provider_id;
  std::string context_id;
  std::string payload;
  Timestamp expires_at;

  bool operator==(const ContextCredentials&) const = default;
};

class ProviderError {
public:
  enum class Kind {
    LoginFailed,
    RefreshTokenExpired,
    AccessTokenExpired,
    ContextNotFound,
    NoContextsAvailable,
    NetworkError,
    Other,
  };

  static ProviderError login_failed(std::string message);
  static ProviderError refresh_token_expired();
  static ProviderError access_token_expired();
  static ProviderError context_not_found(std::string message);
  static ProviderError no_contexts_available();
  static ProviderError network(std::string message);
  static ProviderError other(std::string message);
  // Exists only so that co_spawn and || races can default-construct results.
  ProviderError() : ProviderError(Kind::Other, "no result") {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The text shown to users ("login failed: ...", "access token expired", ...).
  std::string display() const;
  bool operator==(const ProviderError&) const = default;

private:
  ProviderError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// A ProviderError that ends a command; what() is the display text.
class ProviderException : public std::runtime_error {
public:
  explicit ProviderException(ProviderError error);
  const ProviderError& error() const { return error_; }

private:
  ProviderError error_;
};

// Throws the ProviderException for `error`; what Result's value_or_throw() throws.
[[noreturn]] void throw_error(const ProviderError& error);

// Either a value or a ProviderError; callers branch on it without parsing text.
template <class T> using Result = util::Expected<T, ProviderError>;

struct ProviderTimings {
  std::chrono::nanoseconds check_interval = 60s;
  std::chrono::nanoseconds refresh_buffer = 300s;
  std::chrono::nanoseconds credential_ttl = 3600s;
};

struct BearerToken {
  std::string token;
  bool operator==(const BearerToken&) const = default;
};

struct RequiredHeader {
  std::string name;
  std::string value;
  bool operator==(const RequiredHeader&) const = default;
};

using EndpointAuth = std::variant<BearerToken, RequiredHeader>;
using EnvVars = std::vector<std::pair<std::string, std::string>>;

struct EndpointSpec {
  std::string path;
  EnvVars headers;
  EndpointAuth auth;
  std::uint16_t port = 0;
};

// What a child process's environment needs to use one context's credentials directly.
struct CredentialEnv {
  // Applied in order; a later pair replaces an earlier one of the same name.
  EnvVars set;
  // Removed after the pairs are applied: variables that would win over the ones set.
  std::vector<std::string> remove;
  bool operator==(const CredentialEnv&) const = default;
};

// One leading column of the `contexts` table, before the alias and region that every provider
// shows: the context's display name when `metadata_key` is empty, else that metadata value ("?"
// when the context has none). `width` counts characters, the row's marker included.
struct ContextColumn {
  std::string header;
  std::string metadata_key;
  std::size_t width = 0;
  bool operator==(const ContextColumn&) const = default;
};

// What an agent's credentials are made from; each is asked for only when the provider needs it.
struct AgentAccess {
  // The agents' own bearer token for the credential endpoint.
  std::function<std::string()> endpoint_token;
  // The provider's stored session; none when signed out. Throws when it cannot be read.
  std::function<std::optional<AuthTokens>()> session;
};

struct PromptSegment {
  std::string label;
  std::string color;
  bool operator==(const PromptSegment&) const = default;
};

// One question of a provider's first-run set-up.
struct SetupQuestion {
  // The provider setting that the answer fills.
  std::string setting;
  std::string prompt;
  // Taken for an empty answer. Without one an empty answer ends the set-up with `required`.
  std::optional<std::string> default_answer;
  std::string required;
  bool operator==(const SetupQuestion&) const = default;
};

// What `login` asks before a sign-in whose configuration lacks what the provider needs.
struct FirstRunSetup {
  // Shown before the first question.
  std::string intro;
  std::vector<SetupQuestion> questions;
  bool operator==(const FirstRunSetup&) const = default;
};

// What `status` knows of a provider besides its stored session.
struct SessionFacts {
  Timestamp now;
  bool daemon_running = false;
  // The provider is marked as needing a new sign-in.
  bool needs_login = false;
  std::optional<Context> default_context;
};

template <class T> using Async = boost::asio::awaitable<Result<T>>;

// One cloud provider. Built once at start-up, immutable afterwards, shared between tasks and
// threads; every operation is const. The asynchronous operations may be abandoned before they
// complete.
class ProviderPlugin {
public:
  virtual ~ProviderPlugin() = default;

  virtual std::uint32_t contract_version() const { return 1; }
  virtual std::string_view id() const = 0;
  virtual std::string_view display_name() const = 0;
  virtual Async<AuthTokens> login(const ProviderConfig& config) const = 0;
  virtual Async<AuthTokens> refresh_tokens(const AuthTokens& tokens) const = 0;
  virtual Async<std::vector<Context>> list_contexts(const AuthTokens& tokens) const = 0;
  virtual Async<ContextCredentials> get_credentials(const AuthTokens& tokens,
                                                    const Context& context) const = 0;
  // The context whose id is `id`, built as the listing would build it from what the id says,
  // when that is everything get_credentials needs: a command can then fetch the credentials of
  // an exact id without listing, and get_credentials answers ContextNotFound for an id the
  // provider does not know. None by default and for any other text.
  virtual std::optional<Context> context_for_id(std::string_view id) const;
  // Ends the signed-in session `tokens` at the service, so that its tokens stop working there
  // too; `logout` calls it before forgetting them, and its failure never stops the logout. By
  // default there is nothing to end.
  virtual Async<std::monostate> end_session(const AuthTokens& tokens) const;
  // The questions `login` asks before signing in with `config`; none by default and once the
  // configuration has what the provider needs.
  virtual std::optional<FirstRunSetup> first_run_setup(const ProviderConfig& config) const;
  virtual bool has_credential_endpoint() const = 0;
  virtual EndpointSpec endpoint_spec() const = 0;
  // port 0 means the provider's own port.
  virtual EnvVars shell_env(std::uint16_t port) const = 0;
  virtual PromptSegment prompt_segment(const Context& context) const = 0;
  // What `status` shows of the stored session `tokens` under the provider's name: lines indented
  // by two blanks, each ending in a newline. By default the time left and the default context.
  virtual std::string session_status(const AuthTokens& tokens, const SessionFacts& facts) const;
  // The variables that switch a shell to `context`, after the segment list: what `use` exports.
  // None by default.
  virtual EnvVars context_env(const Context& context) const;
  // The variables a new shell gets for the provider's stored default `context`, the endpoint on
  // `port` (0: the provider's own). By default `shell_env` for a provider with a credential
  // endpoint, else `context_env`.
  virtual EnvVars default_env(const Context& context, std::uint16_t port) const;
  // The id of the context a shell's environment is switched to, as context_env exported it;
  // none when it names none (by default always).
  virtual std::optional<std::string> shell_context_id(const util::EnvLookup& env) const;
  // The leading columns of the `contexts` table; by default the display name alone.
  virtual std::vector<ContextColumn> context_columns() const;
  static constexpr std::string_view kDefaultSegmentColor = "green";
  // The colour of a context's segment in VORN_VANTOR_SEGMENTS when it is not tagged dangerous.
  virtual std::string_view segment_color() const { return kDefaultSegmentColor; }
  // The user's profiles (alias, tags, colour, region, confirmation) applied to listed contexts;
  // by default they change nothing.
  virtual void apply_profiles(std::vector<Context>& contexts,
                              const std::vector<ProfileConfig>& profiles) const;
  // Tags "dangerous" the contexts whose switch asks for confirmation; by default none.
  virtual void mark_dangerous(std::vector<Context>& contexts) const;
  // What the `contexts` table adds to cached or listed contexts before showing them; by default
  // nothing, so they are shown as they are.
  virtual void apply_table_overrides(std::vector<Context>& contexts,
                                     const std::vector<ProfileConfig>& profiles) const;
  // Makes `context` the default of the provider's own tools too, when `use` stores a default;
  // by default there is nothing to do. The error is a warning for the user.
  virtual Result<std::monostate> adopt_default(const Context& context) const;
  // The variables that hand a context's credentials to a child process; by default none. An
  // unreadable credential document is an error.
  virtual Result<CredentialEnv> credential_env(const Context& context,
                                               const ContextCredentials& credentials) const;
  // The variables that hand an agent one context's credentials (`agent exec`); by default none.
  // The error's message is what the command reports.
  virtual Result<CredentialEnv> agent_env(const Context& context, const AgentAccess& access) const;
  virtual Result<std::string> console_url(const Context& context,
                                          const ContextCredentials& credentials) const = 0;
  // The address a browser opens for the console address `url` of `context`: `url` itself by
  // default. A provider whose console address is a request for a sign-in exchanges it here.
  virtual Async<std::string> console_sign_in(std::string url, const Context& context) const;
  // Whether the address to open carries a live secret that no message may show.
  virtual bool console_address_is_secret() const { return false; }
  virtual ProviderTimings timings() const { return {}; }
  virtual bool supports_out_of_band_reauth() const { return true; }
  // By default a re-authentication is a plain login with the same configuration.
  virtual Async<AuthTokens> out_of_band_reauth(const ProviderConfig& config) const;
};

using PluginHandle = std::shared_ptr<const ProviderPlugin>;

// JSON forms. Writers emit the record's fields in order, compact. Readers are strict: every
// field required, a key that occurs twice (anywhere in the text) refused, unknown keys skipped,
// the array form with the fields in order accepted; they throw RecordError, whose message is the
// reader's ("missing field `region`", "duplicate field `id` at line 1 column 12", ...).
class RecordError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

std::string to_json_string(const Context& context);
std::string to_json_string(const AuthTokens& tokens);
// A JSON array of contexts, compact (the context caches).
std::string to_json_string(const std::vector<Context>& contexts);
// Generic value tree (keys sorted when written), for RPC replies.
nlohmann::json to_json_value(const Context& context);
Context context_from_json(std::string_view text);
AuthTokens auth_tokens_from_json(std::string_view text);
// A JSON array of contexts (the context caches).
std::vector<Context> context_list_from_json(std::string_view text);

} // namespace vantor::plugin
