/*
 * Holds the shared pieces of the plugin layer: provider id checks, timestamps, error kinds and
 * their texts, the default behaviour of ProviderPlugin's hooks, and the JSON form of Context and
 * AuthTokens. Writers emit compact JSON with each record's fields in a fixed order. Readers parse
 * strictly through util::JsonStruct, which is given the allowed field names, and turn the strict
 * reader's JsonError into RecordError. A context list is first tried by the one-pass event reader,
 * which accepts only the written form, and otherwise falls back to the strict reader.
 */
#include "plugin/mod.hpp"

#include "plugin/context_list_fast.hpp"

#include "util/json_strict.hpp"
#include "util/time.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vantor::plugin {

// The clock reading is kept at nanosecond precision.
Timestamp now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Ids are 1 to 32 bytes, start with a lowercase ASCII letter, then allow lowercase letters,
// digits, '_' and '-': "aws-sso" passes, while "1aws", "AWS" and an empty id fail.
bool is_valid_provider_id(std::string_view id) {
  if (id.empty() || id.size() > 32 || id[0] < 'a' || id[0] > 'z') {
    return false;
  }
  return std::all_of(id.begin() + 1, id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A linear search for an exact match.
bool Context::has_tag(std::string_view tag) const {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// A missing name gives an empty string, so callers cannot tell it from a secret stored empty.
std::string AuthTokens::secret(const std::string& name) const {
  auto it = secrets.find(name);
  return it == secrets.end() ? std::string() : it->second;
}

ProviderError ProviderError::login_failed(std::string message) {
  return {Kind::LoginFailed, std::move(message)};
}
ProviderError ProviderError::refresh_token_expired() { return {Kind::RefreshTokenExpired, {}}; }
ProviderError ProviderError::access_token_expired() { return {Kind::AccessTokenExpired, {}}; }
ProviderError ProviderError::context_not_found(std::string message) {
  return {Kind::ContextNotFound, std::move(message)};
}
ProviderError ProviderError::no_contexts_available() { return {Kind::NoContextsAvailable, {}}; }
ProviderError ProviderError::network(std::string message) {
  return {Kind::NetworkError, std::move(message)};
}
ProviderError ProviderError::other(std::string message) {
  return {Kind::Other, std::move(message)};
}

// Kinds that carry text append the message to a fixed prefix; Other is the message alone. The
// return after the switch covers values outside the listed kinds.
std::string ProviderError::display() const {
  switch (kind_) {
  case Kind::LoginFailed:
    return "login failed: " + message_;
  case Kind::RefreshTokenExpired:
    return "refresh token expired — re-authentication required";
  case Kind::AccessTokenExpired:
    return "access token expired";
  case Kind::ContextNotFound:
    return "context not found: " + message_;
  case Kind::NoContextsAvailable:
    return "no contexts available";
  case Kind::NetworkError:
    return "network error: " + message_;
  case Kind::Other:
    return message_;
  }
  return message_;
}

// what() is fixed at construction from display().
ProviderException::ProviderException(ProviderError error)
    : std::runtime_error(error.display()), error_(std::move(error)) {}

void throw_error(const ProviderError& error) { throw ProviderException(error); }

// By default, reauthenticating is the same as a fresh login.
Async<AuthTokens> ProviderPlugin::out_of_band_reauth(const ProviderConfig& config) const {
  co_return co_await login(config);
}

// By default there is no remote session to end, and console_sign_in hands back its URL unchanged.
Async<std::monostate> ProviderPlugin::end_session(const AuthTokens& /*tokens*/) const {
  co_return Result<std::monostate>(std::monostate{});
}

Async<std::string> ProviderPlugin::console_sign_in(std::string url,
                                                   const Context& /*context*/) const {
  co_return Result<std::string>(std::move(url));
}

std::optional<FirstRunSetup>
ProviderPlugin::first_run_setup(const ProviderConfig& /*config*/) const {
  return std::nullopt;
}

// Remaining seconds run from now to the session's expiry: 90 gives "Session: " plus
// remaining_text(90), and 0 or less gives "expired".
std::string ProviderPlugin::session_status(const AuthTokens& tokens,
                                           const SessionFacts& facts) const {
  const auto remaining =
      std::chrono::duration_cast<std::chrono::seconds>(tokens.session_expires_at - facts.now)
          .count();
  std::string lines = remaining <= 0 ? "  Session: expired\n"
                                     : "  Session: " + util::remaining_text(remaining) + "\n";
  if (facts.default_context) {
    lines += "  Default context: " + facts.default_context->display_name + "\n";
  }
  return lines;
}

EnvVars ProviderPlugin::context_env(const Context& /*context*/) const { return {}; }

// Providers with a credential endpoint get the shell environment for the port; others get the
// context's own variables.
EnvVars ProviderPlugin::default_env(const Context& context, std::uint16_t port) const {
  return has_credential_endpoint() ? shell_env(port) : context_env(context);
}

std::optional<Context> ProviderPlugin::context_for_id(std::string_view /*id*/) const {
  return std::nullopt;
}

std::optional<std::string> ProviderPlugin::shell_context_id(const util::EnvLookup& /*env*/) const {
  return std::nullopt;
}

Result<CredentialEnv> ProviderPlugin::agent_env(const Context& /*context*/,
                                                const AgentAccess& /*access*/) const {
  return CredentialEnv{};
}

// One column headed "Context", 40 wide.
std::vector<ContextColumn> ProviderPlugin::context_columns() const { return {{"Context", "", 40}}; }

void ProviderPlugin::apply_profiles(std::vector<Context>& /*contexts*/,
                                    const std::vector<ProfileConfig>& /*profiles*/) const {}

void ProviderPlugin::mark_dangerous(std::vector<Context>& /*contexts*/) const {}

void ProviderPlugin::apply_table_overrides(std::vector<Context>& /*contexts*/,
                                           const std::vector<ProfileConfig>& /*profiles*/) const {}

Result<std::monostate> ProviderPlugin::adopt_default(const Context& /*context*/) const {
  return std::monostate{};
}

Result<CredentialEnv>
ProviderPlugin::credential_env(const Context& /*context*/,
                               const ContextCredentials& /*credentials*/) const {
  return CredentialEnv{};
}

namespace {

using util::Json;

constexpr std::string_view timestamp_expectation = "an RFC 3339 formatted date and time string";

// Invalid UTF-8 (say from a provider's reply) is written as U+FFFD instead of failing the write.
std::string dump_compact(const Json& value) {
  // An indent of -1 gives compact output, and ensure_ascii false keeps non-ASCII text as UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The record's fields in order; a sorted value tree (nlohmann::json) puts them in key order.
template <class J = Json> J context_object(const Context& context) {
  // read_written_context_list accepts only this field order, so reordering here would send every
  // cached list to the slower strict path.
  return J{{"provider_id", context.provider_id},
           {"id", context.id},
           {"display_name", context.display_name},
           {"searchable_fields", context.searchable_fields},
           {"tags", context.tags},
           {"metadata", context.metadata},
           {"region", context.region}};
}

// The struct is given the seven allowed field names, and each field is required and type-checked
// by its util reader.
Context read_context(const Json& value) {
  const util::JsonStruct record(
      value, "Context",
      {"provider_id", "id", "display_name", "searchable_fields", "tags", "metadata", "region"});
  Context context;
  context.provider_id = util::json_string(record.required("provider_id"));
  context.id = util::json_string(record.required("id"));
  context.display_name = util::json_string(record.required("display_name"));
  context.searchable_fields = util::json_string_list(record.required("searchable_fields"));
  context.tags = util::json_string_list(record.required("tags"));
  context.metadata = util::json_string_map(record.required("metadata"));
  context.region = util::json_string(record.required("region"));
  return context;
}

// A non-string fails as a wrong type; a string that parse_rfc3339 rejects fails as a wrong value.
Timestamp read_timestamp(const Json& value) {
  if (!value.is_string()) {
    util::throw_invalid_type(value, timestamp_expectation);
  }
  const auto parsed = util::parse_rfc3339(value.get_ref<const std::string&>());
  if (!parsed) {
    util::throw_invalid_value(value, timestamp_expectation);
  }
  return *parsed;
}

// Runs a reader and turns the strict reader's errors into RecordError.
template <class F> auto read_record(F&& read) -> decltype(read()) {
  // Only JsonError is converted; any other exception passes through unchanged.
  try {
    return read();
  } catch (const util::JsonError& e) {
    throw RecordError(e.what());
  }
}

} // namespace

std::string to_json_string(const Context& context) { return dump_compact(context_object(context)); }

std::string to_json_string(const std::vector<Context>& contexts) {
  Json list = Json::array();
  for (const auto& context : contexts) {
    list.push_back(context_object(context));
  }
  return dump_compact(list);
}

// Both expiries are written in RFC 3339 so that read_timestamp can read them back.
std::string to_json_string(const AuthTokens& tokens) {
  return dump_compact(
      Json{{"provider_id", tokens.provider_id},
           {"secrets", tokens.secrets},
           {"session_expires_at", util::format_rfc3339(tokens.session_expires_at)},
           {"refresh_expires_at", util::format_rfc3339(tokens.refresh_expires_at)}});
}

// With nlohmann::json the keys come out sorted instead of in the written order.
nlohmann::json to_json_value(const Context& context) {
  return context_object<nlohmann::json>(context);
}

Context context_from_json(std::string_view text) {
  return read_record([&] { return read_context(util::parse_json_strict(text)); });
}

std::vector<Context> context_list_from_json(std::string_view text) {
  // The form this program writes, which a large organisation's cache is, in one quick pass;
  // anything else as the strict reader reads it.
  if (auto written = read_written_context_list(text)) {
    return std::move(*written);
  }
  // The strict path also covers valid lists the fast reader rejects, such as ones with fields in
  // another order.
  return read_record([&] {
    const Json value = util::parse_json_strict(text);
    if (!value.is_array()) {
      // A top-level value that is not an array is rejected here, before any record is read.
      util::throw_invalid_type(value, "a sequence");
    }
    std::vector<Context> contexts;
    contexts.reserve(value.size());
    for (const auto& item : value) {
      contexts.push_back(read_context(item));
    }
    return contexts;
  });
}

// The token record is read as a whole under the four listed field names, with both expiries as RFC
// 3339 strings.
AuthTokens auth_tokens_from_json(std::string_view text) {
  return read_record([&] {
    const Json value = util::parse_json_strict(text);
    const util::JsonStruct record(
        value, "AuthTokens",
        {"provider_id", "secrets", "session_expires_at", "refresh_expires_at"});
    AuthTokens tokens;
    tokens.provider_id = util::json_string(record.required("provider_id"));
    tokens.secrets = util::json_string_map(record.required("secrets"));
    tokens.session_expires_at = read_timestamp(record.required("session_expires_at"));
    tokens.refresh_expires_at = read_timestamp(record.required("refresh_expires_at"));
    return tokens;
  });
}

} // namespace vantor::plugin
