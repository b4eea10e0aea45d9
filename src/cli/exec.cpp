#include "cli/exec.hpp"

#include "cli/context_lookup.hpp"
#include "core/audit.hpp"
#include "core/state_files.hpp"
#include "util/env.hpp"
#include "util/process.hpp"
#include "util/stop_signals.hpp"
#include "util/strings.hpp"

#include <fmt/format.h>

#include <iostream>
#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace vantor::cli {

namespace {

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The context this shell is switched to for one provider (the one `use` exported), found among
// the provider's contexts; none when the shell names none. A context the shell names that the
// provider no longer lists ends the command: another one would not be what the prompt shows.
boost::asio::awaitable<std::optional<plugin::Context>> shell_context(CommandSessions& sessions,
                                                                     const std::string& provider_id,
                                                                     const util::EnvLookup& env) {
  const plugin::PluginHandle plugin = sessions.registry().get(provider_id);
  const std::optional<std::string> id = plugin ? plugin->shell_context_id(env) : std::nullopt;
  if (!id) {
    co_return std::nullopt;
  }
  for (const ContextSource source : {ContextSource::CacheFirst, ContextSource::Live}) {
    auto gathering = gather_contexts(sessions, {provider_id}, source);
    const std::vector<plugin::Context> contexts = co_await std::move(gathering);
    for (const plugin::Context& context : contexts) {
      if (context.id == *id) {
        co_return context;
      }
    }
  }
  throw std::runtime_error(fmt::format("This shell is switched to {0} context {1}, which {0} no "
                                       "longer lists. Run: tvk use {0} <context>",
                                       provider_id, *id));
}

// The contexts that the arguments choose, in order.
struct ChosenContexts {
  std::vector<plugin::Context> contexts;
  // The answer for the one context that a pattern named by an exact id, asked for already.
  std::optional<plugin::Result<plugin::ContextCredentials>> fetched = std::nullopt;
};

// Without a pattern, each provider's context is the one this shell is switched to, else its
// stored default.
boost::asio::awaitable<ChosenContexts> choose_contexts(const ExecArgs& args,
                                                       CommandSessions& sessions,
                                                       const util::EnvLookup& env,
                                                       std::ostream& err) {
  const std::filesystem::path& config_dir = sessions.config_dir();
  const plugin::PluginRegistry& registry = sessions.registry();
  if (args.provider && !args.context && plugin::is_valid_provider_id(*args.provider)) {
    auto finding = shell_context(sessions, *args.provider, env);
    if (std::optional<plugin::Context> context = co_await std::move(finding)) {
      co_return ChosenContexts{{std::move(*context)}};
    }
  }
  if (args.context) {
    // An exact id spares a provider without a context cache the listing of every context; it
    // names one context, so no notice of several matches is due. One that the provider does not
    // know as typed is looked up below (match_exact_id).
    auto asking = fetch_by_exact_id(
        sessions, context_search(*args.context, args.provider, registry.sorted_provider_ids()),
        ContextSource::CacheFirst);
    if (std::optional<FetchedContext> exact = co_await std::move(asking)) {
      co_return ChosenContexts{{std::move(exact->context)}, std::move(exact->credentials)};
    }
  }
  const ContextLookup lookup{config_dir, registry.sorted_provider_ids(),
                             [&](std::vector<std::string> provider_ids) {
                               return gather_contexts(sessions, std::move(provider_ids),
                                                      ContextSource::CacheFirst);
                             },
                             "context", &registry};
  auto resolving = find_context(lookup, args.context, args.provider);
  if (std::optional<FoundContext> found = co_await std::move(resolving)) {
    const plugin::Context& taken = found->context;
    if (found->matches > 1) {
      err << fmt::format("'{}' matches {} contexts; using [{}] {} ({})\n", *args.context,
                         found->matches, taken.provider_id, taken.display_name, taken.id);
      err.flush();
    }
    co_return ChosenContexts{{taken}};
  }
  // By provider id, so in the order of list_default_contexts.
  std::map<std::string, plugin::Context> chosen;
  for (plugin::Context& context : core::list_default_contexts(config_dir)) {
    chosen.insert_or_assign(context.provider_id, std::move(context));
  }
  for (const std::string& id : registry.sorted_provider_ids()) {
    auto finding = shell_context(sessions, id, env);
    if (std::optional<plugin::Context> context = co_await std::move(finding)) {
      chosen.insert_or_assign(id, std::move(*context));
    }
  }
  if (chosen.empty()) {
    throw std::runtime_error("No default context. Run: tvk use <provider> <context> --default");
  }
  ChosenContexts contexts;
  for (auto& [id, context] : chosen) {
    contexts.contexts.push_back(std::move(context));
  }
  co_return contexts;
}

} // namespace

void add_context_env(ExecEnvPlan& plan, const plugin::ProviderPlugin& plugin,
                     const plugin::Context& context,
                     const plugin::ContextCredentials& credentials) {
  plugin::CredentialEnv env = plugin.credential_env(context, credentials).value_or_throw();
  // A later context wins both ways: what it removes goes, set by an earlier one or not, and
  // what it sets stays, removed by an earlier one or not.
  for (auto& name : env.remove) {
    std::erase_if(plan.set, [&](const auto& pair) { return pair.first == name; });
    plan.remove.push_back(std::move(name));
  }
  for (auto& pair : env.set) {
    std::erase(plan.remove, pair.first);
    plan.set.push_back(std::move(pair));
  }
  plan.labels.push_back(fmt::format("{} as {}", context.provider_id, context.id));
}

std::vector<std::string> child_environment(const ExecEnvPlan& plan,
                                           const std::vector<std::string>& base) {
  std::vector<std::string> env = base;
  for (const auto& [name, value] : plan.set) {
    std::string entry = name + "=" + value;
    bool replaced = false;
    for (auto& existing : env) {
      if (entry_name(existing) == name) {
        existing = entry;
        replaced = true;
      }
    }
    if (!replaced) {
      env.push_back(std::move(entry));
    }
  }
  std::erase_if(env, [&](const std::string& entry) {
    const std::string_view name = entry_name(entry);
    return std::find(plan.remove.begin(), plan.remove.end(), name) != plan.remove.end();
  });
  return env;
}

int exec_exit_status(std::optional<int> exit_code, std::optional<int> term_signal) {
  if (exit_code) {
    return *exit_code;
  }
  // As shells report it, so that callers can tell an interrupt from a failure.
  return 128 + term_signal.value_or(0);
}

util::ProcessResult run_with_plan(const std::vector<std::string>& command,
                                  const ExecEnvPlan& plan) {
  util::ProcessSpec spec;
  spec.argv = command;
  spec.env = child_environment(plan, util::environment_entries());
  spec.stdin_mode = util::Input::Inherit;
  spec.stdout_mode = util::Output::Inherit;
  spec.stderr_mode = util::Output::Inherit;
  // A stop signal sent to us alone (by `timeout`, a supervisor) reaches the child first, which
  // may clean up for a while; we then end by it (util::StopSignals::pass_on, after the audit).
  spec.stop_grace = kExecStopGrace;
  std::cout.flush();
  std::cerr.flush();
  const auto stop = std::make_shared<util::ProcessCancel>();
  util::RunResult run = [&] {
    const util::TerminalSignalsIgnored guard;
    const util::StopSignals signals(stop, {SIGTERM, SIGHUP});
    const util::CancelScope scope(stop);
    const util::RunUnderWay running;
    return util::run_process(spec);
  }();
  if (run && !run->exit_code && !run->term_signal) {
    // Stopped before the child started: nothing ran.
    util::StopSignals::pass_on();
  }
  if (!run) {
    const std::string_view what =
        run.error().kind == util::SpawnError::Kind::WaitFailed ? "wait for" : "start";
    throw std::runtime_error(
        fmt::format("Failed to {} {}: {}", what, command.front(), run.error().message()));
  }
  return std::move(run.value());
}

// Here `context` names each of the chosen contexts.
boost::asio::awaitable<int> run_exec(const ExecArgs& args, CommandContext& command_context) {
  const std::filesystem::path& config_dir = command_context.config_dir;
  const plugin::PluginRegistry& registry = command_context.registry;
  if (args.command.empty()) {
    throw std::runtime_error("No command specified. Usage: tvk exec [-c <pattern>] -- <command>");
  }
  CommandSessions sessions(config_dir, registry);
  // Held here: the coroutine keeps a reference to it until it has finished.
  const util::EnvLookup env = util::process_env();
  auto choosing = choose_contexts(args, sessions, env, std::cerr);
  ChosenContexts chosen = co_await std::move(choosing);
  const std::vector<plugin::Context>& contexts = chosen.contexts;

  ExecEnvPlan plan;
  for (const plugin::Context& context : contexts) {
    const plugin::PluginHandle plugin = context_plugin(sessions, context);
    std::optional<plugin::Result<plugin::ContextCredentials>> fetched =
        std::exchange(chosen.fetched, std::nullopt);
    if (!fetched) {
      auto fetching = sessions.get_credentials(*plugin, context);
      fetched = co_await std::move(fetching);
    }
    const plugin::Result<plugin::ContextCredentials>& credentials = *fetched;
    if (!credentials) {
      throw std::runtime_error(fmt::format("Failed to get credentials for {}: {}{}",
                                           context.display_name, credentials.error().display(),
                                           login_hint(credentials.error(), context.provider_id)));
    }
    add_context_env(plan, *plugin, context, credentials.value());
  }

  const util::ProcessResult run = run_with_plan(args.command, plan);

  core::append_audit(
      config_dir, core::AuditEvent::CredFetch, contexts.front().provider_id,
      fmt::format("exec {} ({})", args.command.front(), util::join(plan.labels, ", ")));
  util::StopSignals::pass_on();
  co_return exec_exit_status(run.exit_code, run.term_signal);
}

} // namespace vantor::cli
