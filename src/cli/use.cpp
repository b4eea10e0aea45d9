/*
 * Carries out the `use` command. It resolves a provider's contexts from the context cache or a
 * live listing, signs in once when no valid session exists, picks one context by pattern or
 * picker, asks for confirmation on a dangerous one, and prints export lines to standard output.
 * Streams, answers, picker, login, daemon helpers, sleep and daemon status come from UseWorld,
 * falling back to the real ones. For a provider whose credential endpoint uses a bearer token, it
 * then probes that endpoint, and judge_probe decides between going on, a warning, a daemon
 * restart, or a login followed by a restart. An audit record closes every completed switch.
 */
#include "cli/use.hpp"

#include "cli/command_sessions.hpp"
#include "cli/context_lookup.hpp"
#include "cli/login.hpp"
#include "cli/use_probe.hpp"
#include "core/audit.hpp"
#include "core/exports.hpp"
#include "core/fuzzy.hpp"
#include "core/session.hpp"
#include "core/state_files.hpp"
#include "tui/picker.hpp"
#include "util/error_report.hpp"
#include "util/line_reader.hpp"
#include "util/log.hpp"
#include "util/style.hpp"
#include "util/unicode.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <utility>
#include <variant>

namespace vantor::cli {

namespace {

using namespace std::chrono_literals;
using plugin::Context;

// Caps the numbered list of fuzzy hits. With 25 hits only the first 10 are shown, and only 1 to 10
// is accepted as a selection.
constexpr std::size_t kMaxListed = 10;
constexpr std::string_view kDangerous = "dangerous";
// How long the daemon gets to pick up a new session before it is asked again.
constexpr std::chrono::milliseconds kAfterLoginPause = 3s;

// Why the endpoint refuses this directory's session when something that is not this
// directory's daemon holds its port: a new login would not change that.
std::string foreign_port_message(std::uint16_t port, std::string_view provider_id,
                                 const core::DaemonControlWorld& world) {
  // The owner phrase depends on how many other daemon directories hold the port: exactly one is
  // named with its path, several get a general phrase, and none means another program.
  const std::vector<std::filesystem::path> others = core::other_daemon_directories(world);
  std::string owner;
  if (others.size() == 1) {
    owner = fmt::format("the daemon of another configuration directory ({})", others[0].string());
  } else if (!others.empty()) {
    owner = "the daemon of another configuration directory";
  } else {
    owner = "another program";
  }
  return fmt::format("Credential port {} is served by {}, not by the daemon of {}. Give this "
                     "configuration its own port: tvk config set providers.{}.port <port>",
                     port, owner, world.dir.string(), provider_id);
}

// Thrown when a valid session yields no contexts, and again when a fresh login still yields none.
[[noreturn]] void fail_no_contexts(std::string_view provider_id) {
  throw std::runtime_error(
      fmt::format("No contexts available for {0}. Run: tvk login {0}", provider_id));
}

// Profiles from the provider's config entry are applied only when that entry exists.
// mark_dangerous runs in every case, so dangerous tags appear even without profiles.
void apply_provider_overrides(std::vector<Context>& contexts, const core::Config& config,
                              const plugin::ProviderPlugin& provider) {
  if (const auto entry = config.providers.find(std::string(provider.id()));
      entry != config.providers.end()) {
    provider.apply_profiles(contexts, entry->second.profiles);
  }
  provider.mark_dangerous(contexts);
}

// `login` for one provider, as `use` runs it when it finds no valid session.
boost::asio::awaitable<void> sign_in(std::string provider, CommandContext& context) {
  // Named: g++ 12 frees a temporary made inside the co_await expression wrongly.
  const LoginArgs args{std::move(provider)};
  co_await run_login(args, context);
}

} // namespace

// Sends listing warnings to standard error.
boost::asio::awaitable<ResolvedContexts>
resolve_provider_contexts(const std::filesystem::path& config_dir,
                          const plugin::PluginRegistry& registry, const core::Config& config,
                          const std::string& provider_id) {
  co_return co_await resolve_provider_contexts(config_dir, registry, config, provider_id,
                                               std::cerr);
}

boost::asio::awaitable<ResolvedContexts>
resolve_provider_contexts(const std::filesystem::path& config_dir,
                          const plugin::PluginRegistry& registry, const core::Config& config,
                          const std::string& provider_id, std::ostream& err) {
  // An unknown provider throws before any session is read.
  const plugin::PluginHandle plugin = registry.get(provider_id);
  if (!plugin) {
    throw std::runtime_error(fmt::format("Unknown provider: {}", provider_id));
  }
  CommandSessions sessions(config_dir, registry);
  // Without a stored session the result is empty and marked invalid, which makes run_use launch a
  // login.
  const plugin::AuthTokens* tokens = sessions.session(provider_id);
  if (tokens == nullptr) {
    co_return ResolvedContexts{{}, true};
  }
  // A lapsed access part with a valid refresh part is still usable: it is renewed.
  if (core::session_health(tokens, plugin::now_utc()) == core::SessionHealth::NeedsLogin) {
    co_return ResolvedContexts{{}, true};
  }

  std::vector<Context> contexts;
  // A cache hit skips the provider call entirely. Profiles are still applied below, so a change in
  // the config takes effect without re-listing.
  if (auto cached = core::read_context_cache(config_dir, provider_id)) {
    contexts = std::move(*cached);
  } else {
    auto call = sessions.list_contexts(*plugin);
    // A failed listing returns an empty list with session_invalid false, so run_use reports "No
    // contexts" rather than starting a login.
    plugin::Result<std::vector<Context>> listed = co_await std::move(call);
    if (!listed) {
      err << fmt::format("Warning: {} — {}\n", plugin->display_name(), listed.error().display());
      err.flush();
      co_return ResolvedContexts{{}, false};
    }
    contexts = std::move(listed).value();
    // The cache holds the provider's own list; profiles are applied afresh on every read.
    try {
      // A failed cache write is only logged: the listed contexts are still returned, and the next
      // run lists them again.
      core::write_context_cache(config_dir, provider_id, contexts);
    } catch (const std::exception&) {
      util::log::warn(kUseLogTarget, "Failed to cache contexts: {}",
                      util::error_text(std::current_exception()));
    }
  }
  apply_provider_overrides(contexts, config, *plugin);
  co_return ResolvedContexts{std::move(contexts), false};
}

std::string read_answer_line(int fd) {
  // Nothing after the line is taken from input that a later reader (the login prompts, gcloud)
  // may need.
  return util::read_line(fd, "Failed to read standard input").value_or("");
}

// Example: " +3 " with count 5 trims to "+3", drops the "+", parses 3 and returns index 2. "0",
// "-1", "3x" and an empty answer give none.
std::optional<std::size_t> parse_selection(std::string_view answer, std::size_t count) {
  std::string_view text = util::trim_ascii(answer);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit that would push value*10+digit past the 64-bit maximum. A huge number
    // therefore fails instead of wrapping around into the range 1..count.
    if (value > (kMax - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  // With count 0 every answer fails here, because any parsed value is at least 0 and 0 is
  // rejected.
  if (value < 1 || value > count) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(value - 1);
}

// "yes", "n" and the empty answer (end of input) all decline.
bool confirms_switch(std::string_view answer) {
  const std::string_view text = util::trim_ascii(answer);
  return text == "y" || text == "Y";
}

// Only the "!" is coloured yellow. The caller passes the text through util::styled_for with the
// error stream.
std::string dangerous_prompt(const Context& context) {
  return fmt::format("\x1b[33m!\x1b[0m Context '{}' is tagged as dangerous. Continue? [y/N]: ",
                     context.display_name);
}

// A dangerous context gets a yellow "!" and its name in red; every other context gets the plain
// line.
std::string switched_line(const Context& context) {
  if (context.has_tag(kDangerous)) {
    return fmt::format("\x1b[33m!\x1b[0m  Switched to [{}] \x1b[31m{}\x1b[0m ({})\n",
                       context.provider_id, context.display_name, context.region);
  }
  return fmt::format("Switched to [{}] {} ({})\n", context.provider_id, context.display_name,
                     context.region);
}

std::optional<Context>
choose_use_context(const std::optional<std::string>& pattern, const std::vector<Context>& contexts,
                   std::string_view provider_id, const std::optional<std::string>& current_id,
                   const AnswerReader& read_answer, std::ostream& err, const ContextPicker& picker,
                   const plugin::PluginRegistry* registry) {
  // Without a pattern the picker decides; its empty result means cancelled and is returned as is.
  if (!pattern) {
    return picker(contexts, current_id);
  }
  std::optional<std::vector<core::ScoredContext>> exact;
  // The exact-id path runs only when a registry is passed. If match_exact_id gives none, fuzzy
  // matching takes over.
  if (registry != nullptr) {
    const ContextSearch search =
        context_search(*pattern, std::string(provider_id), registry->sorted_provider_ids());
    exact = match_exact_id(*registry, search.provider_ids, search.pattern, contexts);
  }
  const std::vector<core::ScoredContext> hits =
      exact ? std::move(*exact) : core::fuzzy_match(*pattern, contexts);
  if (hits.empty()) {
    throw std::runtime_error(fmt::format("No contexts matching '{}' in {}", *pattern, provider_id));
  }
  // A single hit, or a front hit with the exact-match score, is taken without asking; only the
  // front hit is checked for that score.
  if (hits.size() == 1 || hits.front().score == core::kExactMatchScore) {
    return hits.front().context;
  }
  // Example: 14 hits list entries 1 to 10 and prompt "Select [1-10]: ".
  const std::size_t listed = std::min(hits.size(), kMaxListed);
  err << fmt::format("Multiple matches for '{}' in {}:\n", *pattern, provider_id);
  for (std::size_t i = 0; i < listed; ++i) {
    err << fmt::format("  {}. {} {}\n", i + 1, hits[i].context.display_name,
                       hits[i].context.region);
  }
  err << fmt::format("Select [1-{}]: ", listed);
  err.flush();
  const std::string answer = read_answer();
  // The answer is checked against `listed`, not hits.size(), so hits beyond the tenth cannot be
  // selected.
  const auto index = parse_selection(answer, listed);
  if (!index) {
    throw std::runtime_error("Invalid selection");
  }
  return hits[*index].context;
}

// Runs with a default UseWorld, so every outside effect is the real one.
boost::asio::awaitable<int> run_use(const UseArgs& args, CommandContext& context) {
  const UseWorld world;
  co_return co_await run_use(args, context, world);
}

// Here `context` names the context the user chooses.
boost::asio::awaitable<int> run_use(const UseArgs& args, CommandContext& command_context,
                                    const UseWorld& world) {
  const std::filesystem::path& config_dir = command_context.config_dir;
  const core::Config& config = command_context.config;
  const plugin::PluginRegistry& registry = command_context.registry;
  std::ostream& out = world.out != nullptr ? *world.out : std::cout;
  std::ostream& err = world.err != nullptr ? *world.err : std::cerr;
  const AnswerReader read_answer =
      world.read_answer ? world.read_answer : AnswerReader([] { return read_answer_line(0); });
  const ContextPicker picker =
      world.picker ? world.picker
                   : ContextPicker([](const std::vector<Context>& contexts,
                                      const std::optional<std::string>& current_id) {
                       return tui::run_picker(contexts, current_id);
                     });
  const LoginRunner login =
      world.login ? world.login : LoginRunner([&command_context](const std::string& id) {
        return sign_in(id, command_context);
      });
  const std::string& provider_id = args.provider;

  const plugin::PluginHandle provider = registry.get(provider_id);
  if (!provider) {
    throw std::runtime_error(fmt::format("Unknown provider: {}. Available: {}", provider_id,
                                         fmt::join(registry.sorted_provider_ids(), ", ")));
  }
  std::optional<std::string> current_id;
  // The stored default context's id is handed to the picker as the current one.
  if (const auto stored = core::load_default_context(config_dir, provider_id)) {
    current_id = stored->id;
  }

  ResolvedContexts resolved =
      co_await resolve_provider_contexts(config_dir, registry, config, provider_id, err);
  // Empty with a valid session fails at once. Empty with an invalid session logs in once and
  // resolves again; a second empty result fails without another login.
  if (resolved.contexts.empty()) {
    if (!resolved.session_invalid) {
      fail_no_contexts(provider_id);
    }
    err << fmt::format("No valid session for {}. Launching login...\n", provider_id) << "\n";
    err.flush();
    auto signed_in = login(provider_id);
    co_await std::move(signed_in);
    err << "\n";
    err.flush();
    resolved = co_await resolve_provider_contexts(config_dir, registry, config, provider_id, err);
    if (resolved.contexts.empty()) {
      fail_no_contexts(provider_id);
    }
  }

  const std::optional<Context> chosen =
      choose_use_context(args.context, resolved.contexts, provider_id, current_id, read_answer, err,
                         picker, &registry);
  if (!chosen) {
    err << "Cancelled\n";
    err.flush();
    co_return 0;
  }
  const Context& context = *chosen;
  // A dangerous context needs an explicit "y" read through read_answer, even when it was chosen in
  // the picker. Declining returns 0 and prints nothing to standard output.
  if (context.has_tag(kDangerous)) {
    err << util::styled_for(err, dangerous_prompt(context));
    err.flush();
    const std::string answer = read_answer();
    if (!confirms_switch(answer)) {
      err << "Aborted\n";
      err.flush();
      co_return 0;
    }
  }

  // The report goes to standard error before the exports, because standard output must carry only
  // the shell code the wrapper evaluates.
  err << util::styled_for(err, switched_line(context));
  err.flush();
  // With the default flag the exports use Override::No; otherwise they use Override::Yes.
  core::print_use_exports(context, *provider,
                          args.default_ ? core::Override::No : core::Override::Yes, out);
  out.flush();

  // Failures to save or adopt the default are only warnings: the exports are already printed, so
  // the shell still switches.
  if (args.default_) {
    try {
      core::write_default_context(config_dir, context);
    } catch (const std::exception&) {
      util::log::warn(kUseLogTarget, "Failed to save default context: {}",
                      util::error_text(std::current_exception()));
    }
    if (const auto adopted = provider->adopt_default(context); !adopted) {
      util::log::warn(kUseLogTarget, "{}", adopted.error().display());
    }
  }

  // A provider whose endpoint hands out the credentials: check that it serves this context.
  const plugin::EndpointSpec endpoint = provider->endpoint_spec();
  const auto* bearer = std::get_if<plugin::BearerToken>(&endpoint.auth);
  // The endpoint is probed only for a provider that has a credential endpoint with bearer-token
  // auth; any other provider goes straight to the audit record.
  if (provider->has_credential_endpoint() && bearer != nullptr) {
    const std::uint16_t port = endpoint.port;
    const std::string& token = bearer->token;
    core::DaemonControlWorld daemon =
        world.daemon ? *world.daemon : core::daemon_control_world(config_dir, registry);
    if (daemon.err == nullptr) {
      daemon.err = &err;
    }
    // A new daemon, given the time to take up the session, then asked once more.
    const auto restart_and_probe = [&](std::string_view after) -> boost::asio::awaitable<void> {
      core::restart_daemon(daemon);
      if (world.sleep) {
        world.sleep(kAfterLoginPause);
      } else {
        // On a timer: a command's runtime has one thread, and it must not sleep.
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
        pause.expires_after(kAfterLoginPause);
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
      if (core::probe_credential_endpoint(port, context.id, token, daemon) !=
          core::ProbeResult::Healthy) {
        err << fmt::format("Warning: credentials still unavailable after {}\n", after);
        err.flush();
      }
    };
    const core::EndpointAnswer answer =
        core::probe_credential_endpoint_answer(port, context.id, token, daemon);
    std::optional<DaemonSession> session;
    // The daemon status is asked for only after a timeout or a non-200 status. A 200, or no status
    // without a timeout, leaves `session` empty, and judge_probe then returns Serving or
    // NotServing.
    if (answer.timed_out || (answer.status && *answer.status != 200)) {
      // If the daemon is not running but the port is in use, the port belongs to something else; a
      // restart or login could not help, so the command throws.
      if (!core::is_daemon_running(daemon) && core::credential_port_in_use(daemon)) {
        // The port the daemon helpers watch: this configuration's, the one just probed.
        throw std::runtime_error(
            foreign_port_message(*daemon.credential_port, provider_id, daemon));
      }
      if (world.daemon_session) {
        session = world.daemon_session(provider_id);
      } else {
        auto asking = daemon_session_of(config_dir, provider_id);
        session = co_await std::move(asking);
      }
    }
    // Serving and NotServing go on silently, ServiceFault warns, Restart restarts and probes,
    // SignIn logs in and then restarts and probes.
    const ProbeVerdict verdict = judge_probe(answer, session);
    switch (verdict.action) {
    case ProbeAction::Serving:
    case ProbeAction::NotServing:
      break;
    case ProbeAction::ServiceFault:
      // The session is valid: a new sign-in or daemon would not mend the service, and a restart
      // would throw away credentials that other shells are served.
      err << fmt::format("Warning: credentials for {} are not available yet: {}\n", context.id,
                         verdict.reason);
      err.flush();
      break;
    case ProbeAction::Restart: {
      auto restarting = restart_and_probe("daemon restart");
      co_await std::move(restarting);
      break;
    }
    case ProbeAction::SignIn: {
      err << "Session expired. Launching login...\n\n";
      err.flush();
      auto signed_in = login(provider_id);
      co_await std::move(signed_in);
      err << "\n";
      err.flush();
      auto restarting = restart_and_probe("login");
      co_await std::move(restarting);
      break;
    }
    }
  }

  // Reached after any warning from the probe, but not after "Cancelled", "Aborted" or a throw.
  core::append_audit(config_dir, core::AuditEvent::Switch, context.provider_id,
                     fmt::format("{} -> {}", context.provider_id, context.id));
  co_return 0;
}

} // namespace vantor::cli
