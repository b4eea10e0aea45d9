// Google Cloud projects as contexts, the profile overrides and the "dangerous" tagging.
#pragma once

#include "core/config.hpp"
#include "plugin/mod.hpp"
#include "providers/gcp/gcloud.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace vantor::providers::gcp {

// One context per project, in the order given, each carrying `region`.
std::vector<plugin::Context> gcp_contexts_from_projects(const std::vector<Project>& projects,
                                                        const std::string& region);

// Applies to each context the first profile whose `project_id` selector equals the context's
// project id: alias, tags, colour, region, and "dangerous" for `confirm`.
void apply_gcp_profiles(std::vector<plugin::Context>& contexts,
                        const std::vector<core::ProfileConfig>& profiles);

// Tags "dangerous" every context whose display name or id looks like production.
void mark_dangerous_gcp_contexts(std::vector<plugin::Context>& contexts);

// The active projects (gcloud runs on the blocking pool) as contexts with the profiles applied;
// NoContextsAvailable when there are none. Both arguments must outlive the operation.
boost::asio::awaitable<plugin::Result<std::vector<plugin::Context>>>
list_gcp_contexts(const std::string& region, const std::vector<core::ProfileConfig>& profiles,
                  std::chrono::milliseconds limit = kGcloudTimeLimit);

} // namespace vantor::providers::gcp
