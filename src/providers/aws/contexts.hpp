// Account-and-role discovery, the profile overrides and the automatic "dangerous" tag.
#pragma once

#include "core/config.hpp"
#include "plugin/mod.hpp"

#include <string>
#include <vector>

namespace vantor::providers::aws {

class PortalClient;

// Every (account, role) pair the access token may enter, in the portal's order, with
// `profiles` applied. Contexts get `default_region`.
plugin::Async<std::vector<plugin::Context>>
list_aws_contexts(const plugin::AuthTokens& tokens, const PortalClient& portal,
                  const std::string& default_region,
                  const std::vector<core::ProfileConfig>& profiles);

// The first profile naming both the context's account id and role name (as strings) sets its
// alias, tags, colour, region and confirmation.
void apply_aws_profiles(std::vector<plugin::Context>& contexts,
                        const std::vector<core::ProfileConfig>& profiles);

// Tags "dangerous" the contexts whose account name looks like production or administration.
void mark_dangerous_aws_contexts(std::vector<plugin::Context>& contexts);

} // namespace vantor::providers::aws
