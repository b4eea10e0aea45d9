/*
 * Turns the projects gcloud lists into plugin contexts and lets user profiles override them.
 * list_gcp_contexts runs the listing on the blocking pool, converts each project with
 * gcp_contexts_from_projects, then applies profiles matched by their `project_id` selector.
 * mark_dangerous_gcp_contexts is a separate pass that tags contexts whose display name or id reads
 * like production, and it skips any context already tagged.
 */
#include "providers/gcp/contexts.hpp"

#include "providers/gcp/auth.hpp"
#include "util/unicode.hpp"

#include <array>
#include <string_view>

namespace vantor::providers::gcp {

using plugin::Context;
using plugin::Result;

namespace {

// Empty when the profile has no `project_id` selector or it is not a string.
std::string project_selector(const core::ProfileConfig& profile) {
  // value_exact yields nothing for a selector of another type, such as the integer 123, and that
  // reads as an empty selector.
  if (const toml::node* node = profile.selectors.get("project_id")) {
    return node->value_exact<std::string>().value_or(std::string());
  }
  return {};
}

bool looks_like_production(std::string_view text) {
  // Matched as substrings of the lowercased text, so "My-Production-DB" matches, and so does any
  // text merely containing one of the words, such as "delivery" containing "live".
  static constexpr std::array<std::string_view, 4> words = {"prod", "production", "prd", "live"};
  const std::string lower = util::to_lower(text);
  for (auto word : words) {
    if (lower.find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

} // namespace

std::vector<Context> gcp_contexts_from_projects(const std::vector<Project>& projects,
                                                const std::string& region) {
  std::vector<Context> contexts;
  contexts.reserve(projects.size());
  for (const auto& project : projects) {
    Context context;
    context.provider_id = std::string(kGcpProviderId);
    context.id = project.project_id;
    // An empty project name falls back to the id, so the display name is the id whenever gcloud
    // gives no name.
    context.display_name = project.name.empty() ? project.project_id : project.name;
    context.searchable_fields = {project.project_id, context.display_name};
    context.region = region;
    context.metadata["project_id"] = project.project_id;
    if (!project.project_number.empty()) {
      context.metadata["project_number"] = project.project_number;
    }
    context.metadata["project_name"] = context.display_name;
    for (const auto& [key, value] : project.labels) {
      context.metadata["label:" + key] = value;
    }
    contexts.push_back(std::move(context));
  }
  return contexts;
}

void apply_gcp_profiles(std::vector<Context>& contexts,
                        const std::vector<core::ProfileConfig>& profiles) {
  for (auto& context : contexts) {
    const auto key_it = context.metadata.find("project_id");
    // A context without `project_id` metadata gets the key "", which equals the empty selector of
    // any profile lacking `project_id`.
    const std::string key = key_it == context.metadata.end() ? std::string() : key_it->second;
    const core::ProfileConfig* match = nullptr;
    for (const auto& profile : profiles) {
      // The first matching profile wins; later profiles with the same selector are never looked
      // at.
      if (project_selector(profile) == key) {
        match = &profile;
        break;
      }
    }
    if (match == nullptr) {
      continue;
    }
    if (match->alias) {
      context.metadata["alias"] = *match->alias;
      context.searchable_fields.push_back(*match->alias);
    }
    // The profile's tags replace the context's own, and the "dangerous" tag for `confirm` is
    // appended after them.
    context.tags = match->tags;
    if (match->color) {
      context.metadata["color"] = *match->color;
    }
    if (match->region) {
      context.region = *match->region;
    }
    if (match->confirm) {
      context.tags.emplace_back("dangerous");
    }
  }
}

void mark_dangerous_gcp_contexts(std::vector<Context>& contexts) {
  for (auto& context : contexts) {
    // The has_tag check keeps a context that a profile's `confirm` already tagged from getting
    // "dangerous" twice.
    if ((looks_like_production(context.display_name) || looks_like_production(context.id)) &&
        !context.has_tag("dangerous")) {
      context.tags.emplace_back("dangerous");
    }
  }
}

boost::asio::awaitable<Result<std::vector<Context>>>
list_gcp_contexts(const std::string& region, const std::vector<core::ProfileConfig>& profiles,
                  std::chrono::milliseconds limit) {
  auto task = run_gcloud_blocking([limit] { return run_gcloud_projects_list(limit); });
  const Result<std::vector<Project>> projects = co_await std::move(task);
  if (!projects.ok()) {
    co_return projects.error();
  }
  // An empty listing is its own error rather than an empty success.
  if (projects.value().empty()) {
    co_return plugin::ProviderError::no_contexts_available();
  }
  std::vector<Context> contexts = gcp_contexts_from_projects(projects.value(), region);
  apply_gcp_profiles(contexts, profiles);
  co_return contexts;
}

} // namespace vantor::providers::gcp
