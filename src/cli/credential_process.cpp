/*
 * Prints one AWS context's credentials as the JSON that a `credential_process` command must write.
 * After checking the provider name, its registration and its session, it first asks for the
 * context directly as an exact id with a live source. If that gives nothing, it lists the contexts
 * live and picks one with match_exact_id, else the fuzzy matcher, then fetches that context's
 * credentials. Either way the payload is parsed and written as a single line to `out`.
 */
#include "cli/credential_process.hpp"

#include "cli/context_lookup.hpp"
#include "core/fuzzy.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <stdexcept>

namespace vantor::cli {

std::string credential_process_document(const providers::aws::CredentialPayload& payload) {
  // A sorted-key object writes the members in the order the readers expect.
  nlohmann::json document = nlohmann::json::object();
  // Expiration is passed through as the payload holds it; the assignment order does not matter,
  // since the object sorts its keys.
  document["AccessKeyId"] = payload.access_key_id;
  document["Expiration"] = payload.expiration;
  document["SecretAccessKey"] = payload.secret_access_key;
  document["SessionToken"] = payload.token;
  document["Version"] = 1;
  // dump() without an indent gives the compact single-line form.
  return document.dump();
}

boost::asio::awaitable<int> run_credential_process(const CredentialProcessArgs& args,
                                                   CommandContext& context) {
  co_return co_await run_credential_process(args, context, std::cout);
}

boost::asio::awaitable<int> run_credential_process(const CredentialProcessArgs& args,
                                                   CommandContext& context, std::ostream& out) {
  const std::filesystem::path& config_dir = context.config_dir;
  const plugin::PluginRegistry& registry = context.registry;
  // Only the literal provider id "aws" is accepted; any other value ends the command before the
  // registry is consulted.
  if (args.provider != "aws") {
    throw std::runtime_error("credential-process is only supported for AWS");
  }
  const plugin::PluginHandle plugin = registry.get("aws");
  if (!plugin) {
    throw std::runtime_error("AWS provider not registered");
  }
  CommandSessions sessions(config_dir, registry);
  // Checked before any request, so a missing sign-in ends with the login hint instead of a
  // provider error.
  if (sessions.session("aws") == nullptr) {
    throw std::runtime_error("Not authenticated. Run: tvk login aws");
  }
  // What an SDK runs at every start: an exact id is asked for directly, without listing the
  // organisation first; one that the portal does not know as typed is looked up in the listing
  // (match_exact_id), never matched to another role.
  auto asking = fetch_by_exact_id(sessions, context_search(args.context, std::nullopt, {"aws"}),
                                  ContextSource::Live);
  std::optional<FetchedContext> found = co_await std::move(asking);
  if (!found) {
    auto listing = sessions.list_contexts(*plugin);
    const plugin::Result<std::vector<plugin::Context>> contexts = co_await std::move(listing);
    if (!contexts) {
      throw std::runtime_error(
          fmt::format("Failed to list contexts: {}", contexts.error().display()));
    }
    // The same search as for the direct request, so both paths read the pattern alike.
    const ContextSearch search = context_search(args.context, std::nullopt, {"aws"});
    std::optional<std::vector<core::ScoredContext>> exact =
        match_exact_id(registry, search.provider_ids, search.pattern, contexts.value());
    // Without an aws plug-in that knows the pattern as an id, the matcher picks, best hit first.
    const auto hits = exact ? std::move(*exact) : core::fuzzy_match(args.context, contexts.value());
    if (hits.empty()) {
      throw std::runtime_error(
          fmt::format("No context matching '{}'. Run: tvk sync aws", args.context));
    }
    // A failed fetch is kept in FetchedContext and reported below, just like a failure on the
    // direct path.
    auto fetching = sessions.get_credentials(*plugin, hits.front().context);
    plugin::Result<plugin::ContextCredentials> fetched = co_await std::move(fetching);
    found = FetchedContext{hits.front().context, std::move(fetched)};
  }
  const plugin::Result<plugin::ContextCredentials>& credentials = found->credentials;
  if (!credentials) {
    throw std::runtime_error(
        fmt::format("Failed to get credentials: {}", credentials.error().display()));
  }
  auto payload = providers::aws::parse_credential_payload(credentials.value().payload);
  if (!payload) {
    // A payload that does not parse is reported as a provider error, not as a runtime_error.
    throw plugin::ProviderException(payload.error());
  }
  // This line is the only output, since the reader parses standard output as JSON.
  out << credential_process_document(payload.value()) << '\n';
  out.flush();
  co_return 0;
}

} // namespace vantor::cli
