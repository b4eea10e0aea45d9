// Account-and-role discovery, the profile overrides and the automatic "dangerous" tag.
#pragma once

#include "core/config.hpp"
#include "plugin/mod.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::providers::aws {

class PortalClient;

// How far a listing has come.
struct ListingCounts {
  // Accounts received so far, and whether the last page of them has come.
  std::size_t accounts = 0;
  bool all_accounts = false;
  // Accounts whose roles have all come.
  std::size_t accounts_listed = 0;
  // The portal throttled the listing lately.
  bool slowed = false;
};
using ListingProgress = std::function<void(const ListingCounts&)>;

// The progress line's text: "Listing accounts: 668 (roles of 212)", "… so far" while account
// pages are still coming, ", slowed down by the service" while the portal throttles.
std::string listing_progress_text(const ListingCounts& counts);

// Every (account, role) pair the access token may enter, in the portal's order, with
// `profiles` applied. Contexts get `default_region`. `progress` hears of every page.
plugin::Async<std::vector<plugin::Context>>
list_aws_contexts(const plugin::AuthTokens& tokens, const PortalClient& portal,
                  const std::string& default_region,
                  const std::vector<core::ProfileConfig>& profiles, ListingProgress progress = {});

// The context of an exact id, a 12-digit account id, "/" and a role name (a permission set's:
// 1 to 32 of the letters, digits and "+=,.@_-"), as list_aws_contexts builds it for an account
// whose name it does not know (the account id stands for it), `profiles` applied. None for any
// other text, which only a listing can resolve.
std::optional<plugin::Context> aws_context_for_id(std::string_view id,
                                                  const std::string& default_region,
                                                  const std::vector<core::ProfileConfig>& profiles);

// The first profile naming both the context's account id and role name (as strings) sets its
// alias, tags, colour, region and confirmation.
void apply_aws_profiles(std::vector<plugin::Context>& contexts,
                        const std::vector<core::ProfileConfig>& profiles);

// Tags "dangerous" the contexts whose account name looks like production or administration.
void mark_dangerous_aws_contexts(std::vector<plugin::Context>& contexts);

} // namespace vantor::providers::aws
