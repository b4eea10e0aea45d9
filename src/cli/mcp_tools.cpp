/*
 * Implements the three tools the MCP server offers (`run_with_credentials`, `check_session`,
 * `list_contexts`), their descriptors and the dispatch by tool name. `run_with_credentials` takes
 * one path: it validates `command` and `env`, resolves a context and checks it against the agent
 * allowlist, then checks session health. It then builds the child's environment from the extra
 * variables and the endpoint variables, writes an audit record, runs `sh -c` under supervision and
 * sorts the result into cancelled, timed out, stale or plain output. A stale session is answered
 * with a tool result that carries sign-in guidance, after a notice and a re-auth request. Each
 * hook in McpWorld (`now`, `load_config`, `reauth`, `notify`) replaces its default call when set,
 * and `world.notices` keeps per-provider stale-spell state across calls.
 */
#include "cli/mcp_tools.hpp"

#include "cli/agent.hpp"
#include "cli/mcp_supervision.hpp"
#include "core/agent_allowlist.hpp"
#include "core/audit.hpp"
#include "core/daemon_control.hpp"
#include "core/fuzzy.hpp"
#include "core/notify.hpp"
#include "core/rpc_client.hpp"
#include "core/session.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "providers/aws/endpoint.hpp"
#include "providers/aws/provider.hpp"
#include "util/env.hpp"
#include "util/process.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <exception>
#include <limits>

namespace vantor::cli {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Bounds for `timeout_ms` in milliseconds, applied by mcp_timeout's clamp: absent gives 120000,
// 500 becomes 1000, and 900000 becomes 600000.
constexpr std::int64_t kDefaultTimeoutMs = 120000;
constexpr std::int64_t kMinTimeoutMs = 1000;
constexpr std::int64_t kMaxTimeoutMs = 600000;
// A daemon that does not answer must not hold a tool call.
constexpr auto kReauthRequestLimit = 5s;

// The provider id the tools serve; contexts of other providers are filtered out, and it names the
// provider in `tvk login` and `tvk config` hints.
const std::string kProvider(kMcpProvider);

// Descriptions sent with the tool descriptors; the limits quoted in the timeout text must match
// the constants above.
const char* const kRunDescription =
    "Run a shell command with AWS credentials injected from tvk, in the tvk MCP server's working "
    "directory (the workspace root it was launched in — same as the bash tool). Optionally pass "
    "repo-specific environment variables via `env`. Only works for contexts approved via `tvk "
    "agent allow`. Returns stdout, stderr, and exit code.";
const char* const kCommandDescription = "Shell command to execute (passed to sh -c)";
const char* const kContextDescription =
    "Context pattern to use (optional, defaults to active context from tvk use)";
const char* const kEnvDescription =
    "Additional environment variables (string values) set for the command, alongside the "
    "injected AWS credentials. The tvk-injected AWS_* credential and region vars take precedence "
    "and cannot be overridden.";
const char* const kTimeoutDescription =
    "Max milliseconds to wait for the command before killing it and returning a clear timeout "
    "(default 120000, max 600000). A hung command no longer blocks until the MCP client gives "
    "up; on timeout, session health is checked and stale-session guidance is returned.";
const char* const kCheckDescription =
    "Check whether the tvk AWS session is valid before running commands. Returns { valid, "
    "needs_login, session_expires_at, refresh_expires_at }. When invalid, `action` tells the user "
    "the exact `tvk login` command to run (an interactive browser flow an agent cannot perform). "
    "Use this at session start, or after a command fails, to distinguish a stale session from a "
    "genuine command error.";
const char* const kListDescription =
    "List AWS contexts that are approved for agent access via tvk agent allow";

// MCP tool content: an array holding one text item.
json text_content(std::string text) {
  return json::array({json{{"text", std::move(text)}, {"type", "text"}}});
}

// Absent values become JSON null, so the reply keys are present whether or not a value is known.
json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// A name as a quoted string literal, as the env messages show it.
std::string quoted(const std::string& name) {
  // Compact dump with the replace error handler, so a name holding invalid UTF-8 is shown with
  // replacement characters instead of making the dump throw.
  return json(name).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Callers treat exactly one AWS default as unambiguous; defaults of other providers never count
// toward that.
std::vector<plugin::Context> aws_default_contexts(const std::filesystem::path& config_dir) {
  std::vector<plugin::Context> defaults = core::list_default_contexts(config_dir);
  std::erase_if(defaults, [](const plugin::Context& c) { return c.provider_id != kProvider; });
  return defaults;
}

// Reads a timeout value: a JSON unsigned or non-negative integer, or a trimmed string of decimal
// digits only; negative numbers, floats, "+5", "1e3" and other types give nullopt.
std::optional<std::int64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) {
    // Unsigned values above the int64 maximum saturate to that maximum, which the later clamp
    // turns into kMaxTimeoutMs.
    const auto v = value.get<std::uint64_t>();
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v >= 0 ? std::optional(v) : std::nullopt;
  }
  if (value.is_string()) {
    const std::string_view text = util::trim_ascii(value.get_ref<const std::string&>());
    // An empty string or one with any non-digit, such as "12ms" or "-3", is refused before any
    // digit is summed.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    std::int64_t v = 0;
    for (const char c : text) {
      // Once another digit could overflow, v is reset to ten times the maximum timeout; later
      // digits only grow it from there, so any such string ends at or above 6000000 and is clamped
      // to 600000.
      v = v > (std::numeric_limits<std::int64_t>::max() - 9) / 10 ? kMaxTimeoutMs * 10
                                                                  : v * 10 + (c - '0');
    }
    return v;
  }
  return std::nullopt;
}

// Parameters are taken by value so they outlive the coroutine's suspension. The result is true
// only for an object reply whose `in_progress` is boolean true; a missing daemon, an RPC error or
// the five-second limit all give false.
boost::asio::awaitable<bool> ask_daemon_to_reauth(std::filesystem::path config_dir,
                                                  std::string provider_id) {
  try {
    core::RpcClientOptions options;
    options.socket = core::socket_path(config_dir);
    options.timeout = kReauthRequestLimit;
    util::Json params = util::Json::object();
    params["provider"] = provider_id;
    const json result = co_await core::send_rpc_request("reauth", params, options);
    const auto in_progress = result.is_object() ? result.find("in_progress") : result.end();
    co_return result.is_object() && in_progress != result.end() && in_progress->is_boolean() &&
        in_progress->get<bool>();
  } catch (const std::exception&) {
    co_return false;
  }
}

// The clock hook, when set, fixes the time used for session health.
plugin::Timestamp now_of(const McpWorld& world) {
  return world.now ? world.now() : plugin::now_utc();
}

// Reads the configuration on each call, so a change to `daemon.notification` takes effect on the
// next stale report.
bool notifications_on(const McpWorld& world) {
  try {
    const core::Config config =
        world.load_config ? world.load_config() : core::load_config(world.config_file);
    return config.daemon.notification;
  } catch (const std::exception&) {
    // The configuration error is the command's to report; the notice keeps its default.
    return true;
  }
}

// The session-expired notice: once per provider per stale spell, sent without waiting for the
// notification service, and none while `daemon.notification` is off.
void notify_stale(const McpWorld& world, const std::string& provider_id) {
  // The spell check comes first, so the configuration is loaded only on the first stale report of
  // a spell.
  if (!world.notices->first_of_spell(provider_id) || !notifications_on(world)) {
    return;
  }
  if (world.notify) {
    world.notify(provider_id);
  } else {
    core::spawn_mcp_session_expired_notification(provider_id);
  }
}

// The session's health, which also ends a stale spell once the session is valid again.
SessionHealth health_of(const McpWorld& world, const std::string& provider_id) {
  SessionHealth health = session_health(world.config_dir, provider_id, now_of(world));
  if (health.valid) {
    world.notices->seen_valid(provider_id);
  }
  return health;
}

// Builds the reply for a session that cannot be used: it asks for a re-auth (hook or daemon) and
// picks its guidance by whether one started. The reply is a tool result with `isError` rather than
// a JSON-RPC error, so the agent can read `action`, `reauth_started` and the expiry fields.
boost::asio::awaitable<json> handle_stale_session(const McpWorld& world,
                                                  const std::string& provider_id,
                                                  const std::string& display_name,
                                                  const SessionHealth& health) {
  bool started = false;
  if (world.reauth) {
    started = co_await world.reauth(provider_id);
  } else {
    started = co_await ask_daemon_to_reauth(world.config_dir, provider_id);
  }
  // Used when session_health gave no reason.
  const std::string reason = health.reason.value_or("the session is not valid");
  std::string text;
  if (started) {
    text = fmt::format(
        "tvk session for '{}' is stale — {}. An out-of-band re-authentication is already "
        "underway: the tvk daemon is opening a browser for the user to finish sign-in (a desktop "
        "notification was also sent). Do NOT ask the user whether to continue, and do NOT retry "
        "this command yet. Poll the `check_session` tool every few seconds and re-run the command "
        "once it reports valid. Only if it's still invalid after ~2 minutes (headless/remote, or "
        "the user dismissed the browser) ask the user to run: tvk login {}.",
        display_name, reason, provider_id);
  } else {
    text = fmt::format(
        "tvk session for '{0}' is stale — {1}. Automatic re-auth is unavailable here, so a human "
        "must complete an SSO browser sign-in. In an interactive local session you MAY launch "
        "`tvk login {2}` in the background (it opens a browser), then poll `check_session` until "
        "valid before retrying. Otherwise (headless/remote, or no browser available) ask the user "
        "to run: tvk login {2}\nA desktop notification has been sent. Do not retry this command "
        "until `check_session` reports the session is valid.",
        display_name, reason, provider_id);
  }
  co_return json{{"action", fmt::format("tvk login {}", provider_id)},
                 {"content", text_content(std::move(text))},
                 {"isError", true},
                 {"needs_login", health.needs_login},
                 {"reauth_started", started},
                 {"refresh_expires_at", optional_text(health.refresh_expires_at)},
                 {"session_expires_at", optional_text(health.session_expires_at)},
                 {"session_stale", true}};
}

// The notice goes out before the re-auth request, which may wait up to kReauthRequestLimit.
boost::asio::awaitable<json> stale(const McpWorld& world, const plugin::Context& context,
                                   const SessionHealth& health) {
  notify_stale(world, context.provider_id);
  co_return co_await handle_stale_session(world, context.provider_id, context.display_name, health);
}

// Joins stdout and then labelled stderr, noting any truncation of either. With no output at all it
// reports the exit code; for example, empty stdout, stderr "x" and code 1 give "stderr:\nx".
std::string captured_text(const util::ProcessResult& run, int code) {
  std::string text = util::utf8_lossy(run.out);
  if (run.out_truncated) {
    text += "\n[stdout cut off at 1 MiB]";
  }
  if (!run.err.empty()) {
    if (!text.empty()) {
      text += "\n";
    }
    text += "stderr:\n" + util::utf8_lossy(run.err);
    if (run.err_truncated) {
      text += "\n[stderr cut off at 1 MiB]";
    }
  }
  if (text.empty()) {
    text = fmt::format("Command completed with exit code {}", code);
  }
  return text;
}

// Checks run in a fixed order: command, env, context, allowlist, session health. A failure at any
// of them returns before the audit record is written or anything is run.
boost::asio::awaitable<ToolOutcome> run_with_credentials(const json& arguments,
                                                         const McpWorld& world) {
  const auto command = arguments.find("command");
  if (command == arguments.end() || !command->is_string()) {
    co_return McpError{kMcpInvalidParams, "Missing required parameter: command"};
  }
  const std::string command_text = command->get<std::string>();
  std::optional<std::string> pattern;
  // A `context` that is not a string is ignored, and the default context is used.
  if (const auto context = arguments.find("context");
      context != arguments.end() && context->is_string()) {
    pattern = context->get<std::string>();
  }
  // Env errors are reported before context resolution, so a bad `env` fails even when no context
  // could be found.
  auto extras = mcp_env(arguments);
  if (!extras) {
    co_return extras.error();
  }
  const auto env = std::move(extras).value();

  auto resolved = mcp_context(pattern, world.config_dir);
  if (!resolved) {
    co_return resolved.error();
  }
  const plugin::Context context = std::move(resolved).value();
  // Approval is matched by context id, so a fuzzy pattern that resolves to an unapproved context
  // is refused here.
  if (!core::load_agent_allowlist(world.config_dir).contains(context.id)) {
    co_return McpError{kMcpInvalidParams,
                       fmt::format("Context '{}' is not approved for agent access. The user "
                                   "needs to run: tvk agent allow",
                                   context.display_name)};
  }
  // A stale session is caught before the command runs, so nothing runs and no audit record is
  // written.
  SessionHealth health = health_of(world, context.provider_id);
  if (!health.valid) {
    co_return co_await stale(world, context, health);
  }
  // Parsed only after the session is known valid; invalid values fall back to the default and
  // never cause an error.
  const std::chrono::milliseconds timeout = mcp_timeout(arguments);
  core::Config config;
  try {
    config = world.load_config ? world.load_config() : core::load_config(world.config_file);
  } catch (const std::exception& e) {
    co_return McpError{kMcpInternalError, fmt::format("Config error: {}", e.what())};
  }
  // The credential endpoint port comes from the provider's configuration, or the AWS default when
  // it has none.
  const std::uint16_t port =
      config.provider(kProvider).credential_port(providers::aws::kDefaultPort);
  const std::string token = core::load_or_create_agent_token(world.config_dir);

  std::string env_summary;
  ExecEnvPlan plan;
  // Only variable names go into the audit summary; their values are passed to the child but never
  // recorded.
  if (!env.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, value] : env) {
      names.push_back(name);
      plan.set.emplace_back(name, value);
    }
    env_summary = fmt::format(" [env: {}]", fmt::join(names, ", "));
  }
  // After the extra variables, so that the endpoint's win.
  for (auto& pair : providers::aws::aws_context_env(context, token, port)) {
    plan.set.push_back(std::move(pair));
  }
  // Ambient AWS credential variables inherited from the server's own environment are removed, so
  // the child sees only the injected ones.
  for (const char* name : providers::aws::kAmbientCredentialVariables) {
    plan.remove.emplace_back(name);
  }

  // Written before the command runs, so that commands that time out or meet a stale session
  // are on record too.
  core::append_audit(world.config_dir, core::AuditEvent::CredFetch, context.provider_id,
                     fmt::format("mcp run_with_credentials: {}{}", command_text, env_summary));

  util::ProcessSpec spec;
  spec.argv = {"sh", "-c", command_text};
  spec.env = child_environment(plan, util::environment_entries());
  spec.stdin_mode = util::Input::Null;
  spec.timeout = timeout;
  spec.capture_limit = kMcpOutputCap;
  // Blocks until the command ends, times out, or is ended by a stop, a cancel or a hang-up; a call
  // that has already ended returns a cancelled result without running.
  const util::RunResult run = run_supervised(std::move(spec), world);
  // The process could not be started at all, which is distinct from a command that exits non-zero.
  if (!run) {
    co_return McpError{kMcpInternalError,
                       fmt::format("Failed to execute command: {}", run.error().message())};
  }
  if (run->cancelled) {
    // The client cancelled this call: it gets no answer, and the server goes on.
    if (world.call && world.call->cancelled()) {
      co_return McpError{kMcpInternalError, "Failed to execute command: the call was cancelled"};
    }
    // A stop signal or the client's hang-up: nobody waits for this answer any more.
    if (world.stop) {
      // Cancelling the stop makes the server wind down instead of serving further requests for a
      // client that is gone or a process being signalled.
      world.stop->cancel();
    }
    co_return McpError{kMcpInternalError, "Failed to execute command: the MCP server is stopping"};
  }
  // A timeout may come from a session that went stale mid-run, so health is checked again; only a
  // still-valid session gets the plain timeout message.
  if (run->timed_out) {
    health = health_of(world, context.provider_id);
    if (!health.valid) {
      co_return co_await stale(world, context, health);
    }
    co_return json{
        {"content",
         text_content(fmt::format(
             "Command timed out after {} ms and was killed. The tvk session still looks valid, "
             "so this is likely the command itself (a slow query, a missing `&` on a long task, "
             "or a network stall) — not credentials. Re-run with a larger `timeout_ms`, or "
             "launch long work in the background with `&`.",
             timeout.count()))},
        {"isError", true},
        {"timed_out", true}};
  }
  // A non-zero exit may be a credentials failure, so health is checked again; a stale session
  // replaces the command's output with sign-in guidance.
  const int code = run->code_or_minus_one();
  if (code != 0) {
    health = health_of(world, context.provider_id);
    if (!health.valid) {
      co_return co_await stale(world, context, health);
    }
  }
  // A non-zero exit still returns its output, marked `isError`, when the session is valid.
  co_return json{{"content", text_content(captured_text(run.value(), code))},
                 {"isError", code != 0}};
}

// Always answers with the same set of keys. `context` is the display name of the single AWS
// default context, and otherwise the provider id when there are no defaults or several.
json check_session(const McpWorld& world) {
  SessionHealth health = health_of(world, kProvider);
  const auto defaults = aws_default_contexts(world.config_dir);
  const std::string label = defaults.size() == 1 ? defaults.front().display_name : kProvider;
  std::string text;
  json action = nullptr;
  // This branch overrides any stored session state, so `valid` is false even with fresh tokens,
  // and `action` stays null because `tvk login` cannot help.
  if (!world.provider_registered) {
    // Nothing serves its credentials and `tvk login` does not know it: no sign-in can help.
    health.valid = false;
    text = fmt::format("tvk session for '{}' is NOT valid — no provider with a credential "
                       "endpoint is enabled ({} is disabled in tvk's configuration). Ask the user "
                       "to enable it: tvk config set providers.{}.enabled true",
                       label, kProvider, kProvider);
  } else if (health.valid) {
    text = fmt::format("tvk session for '{}' is valid (access token expires {}; auto-refreshed by "
                       "the daemon).",
                       label, health.session_expires_at.value_or(""));
  } else {
    text = fmt::format("tvk session for '{}' is NOT valid — {}. Ask the user to run: tvk login {}",
                       label, health.reason.value_or("session not valid"), kProvider);
    action = fmt::format("tvk login {}", kProvider);
  }
  return json{{"action", std::move(action)},
              {"content", text_content(std::move(text))},
              {"context", label},
              {"needs_login", health.needs_login},
              {"provider", kProvider},
              {"refresh_expires_at", optional_text(health.refresh_expires_at)},
              {"session_expires_at", optional_text(health.session_expires_at)},
              {"valid", health.valid}};
}

// Lists the approved contexts among the cached AWS contexts as pretty-printed JSON text. When the
// allowlist is non-empty but none of its contexts are cached, the text is "[]".
json list_contexts(const McpWorld& world) {
  const core::AgentAllowList approved = core::load_agent_allowlist(world.config_dir);
  if (approved.empty()) {
    return json{{"content", text_content("No contexts approved for agent access. The user needs "
                                         "to run: tvk agent allow")}};
  }
  json listed = json::array();
  for (const auto& context : collect_cached_contexts(world.config_dir, {kProvider})) {
    if (approved.contains(context.id)) {
      listed.push_back(json{{"display_name", context.display_name},
                            {"id", context.id},
                            {"provider", context.provider_id},
                            {"region", context.region}});
    }
  }
  return json{
      {"content", text_content(listed.dump(2, ' ', false, json::error_handler_t::replace))}};
}

} // namespace

// Only `run_with_credentials` has a required argument. The schema declares `timeout_ms` an
// integer, yet mcp_timeout also accepts digit strings and an undeclared `timeout` key.
json mcp_tool_descriptors() {
  const json empty_schema{{"properties", json::object()}, {"type", "object"}};
  return json::array({
      json{{"description", kRunDescription},
           {"inputSchema",
            json{{"properties",
                  json{{"command", json{{"description", kCommandDescription}, {"type", "string"}}},
                       {"context", json{{"description", kContextDescription}, {"type", "string"}}},
                       {"env", json{{"additionalProperties", json{{"type", "string"}}},
                                    {"description", kEnvDescription},
                                    {"type", "object"}}},
                       {"timeout_ms",
                        json{{"description", kTimeoutDescription}, {"type", "integer"}}}}},
                 {"required", json::array({"command"})},
                 {"type", "object"}}},
           {"name", "run_with_credentials"}},
      json{{"description", kCheckDescription},
           {"inputSchema", empty_schema},
           {"name", "check_session"}},
      json{{"description", kListDescription},
           {"inputSchema", empty_schema},
           {"name", "list_contexts"}},
  });
}

// `timeout_ms` takes precedence. When it is present but unreadable, the default is used and
// `timeout` is not consulted; for example, {"timeout_ms":"x","timeout":5000} gives 120000 ms.
std::chrono::milliseconds mcp_timeout(const json& arguments) {
  std::optional<std::int64_t> value;
  if (const auto ms = arguments.find("timeout_ms"); ms != arguments.end()) {
    value = non_negative_integer(*ms);
  } else if (const auto plain = arguments.find("timeout"); plain != arguments.end()) {
    value = non_negative_integer(*plain);
  }
  return std::chrono::milliseconds(
      std::clamp(value.value_or(kDefaultTimeoutMs), kMinTimeoutMs, kMaxTimeoutMs));
}

// An absent or null `env` gives no extras. The first invalid entry fails the whole parameter, so
// either every variable is accepted or none is.
util::Expected<std::vector<std::pair<std::string, std::string>>, McpError>
mcp_env(const json& arguments) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto env = arguments.find("env");
  if (env == arguments.end() || env->is_null()) {
    return out;
  }
  if (!env->is_object()) {
    return McpError{kMcpInvalidParams, "Parameter `env` must be an object of string values"};
  }
  // nlohmann's objects iterate in ascending key order.
  for (const auto& [name, value] : env->items()) {
    // An empty name, or one containing '=' or NUL, cannot form a valid NAME=value environment
    // entry.
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      return McpError{kMcpInvalidParams, fmt::format("Invalid env var name: {}", quoted(name))};
    }
    if (!value.is_string()) {
      return McpError{kMcpInvalidParams,
                      fmt::format("env var {} must be a string value", quoted(name))};
    }
    const auto& text = value.get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos) {
      return McpError{kMcpInvalidParams,
                      fmt::format("env var {} value contains a NUL byte", quoted(name))};
    }
    // Credential variables are refused outright rather than being silently overwritten by the
    // later plan, so the caller learns why its value would not apply.
    if (providers::aws::is_ambient_credential_variable(name)) {
      return McpError{kMcpInvalidParams,
                      fmt::format("env var {} may not be set: it would replace the injected "
                                  "credentials",
                                  quoted(name))};
    }
    out.emplace_back(name, text);
  }
  return out;
}

// With a pattern, the first fuzzy hit among cached AWS contexts wins, whether or not it is a
// default. Without one, exactly one AWS default context must exist; zero or several are errors.
util::Expected<plugin::Context, McpError> mcp_context(const std::optional<std::string>& pattern,
                                                      const std::filesystem::path& config_dir) {
  if (pattern) {
    const auto hits = core::fuzzy_match(*pattern, collect_cached_contexts(config_dir, {kProvider}));
    if (hits.empty()) {
      return McpError{kMcpInvalidParams, fmt::format("No context matching '{}'", *pattern)};
    }
    return hits.front().context;
  }
  const auto defaults = aws_default_contexts(config_dir);
  if (defaults.empty()) {
    return McpError{kMcpInvalidParams,
                    "No default context. Run: tvk use <provider> <context> --default"};
  }
  if (defaults.size() > 1) {
    return McpError{kMcpInvalidParams, "Multiple default contexts set. Pass a context explicitly."};
  }
  return defaults.front();
}

// A daemon's needs-login flag wins before the vault is read. An exception while loading tokens is
// treated the same as having none.
SessionHealth session_health(const std::filesystem::path& config_dir,
                             const std::string& provider_id, plugin::Timestamp now) {
  SessionHealth health;
  if (core::needs_login_flagged(config_dir, provider_id)) {
    health.needs_login = true;
    health.reason = "the daemon flagged a rejected refresh (the SSO session ended)";
    return health;
  }
  std::optional<plugin::AuthTokens> tokens;
  try {
    tokens = core::Vault(config_dir).load_tokens(provider_id);
  } catch (const std::exception&) {
    tokens.reset();
  }
  if (!tokens) {
    health.reason = "no stored credentials";
    return health;
  }
  // Expiry times are filled whenever tokens exist, even when the session is judged invalid.
  health.session_expires_at = util::format_rfc3339_numeric_offset(tokens->session_expires_at);
  health.refresh_expires_at = util::format_rfc3339_numeric_offset(tokens->refresh_expires_at);
  // Only NeedsLogin counts as invalid; any other health state from core, such as one needing a
  // refresh, is still usable because the daemon refreshes it.
  health.valid = core::session_health(&*tokens, now) != core::SessionHealth::NeedsLogin;
  if (!health.valid) {
    health.reason = "the refresh token has expired";
  }
  return health;
}

// An unknown tool name is an invalid-params error, not a method-not-found error.
boost::asio::awaitable<ToolOutcome> call_mcp_tool(const std::string& name, const json& arguments,
                                                  const McpWorld& world) {
  if (name == "run_with_credentials") {
    co_return co_await run_with_credentials(arguments, world);
  }
  if (name == "check_session") {
    co_return check_session(world);
  }
  if (name == "list_contexts") {
    co_return list_contexts(world);
  }
  co_return McpError{kMcpInvalidParams, fmt::format("Unknown tool: {}", name)};
}

} // namespace vantor::cli
