// Finding contexts for the commands that fetch credentials in their own process (`exec`,
// `credential-process`, `console`) and for `agent exec`.
#pragma once

#include "cli/command_sessions.hpp"
#include "core/fuzzy.hpp"
#include "plugin/mod.hpp"
#include "plugin/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::cli {

enum class ContextSource {
  CacheFirst, // the provider's context cache when it has one (even an empty one), else live
  Live,       // always list_contexts
};

// A provider whose listing failed while contexts were gathered.
struct ListingFailure {
  std::string provider_id;
  std::string display_name;
  plugin::ProviderError error;
};

// The contexts of the given providers, in that order, each listed with the provider's session
// in `sessions`. Providers that have no stored session, are not registered, have an invalid id
// or fail to list contribute nothing (a failed listing is added to `failures` when given); a
// session that cannot be read ends the command.
boost::asio::awaitable<std::vector<plugin::Context>>
gather_contexts(CommandSessions& sessions, std::vector<std::string> provider_ids,
                ContextSource source, std::vector<ListingFailure>* failures = nullptr);

// ". Run: tvk login {provider}" after an error that only a new sign-in mends, else nothing.
std::string login_hint(const plugin::ProviderError& error, std::string_view provider_id);

// ". Listing failed for {name}: {error}" for each failure, in order (with the login hint where
// it applies); empty when there are none.
std::string listing_failures_text(const std::vector<ListingFailure>& failures);

// The plug-in that fetches a context's credentials. Ends the command with "Provider not found:
// {}" or "Not authenticated for {}" (the context's provider id) when it is not registered or
// its provider has no session in `sessions`.
plugin::PluginHandle context_plugin(CommandSessions& sessions, const plugin::Context& context);

// The one provider named (ending the command with "Unknown provider: {}" when it is not
// registered), or every registered provider in ascending order of id.
std::vector<std::string> selected_provider_ids(const plugin::PluginRegistry& registry,
                                               const std::optional<std::string>& provider);

// Where a context pattern looks: the providers to search and the pattern for the matcher, which
// matches it whole. A provider prefix (core::split_provider_prefix) wins over `provider`;
// without either every registered provider is searched.
struct ContextSearch {
  std::vector<std::string> provider_ids;
  std::string pattern;
  bool operator==(const ContextSearch&) const = default;
};
ContextSearch context_search(const std::string& pattern, const std::optional<std::string>& provider,
                             const std::vector<std::string>& registered_ids);

// A context and what its provider answered when asked for its credentials.
struct FetchedContext {
  plugin::Context context;
  plugin::Result<plugin::ContextCredentials> credentials;
};

// The context that the search's pattern names by an exact id, asked for with one request
// instead of gathering: the one that the single provider of the search that knows the pattern
// as an id of its own (ProviderPlugin::context_for_id) builds, when that provider has a session
// in `sessions` and, for CacheFirst, no context cache (which is then read instead). None when
// the pattern needs the contexts gathered, and when the provider does not know the id as typed
// (ContextNotFound): match_exact_id then decides among the gathered contexts, so that an id
// typed in another case finds its context and a role the account lacks finds none.
boost::asio::awaitable<std::optional<FetchedContext>>
fetch_by_exact_id(CommandSessions& sessions, ContextSearch search, ContextSource source);

// What a pattern of the exact-id form may pick, the one rule for it: when a plug-in among
// `provider_ids` knows `pattern` as an exact id of its own (ProviderPlugin::context_for_id), the
// context of that provider in `contexts` whose id equals it, else the first whose id equals it
// ignoring case, else nothing (an empty list): a near match is never another role. None when no
// such plug-in knows the pattern as an id; the matcher then decides.
std::optional<std::vector<core::ScoredContext>>
match_exact_id(const plugin::PluginRegistry& registry, const std::vector<std::string>& provider_ids,
               std::string_view pattern, const std::vector<plugin::Context>& contexts);

// The contexts of the given providers, in that order, from wherever one command reads them.
using ContextGatherer = std::function<boost::asio::awaitable<std::vector<plugin::Context>>(
    std::vector<std::string> provider_ids)>;

// How one command finds the context its arguments name.
struct ContextLookup {
  std::filesystem::path config_dir;
  std::vector<std::string> registered_ids; // ascending
  ContextGatherer gather;
  // What the command's hints call a context: "context" in "Run: tvk use aws <context> --default".
  std::string_view noun;
  // The plug-ins that know their exact ids (match_exact_id); none: every pattern is matched.
  const plugin::PluginRegistry* registry = nullptr;
};

struct FoundContext {
  plugin::Context context;
  std::size_t matches = 1; // how many contexts the pattern matched; 1 for a default
};

// With a pattern: the best of the contexts it matches (match_exact_id, else the matcher) among
// those gathered from the providers of its context_search, or "No context matching '{}'" with
// the pattern as typed. With only a
// provider: that provider's stored default context, or "No default context for {0}. Run: tvk use
// {0} <noun> --default". With neither: nothing, the command has its own rule for that.
boost::asio::awaitable<std::optional<FoundContext>>
find_context(const ContextLookup& lookup, std::optional<std::string> pattern,
             std::optional<std::string> provider);

} // namespace vantor::cli
