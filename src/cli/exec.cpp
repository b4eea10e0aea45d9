#include "cli/exec.hpp"

#include "cli/context_lookup.hpp"
#include "core/audit.hpp"
#include "core/fuzzy.hpp"
#include "core/state.hpp"
#include "providers/aws/credentials.hpp"
#include "util/env.hpp"
#include "util/process.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <stdexcept>
#include <string_view>

namespace vantor::cli {

namespace {

void set_var(ExecEnvPlan& plan, std::string name, std::string value) {
  plan.set.emplace_back(std::move(name), std::move(value));
}

// The access token of a Google Cloud credential document; all three members are required.
std::optional<std::string> gcp_access_token(const std::string& payload) {
  const nlohmann::json document = nlohmann::json::parse(payload, nullptr, false);
  if (!document.is_object()) {
    return std::nullopt;
  }
  const auto token = document.find("access_token");
  const auto expires_in = document.find("expires_in");
  const auto token_type = document.find("token_type");
  if (token == document.end() || !token->is_string() || expires_in == document.end() ||
      !expires_in->is_number_integer() || token_type == document.end() ||
      !token_type->is_string()) {
    return std::nullopt;
  }
  return token->get<std::string>();
}

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) {
      out += separator;
    }
    out += part;
  }
  return out;
}

// The contexts chosen by the arguments, in order.
boost::asio::awaitable<std::vector<plugin::Context>>
choose_contexts(const ExecArgs& args, const plugin::PluginRegistry& registry) {
  if (args.context) {
    const ContextSearch search =
        context_search(*args.context, args.provider, registry.sorted_provider_ids());
    auto gathering = gather_contexts(registry, search.provider_ids, ContextSource::CacheFirst);
    const std::vector<plugin::Context> contexts = co_await std::move(gathering);
    const auto hits = core::fuzzy_match(search.pattern, contexts);
    if (hits.empty()) {
      throw std::runtime_error(fmt::format("No context matching '{}'", *args.context));
    }
    co_return std::vector<plugin::Context>{hits.front().context};
  }
  if (args.provider) {
    std::optional<plugin::Context> context;
    if (plugin::is_valid_provider_id(*args.provider)) {
      context = core::load_default_context(*args.provider);
    }
    if (!context) {
      throw std::runtime_error(fmt::format(
          "No default context for {0}. Run: tvk use {0} <context> --default", *args.provider));
    }
    co_return std::vector<plugin::Context>{*context};
  }
  std::vector<plugin::Context> defaults = core::list_default_contexts();
  if (defaults.empty()) {
    throw std::runtime_error("No default context. Run: tvk use <provider> <context> --default");
  }
  co_return defaults;
}

} // namespace

void add_context_env(ExecEnvPlan& plan, const plugin::Context& context,
                     const plugin::ContextCredentials& credentials) {
  if (context.provider_id == "aws") {
    auto parsed = providers::aws::parse_credential_payload(credentials.payload);
    if (!parsed) {
      throw plugin::ProviderException(parsed.error());
    }
    providers::aws::CredentialPayload payload = std::move(parsed).value();
    set_var(plan, "AWS_ACCESS_KEY_ID", std::move(payload.access_key_id));
    set_var(plan, "AWS_SECRET_ACCESS_KEY", std::move(payload.secret_access_key));
    set_var(plan, "AWS_SESSION_TOKEN", std::move(payload.token));
    // An empty region would make SDKs fail on "" instead of falling back to their own.
    if (!context.region.empty()) {
      set_var(plan, "AWS_DEFAULT_REGION", context.region);
      set_var(plan, "AWS_REGION", context.region);
    }
    // The static keys must win over an endpoint the shell may point at.
    for (const char* name :
         {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
          "AWS_CONTAINER_AUTHORIZATION_TOKEN"}) {
      plan.remove.emplace_back(name);
    }
  } else if (context.provider_id == "gcp") {
    if (auto token = gcp_access_token(credentials.payload)) {
      set_var(plan, "CLOUDSDK_AUTH_ACCESS_TOKEN", std::move(*token));
    }
    const auto project_id = context.metadata.find("project_id");
    const std::string project =
        project_id != context.metadata.end() ? project_id->second : context.id;
    set_var(plan, "GOOGLE_CLOUD_PROJECT", project);
    set_var(plan, "CLOUDSDK_CORE_PROJECT", project);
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

ContextSearch context_search(const std::string& pattern, const std::optional<std::string>& provider,
                             const std::vector<std::string>& registered_ids) {
  const auto colon = pattern.find(':');
  if (colon != std::string::npos) {
    return {{pattern.substr(0, colon)}, pattern.substr(colon + 1)};
  }
  if (provider) {
    return {{*provider}, pattern};
  }
  return {registered_ids, pattern};
}

util::ProcessResult run_with_plan(const std::vector<std::string>& command,
                                  const ExecEnvPlan& plan) {
  util::ProcessSpec spec;
  spec.argv = command;
  spec.env = child_environment(plan, util::environment_entries());
  spec.stdin_mode = util::Input::Inherit;
  spec.stdout_mode = util::Output::Inherit;
  spec.stderr_mode = util::Output::Inherit;
  std::cout.flush();
  std::cerr.flush();
  util::RunResult run = [&] {
    const util::TerminalSignalsIgnored guard;
    return util::run_process(spec);
  }();
  if (!run) {
    throw std::runtime_error(run.error().message());
  }
  return std::move(run.value());
}

int exec_exit_status(std::optional<int> exit_code, std::optional<int> term_signal) {
  if (exit_code) {
    return *exit_code;
  }
  // As shells report it, so that callers can tell an interrupt from a failure.
  return 128 + term_signal.value_or(0);
}

boost::asio::awaitable<int> run_exec(const ExecArgs& args, const plugin::PluginRegistry& registry) {
  if (args.command.empty()) {
    throw std::runtime_error("No command specified. Usage: tvk exec [-c <pattern>] -- <command>");
  }
  auto choosing = choose_contexts(args, registry);
  const std::vector<plugin::Context> contexts = co_await std::move(choosing);

  ExecEnvPlan plan;
  for (const plugin::Context& context : contexts) {
    const ContextSession session = context_session(registry, context);
    auto fetching = session.plugin->get_credentials(session.tokens, context);
    const plugin::Result<plugin::ContextCredentials> credentials = co_await std::move(fetching);
    if (!credentials) {
      throw std::runtime_error(fmt::format("Failed to get credentials for {}: {}",
                                           context.display_name, credentials.error().display()));
    }
    add_context_env(plan, context, credentials.value());
  }

  const util::ProcessResult run = run_with_plan(args.command, plan);
  core::append_audit(core::AuditEvent::CredFetch, contexts.front().provider_id,
                     fmt::format("exec {} ({})", args.command.front(), join(plan.labels, ", ")));
  co_return exec_exit_status(run.exit_code, run.term_signal);
}

} // namespace vantor::cli
