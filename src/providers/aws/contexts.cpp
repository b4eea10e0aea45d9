#include "providers/aws/contexts.hpp"

#include "providers/aws/portal_client.hpp"
#include "util/adaptive_limiter.hpp"
#include "util/unicode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

namespace vantor::providers::aws {

namespace {

namespace asio = boost::asio;
using plugin::Context;
using plugin::ProviderError;

std::string metadata_or_empty(const Context& context, const std::string& key) {
  auto it = context.metadata.find(key);
  return it == context.metadata.end() ? std::string() : it->second;
}

std::string selector(const core::ProfileConfig& profile, std::string_view key) {
  if (const toml::node* node = profile.selectors.get(key)) {
    return node->value_exact<std::string>().value_or("");
  }
  return {};
}

bool contains(const std::string& text, std::string_view word) {
  return text.find(word) != std::string::npos;
}

Context make_context(const AccountInfo& account, const RoleInfo& role, const std::string& region) {
  const std::string account_id = account.account_id.value_or("unknown");
  const std::string account_name = account.account_name.value_or(account_id);
  const std::string email = account.email_address.value_or("");
  const std::string role_name = role.role_name.value_or("unknown");

  Context context;
  context.provider_id = "aws";
  context.id = fmt::format("{}/{}", account_id, role_name);
  context.display_name = fmt::format("{} / {}", account_name, role_name);
  context.searchable_fields = {context.id, context.display_name, account_id, account_name,
                               role_name};
  context.metadata = {
      {"account_id", account_id}, {"account_name", account_name}, {"role_name", role_name}};
  if (!email.empty()) {
    context.metadata["email"] = email;
  }
  context.region = region;
  return context;
}

// Tasks of one listing, the account pages' one included: as many as the requests in flight a
// limiter allows at most by default (it lets fewer through while the portal throttles).
constexpr std::size_t kRequestsInFlight = util::AdaptiveLimiter::Options{}.max_in_flight;

// Thrown by a listing task that failed, after recording the failure: it makes the parallel
// group cancel the others.
struct ListingFailed {};

struct Listing {
  Listing(const PortalClient& client, std::string token, ListingProgress on_progress,
          const asio::strand<asio::any_io_executor>& strand)
      : portal(client), access_token(std::move(token)), progress(std::move(on_progress)),
        more(strand, asio::steady_timer::time_point::max()) {}

  const PortalClient& portal;
  const std::string access_token;
  const ListingProgress progress;
  std::size_t accounts_listed = 0;
  // The accounts in the portal's order, and the roles of each (filled as they arrive).
  std::vector<AccountInfo> accounts;
  std::vector<std::vector<RoleInfo>> roles;
  // The first account whose roles nobody has asked for yet.
  std::size_t next_account = 0;
  bool last_page = false;
  std::optional<ProviderError> failure;
  // Tasks that have begun. A task the parallel group cancels before it has begun throws out of
  // the runtime's own frame, so no task may finish before all have begun.
  std::size_t started = 0;
  // Never expires: cancelled to wake the tasks waiting for accounts.
  asio::steady_timer more;

  void report() const {
    if (progress) {
      progress(ListingCounts{accounts.size(), last_page, accounts_listed,
                             portal.limiter().slowed(util::AdaptiveLimiter::Clock::now())});
    }
  }

  // A task that was between two requests when the others were cancelled misses the
  // cancellation: the recorded failure and the wake-up stop it too.
  [[noreturn]] void fail(ProviderError error) {
    if (!failure) {
      failure = std::move(error);
    }
    more.cancel();
    throw ListingFailed{};
  }
};

ProviderError list_accounts_failure(const std::string& description) {
  if (contains(description, "UnauthorizedException") || contains(description, "unauthorized")) {
    return ProviderError::access_token_expired();
  }
  const std::string message = fmt::format("ListAccounts failed: {}", description);
  if (contains(description, "timeout") || contains(description, "connection")) {
    return ProviderError::network(message);
  }
  return ProviderError::other(message);
}

ProviderError list_roles_failure(const std::string& account_id, const std::string& description) {
  if (contains(description, "UnauthorizedException")) {
    return ProviderError::access_token_expired();
  }
  return ProviderError::other(
      fmt::format("ListAccountRoles failed for {}: {}", account_id, description));
}

// The account pages one after the other; the accounts of each page are handed to the role
// tasks as soon as it arrives.
asio::awaitable<void> list_account_pages(Listing& listing) {
  // Cancelled, a request fails as a value like any other.
  co_await asio::this_coro::throw_if_cancelled(false);
  ++listing.started;
  // A request can fail at once, before anything is sent (an address refused).
  while (listing.started < kRequestsInFlight) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  ListAccountsRequest page{listing.access_token, std::nullopt, std::nullopt};
  while (!listing.failure) {
    auto reply = co_await listing.portal.list_accounts(page);
    if (!reply) {
      listing.fail(list_accounts_failure(reply.error().description()));
    }
    for (auto& account : reply.value().accounts) {
      listing.accounts.push_back(std::move(account));
    }
    listing.roles.resize(listing.accounts.size());
    if (!reply.value().next_token) {
      break;
    }
    listing.report();
    listing.more.cancel();
    page.next_token = reply.value().next_token;
  }
  listing.last_page = true;
  listing.report();
  listing.more.cancel();
}

// Takes the next account not yet asked for and lists all its roles, until every account of the
// last page has been taken.
asio::awaitable<void> list_roles_of_accounts(Listing& listing) {
  co_await asio::this_coro::throw_if_cancelled(false);
  ++listing.started;
  while (!listing.failure) {
    if (listing.next_account == listing.accounts.size()) {
      if (listing.last_page) {
        co_return;
      }
      auto [woken] = co_await listing.more.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)woken;
      if ((co_await asio::this_coro::cancellation_state).cancelled() !=
          asio::cancellation_type::none) {
        co_return;
      }
      continue;
    }
    const std::size_t index = listing.next_account++;
    const std::string account_id = listing.accounts[index].account_id.value_or("unknown");
    ListAccountRolesRequest request{listing.access_token, account_id, std::nullopt, std::nullopt};
    std::vector<RoleInfo> roles;
    while (true) {
      if (listing.failure) {
        co_return;
      }
      auto reply = co_await listing.portal.list_account_roles(request);
      if (!reply) {
        listing.fail(list_roles_failure(account_id, reply.error().description()));
      }
      for (auto& role : reply.value().roles) {
        roles.push_back(std::move(role));
      }
      if (!reply.value().next_token) {
        break;
      }
      request.next_token = reply.value().next_token;
    }
    listing.roles[index] = std::move(roles);
    ++listing.accounts_listed;
    listing.report();
  }
}

} // namespace

std::string listing_progress_text(const ListingCounts& counts) {
  return fmt::format("Listing accounts: {}{} (roles of {}){}", counts.accounts,
                     counts.all_accounts ? "" : " so far", counts.accounts_listed,
                     counts.slowed ? ", slowed down by the service" : "");
}

plugin::Async<std::vector<Context>>
list_aws_contexts(const plugin::AuthTokens& tokens, const PortalClient& portal,
                  const std::string& default_region,
                  const std::vector<core::ProfileConfig>& profiles, ListingProgress progress) {
  const auto access_token = tokens.secrets.find("access_token");
  if (access_token == tokens.secrets.end()) {
    co_return ProviderError::access_token_expired();
  }

  // Everything the listing's tasks share lives on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  Listing listing(portal, access_token->second, std::move(progress), strand);
  std::vector<decltype(asio::co_spawn(strand, list_account_pages(listing), asio::deferred))> tasks;
  tasks.push_back(asio::co_spawn(strand, list_account_pages(listing), asio::deferred));
  for (std::size_t i = 1; i < kRequestsInFlight; ++i) {
    tasks.push_back(asio::co_spawn(strand, list_roles_of_accounts(listing), asio::deferred));
  }
  // The first failure cancels the other tasks, whose requests are abandoned at once.
  auto [order, failures] =
      co_await asio::experimental::make_parallel_group(std::move(tasks))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  (void)order;
  if (listing.failure) {
    co_return std::move(*listing.failure);
  }
  for (const auto& failure : failures) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  }
  if (listing.accounts.empty()) {
    co_return ProviderError::no_contexts_available();
  }

  std::vector<Context> contexts;
  for (std::size_t i = 0; i < listing.accounts.size(); ++i) {
    for (const auto& role : listing.roles[i]) {
      contexts.push_back(make_context(listing.accounts[i], role, default_region));
    }
  }
  if (contexts.empty()) {
    co_return ProviderError::no_contexts_available();
  }
  apply_aws_profiles(contexts, profiles);
  co_return contexts;
}

std::optional<Context> aws_context_for_id(std::string_view id, const std::string& default_region,
                                          const std::vector<core::ProfileConfig>& profiles) {
  constexpr std::size_t kAccountIdLength = 12;
  // Permission set names are at most 32 characters; a longer text is left to the listing.
  constexpr std::size_t kMaxRoleName = 32;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto is_role_char = [&](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("+=,.@_-").find(c) != std::string_view::npos;
  };
  if (id.size() <= kAccountIdLength + 1 || id[kAccountIdLength] != '/') {
    return std::nullopt;
  }
  const std::string_view account_id = id.substr(0, kAccountIdLength);
  const std::string_view role_name = id.substr(kAccountIdLength + 1);
  if (!std::all_of(account_id.begin(), account_id.end(), is_digit) ||
      role_name.size() > kMaxRoleName ||
      !std::all_of(role_name.begin(), role_name.end(), is_role_char)) {
    return std::nullopt;
  }
  std::vector<Context> contexts = {make_context(AccountInfo{std::string(account_id), {}, {}},
                                                RoleInfo{std::string(role_name), {}},
                                                default_region)};
  apply_aws_profiles(contexts, profiles);
  return std::move(contexts.front());
}

void apply_aws_profiles(std::vector<Context>& contexts,
                        const std::vector<core::ProfileConfig>& profiles) {
  if (profiles.empty()) {
    return;
  }
  for (auto& context : contexts) {
    const std::string account_id = metadata_or_empty(context, "account_id");
    const std::string role_name = metadata_or_empty(context, "role_name");
    for (const auto& profile : profiles) {
      if (selector(profile, "account_id") != account_id ||
          selector(profile, "role_name") != role_name) {
        continue;
      }
      if (profile.alias) {
        context.metadata["alias"] = *profile.alias;
        context.searchable_fields.push_back(*profile.alias);
      }
      context.tags = profile.tags;
      if (profile.color) {
        context.metadata["color"] = *profile.color;
      }
      if (profile.region) {
        context.region = *profile.region;
      }
      if (profile.confirm) {
        context.tags.push_back("dangerous");
      }
      break;
    }
  }
}

void mark_dangerous_aws_contexts(std::vector<Context>& contexts) {
  static constexpr std::string_view kRiskyWords[] = {"prod",  "production", "admin",
                                                     "payer", "master",     "root"};
  for (auto& context : contexts) {
    const std::string name = util::to_lower(metadata_or_empty(context, "account_name"));
    bool risky = false;
    for (auto word : kRiskyWords) {
      risky = risky || contains(name, word);
    }
    if (risky && !context.has_tag("dangerous")) {
      context.tags.push_back("dangerous");
    }
  }
}

} // namespace vantor::providers::aws
