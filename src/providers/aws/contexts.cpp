#include "providers/aws/contexts.hpp"

#include "providers/aws/portal_client.hpp"
#include "util/unicode.hpp"

#include <fmt/format.h>

#include <string_view>

namespace vantor::providers::aws {

namespace {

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

} // namespace

plugin::Async<std::vector<Context>>
list_aws_contexts(const plugin::AuthTokens& tokens, const PortalClient& portal,
                  const std::string& default_region,
                  const std::vector<core::ProfileConfig>& profiles) {
  const auto access_token = tokens.secrets.find("access_token");
  if (access_token == tokens.secrets.end()) {
    co_return ProviderError::access_token_expired();
  }

  std::vector<AccountInfo> accounts;
  ListAccountsRequest page{access_token->second, std::nullopt, std::nullopt};
  while (true) {
    auto reply = co_await portal.list_accounts(page);
    if (!reply) {
      const std::string description = reply.error().description();
      if (contains(description, "UnauthorizedException") || contains(description, "unauthorized")) {
        co_return ProviderError::access_token_expired();
      }
      const std::string message = fmt::format("ListAccounts failed: {}", description);
      if (contains(description, "timeout") || contains(description, "connection")) {
        co_return ProviderError::network(message);
      }
      co_return ProviderError::other(message);
    }
    for (auto& account : reply.value().accounts) {
      accounts.push_back(std::move(account));
    }
    if (!reply.value().next_token) {
      break;
    }
    page.next_token = reply.value().next_token;
  }
  if (accounts.empty()) {
    co_return ProviderError::no_contexts_available();
  }

  std::vector<Context> contexts;
  for (const auto& account : accounts) {
    const std::string account_id = account.account_id.value_or("unknown");
    ListAccountRolesRequest roles{access_token->second, account_id, std::nullopt, std::nullopt};
    while (true) {
      auto reply = co_await portal.list_account_roles(roles);
      if (!reply) {
        const std::string description = reply.error().description();
        if (contains(description, "UnauthorizedException")) {
          co_return ProviderError::access_token_expired();
        }
        co_return ProviderError::other(
            fmt::format("ListAccountRoles failed for {}: {}", account_id, description));
      }
      for (const auto& role : reply.value().roles) {
        contexts.push_back(make_context(account, role, default_region));
      }
      if (!reply.value().next_token) {
        break;
      }
      roles.next_token = reply.value().next_token;
    }
  }
  if (contexts.empty()) {
    co_return ProviderError::no_contexts_available();
  }
  apply_aws_profiles(contexts, profiles);
  co_return contexts;
}

void apply_aws_profiles(std::vector<Context>& contexts,
                        const std::vector<core::ProfileConfig>& profiles) {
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
