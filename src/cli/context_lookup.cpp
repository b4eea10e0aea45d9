/*
 * Resolves the context a command acts on and fetches what it needs along the way. gather_contexts
 * collects each provider's contexts, from its cache or a live listing. match_exact_id or
 * core::fuzzy_match then picks among them, and find_context ties these steps together through a
 * ContextLookup whose gather callback supplies the contexts. fetch_by_exact_id skips gathering by
 * asking the one provider that knows the pattern as an id for credentials directly; when it
 * returns none, the caller falls back to find_context or its own listing. context_plugin,
 * login_hint and listing_failures_text build the checks and messages that end a command.
 */
#include "cli/context_lookup.hpp"

#include "core/fuzzy.hpp"
#include "core/state_files.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

#include <fmt/format.h>

#include <iterator>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace vantor::cli {

namespace {

constexpr std::string_view kLogTarget = "vantor::cli::context_lookup";

// The context of fetch_by_exact_id, as its provider builds it without a request.
std::optional<plugin::Context> exact_id_context(CommandSessions& sessions,
                                                const ContextSearch& search, ContextSource source) {
  // Holds the first provider's built context; a second provider that also builds one ends the
  // search with none.
  std::optional<plugin::Context> named;
  for (const std::string& id : search.provider_ids) {
    // An invalid id yields a null handle, so the loop skips it just like an unregistered provider.
    const plugin::PluginHandle plugin =
        plugin::is_valid_provider_id(id) ? sessions.registry().get(id) : nullptr;
    if (!plugin) {
      continue;
    }
    if (std::optional<plugin::Context> context = plugin->context_for_id(search.pattern)) {
      // Two providers that both know the id: only the matcher can choose.
      if (named) {
        return std::nullopt;
      }
      named = std::move(context);
    }
  }
  // Without a session no request can be made; returning none sends the caller to gathering, where
  // this provider contributes nothing.
  if (!named || sessions.session(named->provider_id) == nullptr) {
    return std::nullopt;
  }
  if (source == ContextSource::CacheFirst && sessions.has_context_cache(named->provider_id)) {
    return std::nullopt;
  }
  return named;
}

} // namespace

std::optional<std::vector<core::ScoredContext>>
match_exact_id(const plugin::PluginRegistry& registry, const std::vector<std::string>& provider_ids,
               std::string_view pattern, const std::vector<plugin::Context>& contexts) {
  std::set<std::string, std::less<>> knowing;
  for (const std::string& id : provider_ids) {
    const plugin::PluginHandle plugin =
        plugin::is_valid_provider_id(id) ? registry.get(id) : nullptr;
    if (plugin && plugin->context_for_id(pattern)) {
      knowing.insert(id);
    }
  }
  if (knowing.empty()) {
    return std::nullopt;
  }
  // The pattern is folded once, and each id is folded as it is compared: pattern "Admin" against a
  // known provider's "admin" finds no equal id, so that context is kept as the fallback and
  // returned with kExactMatchScore.
  const std::string folded = util::to_lower(pattern);
  const plugin::Context* same_but_case = nullptr;
  for (const plugin::Context& context : contexts) {
    if (!knowing.contains(context.provider_id)) {
      continue;
    }
    // Exact equality returns at once even after a case-insensitive hit: with contexts "ADMIN" then
    // "Admin" and pattern "Admin", the first becomes the fallback and the second is returned.
    if (context.id == pattern) {
      return std::vector<core::ScoredContext>{{context, core::kExactMatchScore}};
    }
    if (same_but_case == nullptr && util::to_lower(context.id) == folded) {
      same_but_case = &context;
    }
  }
  if (same_but_case != nullptr) {
    return std::vector<core::ScoredContext>{{*same_but_case, core::kExactMatchScore}};
  }
  // An empty list, unlike none, keeps the fuzzy matcher out: find_context then throws "No context
  // matching".
  return std::vector<core::ScoredContext>{};
}

plugin::PluginHandle context_plugin(CommandSessions& sessions, const plugin::Context& context) {
  plugin::PluginHandle plugin = sessions.registry().get(context.provider_id);
  // Registration is checked before the session, so the message names the first thing missing.
  if (!plugin) {
    throw std::runtime_error(fmt::format("Provider not found: {}", context.provider_id));
  }
  if (sessions.session(context.provider_id) == nullptr) {
    throw std::runtime_error(fmt::format("Not authenticated for {}", context.provider_id));
  }
  return plugin;
}

boost::asio::awaitable<std::vector<plugin::Context>>
gather_contexts(CommandSessions& sessions, std::vector<std::string> provider_ids,
                ContextSource source, std::vector<ListingFailure>* failures) {
  std::vector<plugin::Context> gathered;
  for (const std::string& id : provider_ids) {
    // The id names files in the configuration directory.
    if (!plugin::is_valid_provider_id(id)) {
      continue;
    }
    // A cache, even an empty one, stands in for the live listing, and it is read before the
    // session check, so a cached provider contributes without a session.
    if (source == ContextSource::CacheFirst) {
      if (auto cached = sessions.take_context_cache(id)) {
        gathered.insert(gathered.end(), std::make_move_iterator(cached->begin()),
                        std::make_move_iterator(cached->end()));
        continue;
      }
    }
    if (sessions.session(id) == nullptr) {
      continue;
    }
    const plugin::PluginHandle plugin = sessions.registry().get(id);
    if (!plugin) {
      continue;
    }
    auto listing = sessions.list_contexts(*plugin);
    plugin::Result<std::vector<plugin::Context>> listed = co_await std::move(listing);
    if (listed.ok()) {
      gathered.insert(gathered.end(), listed.value().begin(), listed.value().end());
    } else if (failures != nullptr &&
               listed.error().kind() != plugin::ProviderError::Kind::NoContextsAvailable) {
      failures->push_back({id, std::string(plugin->display_name()), listed.error()});
    }
  }
  co_return gathered;
}

std::string login_hint(const plugin::ProviderError& error, std::string_view provider_id) {
  // The leading ". " lets the hint follow an error text directly, e.g. "... expired. Run: tvk
  // login aws".
  if (error.kind() != plugin::ProviderError::Kind::RefreshTokenExpired) {
    return {};
  }
  return fmt::format(". Run: tvk login {}", provider_id);
}

std::string listing_failures_text(const std::vector<ListingFailure>& failures) {
  std::string text;
  // Each entry starts with ". ", so the whole text can be appended to a main message; two failures
  // give two such sentences in order.
  for (const ListingFailure& failure : failures) {
    text += fmt::format(". Listing failed for {}: {}{}", failure.display_name,
                        failure.error.display(), login_hint(failure.error, failure.provider_id));
  }
  return text;
}

boost::asio::awaitable<std::optional<FetchedContext>>
fetch_by_exact_id(CommandSessions& sessions, ContextSearch search, ContextSource source) {
  std::optional<plugin::Context> named = exact_id_context(sessions, search, source);
  if (!named) {
    co_return std::nullopt;
  }
  // Not null-checked: exact_id_context returned this provider only after registry.get gave a
  // plug-in for it.
  const plugin::PluginHandle plugin = sessions.registry().get(named->provider_id);
  auto fetching = sessions.get_credentials(*plugin, *named);
  plugin::Result<plugin::ContextCredentials> credentials = co_await std::move(fetching);
  // Only ContextNotFound falls back to gathering; any other error travels in FetchedContext so the
  // caller reports it rather than searching again.
  if (!credentials && credentials.error().kind() == plugin::ProviderError::Kind::ContextNotFound) {
    util::log::debug(kLogTarget, "{} does not know the id {} as typed; looking it up instead",
                     named->provider_id, search.pattern);
    co_return std::nullopt;
  }
  co_return FetchedContext{std::move(*named), std::move(credentials)};
}

std::vector<std::string> selected_provider_ids(const plugin::PluginRegistry& registry,
                                               const std::optional<std::string>& provider) {
  if (!provider) {
    return registry.sorted_provider_ids();
  }
  // Unlike gather_contexts, a named provider is only checked against the registry, not for id
  // validity.
  if (!registry.get(*provider)) {
    throw std::runtime_error(fmt::format("Unknown provider: {}", *provider));
  }
  return {*provider};
}

ContextSearch context_search(const std::string& pattern, const std::optional<std::string>& provider,
                             const std::vector<std::string>& registered_ids) {
  core::ProviderPattern split = core::split_provider_prefix(pattern);
  // A provider prefix in the pattern narrows the search to that provider even when `provider`
  // names another.
  if (split.provider) {
    return {{std::move(*split.provider)}, std::move(split.pattern)};
  }
  if (provider) {
    return {{*provider}, pattern};
  }
  return {registered_ids, pattern};
}

boost::asio::awaitable<std::optional<FoundContext>>
find_context(const ContextLookup& lookup, std::optional<std::string> pattern,
             std::optional<std::string> provider) {
  if (pattern) {
    const ContextSearch search = context_search(*pattern, provider, lookup.registered_ids);
    auto gathering = lookup.gather(search.provider_ids);
    const std::vector<plugin::Context> contexts = co_await std::move(gathering);
    // The prefix is read already: what follows it is matched whole, a second "name:" included.
    std::optional<std::vector<core::ScoredContext>> exact;
    // Without a registry `exact` stays none, so every pattern goes to the fuzzy matcher.
    if (lookup.registry != nullptr) {
      exact = match_exact_id(*lookup.registry, search.provider_ids, search.pattern, contexts);
    }
    const std::vector<core::ScoredContext> hits =
        exact ? std::move(*exact)
              : core::fuzzy_match(core::ProviderPattern{std::nullopt, search.pattern}, contexts);
    if (hits.empty()) {
      throw std::runtime_error(fmt::format("No context matching '{}'", *pattern));
    }
    // The first hit is the best; the count lets the caller warn when several matched, as exec
    // does.
    co_return FoundContext{hits.front().context, hits.size()};
  }
  if (!provider) {
    co_return std::nullopt;
  }
  std::optional<plugin::Context> context;
  // The id names a file in config_dir, so an invalid one is never loaded and ends in the same
  // error as a missing default.
  if (plugin::is_valid_provider_id(*provider)) {
    context = core::load_default_context(lookup.config_dir, *provider);
  }
  if (!context) {
    throw std::runtime_error(fmt::format(
        "No default context for {0}. Run: tvk use {0} <{1}> --default", *provider, lookup.noun));
  }
  co_return FoundContext{std::move(*context)};
}

} // namespace vantor::cli
