/*
 * Runs the `agent` subcommands over the per-provider context caches and the agent allow-list.
 * `allow` first collects every cached context of the registered providers, then clears, lists or
 * edits the approved set; the picker and the error stream can be replaced through AgentWorld.
 * `exec` resolves one context from the arguments or else from the single default, refuses it
 * unless its id is approved, and builds the child's environment from the provider plug-in's
 * agent_env plus the context's own variables. It then runs the command and appends an audit entry.
 * Any other form of the command hands off to the MCP server.
 */
#include "cli/agent.hpp"

#include "cli/context_lookup.hpp"
#include "cli/mcp.hpp"
#include "core/audit.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "providers/aws/endpoint.hpp"
#include "tui/picker.hpp"
#include "util/stop_signals.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace vantor::cli {

namespace {

constexpr const char* kNoCachedContexts = "No cached contexts. Run: tvk sync";

// Cached contexts are read at once; the lookup awaits its source because exec's may list live.
boost::asio::awaitable<std::vector<plugin::Context>> ready(std::vector<plugin::Context> contexts) {
  co_return contexts;
}

std::ostream& err_of(const AgentWorld& world) {
  return world.err != nullptr ? *world.err : std::cerr;
}

// Both listing and editing need something to show, so an empty result ends the command with the
// sync hint. This happens when no provider has a cache or every id is invalid.
std::vector<plugin::Context> require_cached(const std::filesystem::path& config_dir,
                                            const std::vector<std::string>& provider_ids) {
  std::vector<plugin::Context> contexts = collect_cached_contexts(config_dir, provider_ids);
  if (contexts.empty()) {
    throw std::runtime_error(kNoCachedContexts);
  }
  return contexts;
}

void agent_allow_clear(const std::filesystem::path& config_dir, std::ostream& err) {
  const std::filesystem::path path = core::agent_allowlist_path(config_dir);
  std::error_code ec;
  // A missing file is no error: nothing was approved.
  std::filesystem::remove(path, ec);
  // Only a real removal failure gets here. The OS reason is kept as the nested exception under the
  // user-facing message.
  if (ec) {
    try {
      throw std::filesystem::filesystem_error("remove", path, ec);
    } catch (...) {
      std::throw_with_nested(std::runtime_error("Failed to clear agent access permissions"));
    }
  }
  err << "Cleared all agent access permissions\n";
}

void agent_allow_list(const std::filesystem::path& config_dir,
                      const std::vector<std::string>& provider_ids, std::ostream& err) {
  const auto contexts = require_cached(config_dir, provider_ids);
  const core::AgentAllowList approved = core::load_agent_allowlist(config_dir);
  // The cache is checked first, so with nothing cached the sync hint is shown instead of this
  // message.
  if (approved.empty()) {
    err << "No contexts are approved for agent access.\nRun: tvk agent allow\n";
    return;
  }
  // Approved ids with no cached context are left out, because the listing walks the cached
  // contexts, not the allow-list.
  err << approved_listing(contexts, approved);
}

boost::asio::awaitable<int> agent_exec(const AgentExecArgs& args, const CommandContext& context) {
  if (args.command.empty()) {
    throw std::runtime_error("No command specified. Usage: tvk agent exec -- <command>");
  }
  auto resolving = resolve_agent_exec_context(
      args, context.config_dir, context.registry.sorted_provider_ids(), &context.registry);
  const plugin::Context chosen = co_await std::move(resolving);
  // The check uses the resolved context's id, so a default context is held to the same allow-list
  // as one named on the command line.
  if (!core::load_agent_allowlist(context.config_dir).contains(chosen.id)) {
    throw std::runtime_error(
        fmt::format("Context '{}' is not approved for agent access.\nRun: tvk agent allow",
                    chosen.display_name));
  }

  plugin::CredentialEnv provider_env;
  // A context whose provider is not registered gets no provider variables. It still gets the
  // context variables and the ambient AWS removals from agent_exec_plan.
  if (const plugin::PluginHandle plugin = context.registry.get(chosen.provider_id)) {
    // These are callbacks, so the endpoint token and the vault session are loaded only if the
    // plug-in's agent_env asks for them.
    const plugin::AgentAccess access{
        .endpoint_token = [&] { return core::load_or_create_agent_token(context.config_dir); },
        .session = [&] { return core::Vault(context.config_dir).load_tokens(chosen.provider_id); },
    };
    // A failing agent_env throws here, before any child process is started.
    provider_env = plugin->agent_env(chosen, access).value_or_throw();
  }
  const ExecEnvPlan plan = agent_exec_plan(chosen, std::move(provider_env));

  const util::ProcessResult run = run_with_plan(args.command, plan);
  // The audit entry is written only once run_with_plan has returned, whatever the child's exit
  // status. A throw from running the command skips it.
  core::append_audit(context.config_dir, core::AuditEvent::CredFetch, chosen.provider_id,
                     fmt::format("agent exec {} as {}", args.command.front(), chosen.id));
  util::StopSignals::pass_on();
  co_return exec_exit_status(run.exit_code, run.term_signal);
}

} // namespace

std::vector<plugin::Context> collect_cached_contexts(const std::filesystem::path& config_dir,
                                                     const std::vector<std::string>& provider_ids) {
  std::vector<plugin::Context> out;
  // Invalid provider ids are skipped silently rather than reported, and their caches are never
  // read.
  for (const auto& id : provider_ids) {
    if (!plugin::is_valid_provider_id(id)) {
      continue;
    }
    // A provider without a readable cache contributes nothing. The others are appended provider by
    // provider, each in its cache's order.
    if (auto cached = core::read_context_cache(config_dir, id)) {
      out.insert(out.end(), cached->begin(), cached->end());
    }
  }
  return out;
}

std::string approved_listing(const std::vector<plugin::Context>& contexts,
                             const core::AgentAllowList& approved) {
  std::string out = "Contexts approved for agent access:\n";
  for (const auto& context : contexts) {
    if (approved.contains(context.id)) {
      // Example: an approved context with display name prod, region eu-west-1 and the dangerous
      // tag gives the line "  prod (eu-west-1) ⚠".
      out += fmt::format("  {} ({}){}\n", context.display_name, context.region,
                         context.has_tag("dangerous") ? " ⚠" : "");
    }
  }
  return out;
}

boost::asio::awaitable<plugin::Context>
resolve_agent_exec_context(const AgentExecArgs& args, const std::filesystem::path& config_dir,
                           std::vector<std::string> provider_ids,
                           const plugin::PluginRegistry* registry) {
  const ContextLookup lookup{config_dir, std::move(provider_ids),
                             [&](std::vector<std::string> searched) {
                               return ready(collect_cached_contexts(config_dir, searched));
                             },
                             "profile", registry};
  auto finding = find_context(lookup, args.profile, args.provider);
  // A match from the profile or provider arguments wins. The default context is consulted only
  // when find_context yields nothing.
  if (std::optional<FoundContext> found = co_await std::move(finding)) {
    co_return std::move(found->context);
  }
  // Defaults are kept per provider, so several can exist at once. Rather than pick one
  // arbitrarily, more than one is refused.
  const auto defaults = core::list_default_contexts(config_dir);
  if (defaults.empty()) {
    throw std::runtime_error("No default context. Run: tvk use <provider> <profile> --default");
  }
  if (defaults.size() > 1) {
    throw std::runtime_error(
        "Multiple default contexts set. Pass --provider or a profile to disambiguate.");
  }
  co_return defaults.front();
}

ExecEnvPlan agent_exec_plan(const plugin::Context& context, plugin::CredentialEnv provider_env) {
  ExecEnvPlan plan;
  plan.set = std::move(provider_env.set);
  plan.remove = std::move(provider_env.remove);
  // Context variables are appended after the provider's. Example: provider aws, display name prod
  // and id abc give VORN_VANTOR_CONTEXT=aws:prod, VORN_VANTOR_CONTEXT_ID=abc,
  // VORN_VANTOR_CONTEXT_PROVIDER=aws and the label "aws as abc".
  auto set = [&](std::string name, std::string value) {
    plan.set.emplace_back(std::move(name), std::move(value));
  };
  set("VORN_VANTOR_CONTEXT", fmt::format("{}:{}", context.provider_id, context.display_name));
  set("VORN_VANTOR_CONTEXT_ID", context.id);
  set("VORN_VANTOR_CONTEXT_PROVIDER", context.provider_id);
  for (const char* name : providers::aws::kAmbientCredentialVariables) {
    plan.remove.emplace_back(name);
  }
  plan.labels.push_back(fmt::format("{} as {}", context.provider_id, context.id));
  return plan;
}

void agent_allow(const std::filesystem::path& config_dir,
                 const std::vector<std::string>& provider_ids, const AgentWorld& world) {
  std::ostream& err = err_of(world);
  const auto contexts = require_cached(config_dir, provider_ids);
  const core::AgentAllowList current = core::load_agent_allowlist(config_dir);
  // The current approvals are the picker's starting selection. Whatever set it returns is saved as
  // the whole allow-list.
  const auto chosen =
      world.picker ? world.picker(contexts, current) : tui::run_allow_picker(contexts, current);
  // Esc leaves the allow-list file untouched.
  if (!chosen) {
    err << "Cancelled\n";
    return;
  }
  core::save_agent_allowlist(config_dir, *chosen);
  err << fmt::format("Saved: {} context(s) approved for agent access\n", chosen->size());
}

boost::asio::awaitable<int> run_agent(const AgentArgs& args, CommandContext& context) {
  return run_agent(args, context, AgentWorld{});
}

boost::asio::awaitable<int> run_agent(const AgentArgs& args, CommandContext& context,
                                      AgentWorld world) {
  const auto provider_ids = context.registry.sorted_provider_ids();
  // The allow forms are checked in a fixed order: --clear wins over --list, which wins over the
  // picker. Each of them exits with status 0.
  if (const auto* allow = std::get_if<AllowArgs>(&args.command)) {
    if (allow->clear) {
      agent_allow_clear(context.config_dir, err_of(world));
    } else if (allow->list) {
      agent_allow_list(context.config_dir, provider_ids, err_of(world));
    } else {
      agent_allow(context.config_dir, provider_ids, world);
    }
    co_return 0;
  }
  if (const auto* exec = std::get_if<AgentExecArgs>(&args.command)) {
    co_return co_await agent_exec(*exec, context);
  }
  // Any command that is neither allow nor exec falls through to the MCP server.
  co_return co_await run_mcp(context);
}

} // namespace vantor::cli
