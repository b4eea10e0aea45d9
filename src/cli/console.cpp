/*
 * Opens a provider's web console for one context. Given a pattern, it first fetches an exact id
 * directly. Failing that, it lists every provider's contexts live and matches the pattern as an
 * exact id, else fuzzily, taking the first hit. The context's credentials feed the plugin's
 * `console_url` and then `console_sign_in`, and the resulting address goes to the browser.
 * `ConsoleWorld` supplies the error stream and browser opener; std::cerr and
 * `util::open_in_browser` stand in for whichever is unset.
 */
#include "cli/console.hpp"

#include "cli/context_lookup.hpp"
#include "core/fuzzy.hpp"
#include "util/strings.hpp"

#include <fmt/format.h>

#include <iostream>
#include <stdexcept>
#include <utility>

namespace vantor::cli {

// Forwards with a default-constructed `ConsoleWorld`.
boost::asio::awaitable<int> run_console(const ConsoleArgs& args, CommandContext& context) {
  ConsoleWorld world;
  co_return co_await run_console(args, context, std::move(world));
}

// Here `context` names the context the pattern finds.
boost::asio::awaitable<int> run_console(const ConsoleArgs& args, CommandContext& command_context,
                                        ConsoleWorld world) {
  const std::filesystem::path& config_dir = command_context.config_dir;
  const plugin::PluginRegistry& registry = command_context.registry;
  std::ostream& err = world.err != nullptr ? *world.err : std::cerr;
  CommandSessions sessions(config_dir, registry);
  std::optional<FetchedContext> found;
  if (args.pattern) {
    // An exact id is asked for directly instead of listing every provider's contexts.
    auto asking = fetch_by_exact_id(
        sessions, context_search(*args.pattern, std::nullopt, registry.sorted_provider_ids()),
        ContextSource::Live);
    found = co_await std::move(asking);
  }
  // Reached when no pattern was given or the exact-id fetch found nothing. Listing happens before
  // the missing-pattern check, so a user with no contexts is told to log in rather than to name a
  // pattern.
  if (!found) {
    std::vector<ListingFailure> failures;
    auto gathering =
        gather_contexts(sessions, registry.sorted_provider_ids(), ContextSource::Live, &failures);
    const std::vector<plugin::Context> contexts = co_await std::move(gathering);
    if (contexts.empty()) {
      // Provider listing failures, when there are any, replace the login hint in the message.
      if (!failures.empty()) {
        throw std::runtime_error("No contexts available" + listing_failures_text(failures));
      }
      throw std::runtime_error("No contexts available. Run: tvk login <provider>");
    }
    if (!args.pattern) {
      throw std::runtime_error("Specify a context: tvk console <pattern>");
    }
    const ContextSearch search =
        context_search(*args.pattern, std::nullopt, registry.sorted_provider_ids());
    std::optional<std::vector<core::ScoredContext>> exact =
        match_exact_id(registry, search.provider_ids, search.pattern, contexts);
    // An exact id among the listed contexts wins over fuzzy matching.
    const auto hits = exact ? std::move(*exact) : core::fuzzy_match(*args.pattern, contexts);
    if (hits.empty()) {
      throw std::runtime_error(fmt::format("No context matching '{}'{}", *args.pattern,
                                           listing_failures_text(failures)));
    }
    // The first hit is taken without a prompt, even when several match.
    const plugin::Context& taken = hits.front().context;
    const plugin::PluginHandle plugin = context_plugin(sessions, taken);
    auto fetching = sessions.get_credentials(*plugin, taken);
    plugin::Result<plugin::ContextCredentials> fetched = co_await std::move(fetching);
    // A failed credential fetch is stored as well, so both paths meet the single check below.
    found = FetchedContext{taken, std::move(fetched)};
  }
  const plugin::Context& context = found->context;
  const plugin::PluginHandle plugin = context_plugin(sessions, context);
  const plugin::Result<plugin::ContextCredentials>& credentials = found->credentials;
  if (!credentials) {
    throw std::runtime_error(fmt::format("Failed to get credentials: {}{}",
                                         credentials.error().display(),
                                         login_hint(credentials.error(), context.provider_id)));
  }
  const plugin::Result<std::string> url = plugin->console_url(context, credentials.value());
  if (!url) {
    throw std::runtime_error(
        fmt::format("Failed to generate console URL: {}", url.error().display()));
  }

  err << fmt::format("Opening {} console for {}...\n", plugin->display_name(),
                     context.display_name);
  err.flush();

  // Some consoles want the address exchanged for a sign-in first; such an address carries a
  // live secret, so no message shows it.
  auto signing_in = plugin->console_sign_in(url.value(), context);
  plugin::Result<std::string> address = co_await std::move(signing_in);
  if (!address) {
    throw std::runtime_error(address.error().display());
  }
  const std::optional<util::BrowserError> failed = world.open_browser
                                                       ? world.open_browser(address.value())
                                                       : util::open_in_browser(address.value());
  if (failed) {
    std::string message = failed->message;
    // The address is masked in the browser error only for plugins that report it as secret.
    if (plugin->console_address_is_secret()) {
      util::replace_all(message, address.value(), "<console sign-in address>");
    }
    throw std::runtime_error(message);
  }
  co_return 0;
}

} // namespace vantor::cli
