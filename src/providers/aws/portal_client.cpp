/*
 * Calls the IAM Identity Center portal over HTTP with the access token in a header, and converts
 * each JSON reply into typed structs. Every operation goes through send, the read calls by way of
 * get, and all of them use caller_, built for the SsoPortal service with one shared
 * AdaptiveLimiter. List replies carry a page token that next_page normalises, so a caller that
 * loops while next_token is set stops when the service returns none or an empty one. The readers
 * check each entry's error as they go and the outer reader's error last.
 */
#include "providers/aws/portal_client.hpp"

#include <string>
#include <variant>

namespace vantor::providers::aws {

namespace {

// No body is sent; the token travels only in the x-amz-sso_bearer_token header, never in the
// query.
boost::asio::awaitable<AwsResult<nlohmann::json>> send(const ServiceCaller& caller,
                                                       util::HttpMethod method, const char* path,
                                                       const std::string& access_token,
                                                       util::QueryParams query) {
  // Named locals: GCC 12 mishandles braced temporaries inside co_await expressions.
  util::HttpHeaders headers{{"x-amz-sso_bearer_token", access_token}};
  co_return co_await caller.call(method, path, query, std::move(headers), std::nullopt);
}

boost::asio::awaitable<AwsResult<nlohmann::json>> get(const ServiceCaller& caller, const char* path,
                                                      const std::string& access_token,
                                                      util::QueryParams query) {
  co_return co_await send(caller, util::HttpMethod::Get, path, access_token, std::move(query));
}

// Adds only what is set, so a first call with neither sends just the operation's own parameters.
void add_paging(util::QueryParams& query, const std::optional<std::string>& next_token,
                const std::optional<std::int32_t>& max_results) {
  if (max_results) {
    query.emplace_back("max_result", std::to_string(*max_results));
  }
  if (next_token) {
    query.emplace_back("next_token", *next_token);
  }
}

// An empty token would restart the listing from the first page, for ever.
std::optional<std::string> next_page(std::optional<std::string> token) {
  if (token && token->empty()) {
    return std::nullopt;
  }
  return token;
}

} // namespace

AwsResult<ListAccountsReply> read_list_accounts_reply(const nlohmann::json& reply) {
  ReplyReader read(reply, "ListAccounts");
  ListAccountsReply result;
  // Each entry gets its own reader, so an error inside an entry stops the loop at that entry and
  // is returned at once; the outer reader's errors are checked after the loop.
  for (const auto& entry : read.array("accountList")) {
    ReplyReader account(entry, "ListAccounts");
    result.accounts.push_back(AccountInfo{account.text("accountId"), account.text("accountName"),
                                          account.text("emailAddress")});
    if (account.error()) {
      return *account.error();
    }
  }
  result.next_token = next_page(read.text("nextToken"));
  if (read.error()) {
    return *read.error();
  }
  return result;
}

AwsResult<ListAccountRolesReply> read_list_account_roles_reply(const nlohmann::json& reply) {
  ReplyReader read(reply, "ListAccountRoles");
  ListAccountRolesReply result;
  for (const auto& entry : read.array("roleList")) {
    ReplyReader role(entry, "ListAccountRoles");
    result.roles.push_back(RoleInfo{role.text("roleName"), role.text("accountId")});
    if (role.error()) {
      return *role.error();
    }
  }
  result.next_token = next_page(read.text("nextToken"));
  if (read.error()) {
    return *read.error();
  }
  return result;
}

AwsResult<GetRoleCredentialsReply> read_get_role_credentials_reply(const nlohmann::json& reply) {
  ReplyReader read(reply, "GetRoleCredentials");
  GetRoleCredentialsReply result;
  // When read.object yields nothing, role_credentials stays empty, and only read's own error,
  // checked below, can fail the reply.
  if (auto object = read.object("roleCredentials")) {
    ReplyReader credentials(*object, "GetRoleCredentials");
    result.role_credentials =
        RoleCredentials{credentials.text("accessKeyId"), credentials.text("secretAccessKey"),
                        credentials.text("sessionToken"), credentials.integer("expiration")};
    if (credentials.error()) {
      return *credentials.error();
    }
  }
  if (read.error()) {
    return *read.error();
  }
  return result;
}

// Delegates through Paced so that the limiter is settled before caller_ is built.
PortalClient::PortalClient(AwsClientOptions options) : PortalClient(Paced{std::move(options)}) {}

// limiter_ is declared before caller_ and so initialised first; the lambda then stores that same
// limiter into the options handed to the caller, so every request of this client, and of any
// client given the same limiter in its options, is paced together.
PortalClient::PortalClient(Paced paced)
    : limiter_(paced.options.limiter ? paced.options.limiter
                                     : std::make_shared<util::AdaptiveLimiter>()),
      caller_(AwsService::SsoPortal, [&] {
        paced.options.limiter = limiter_;
        return std::move(paced.options);
      }()) {}

boost::asio::awaitable<AwsResult<ListAccountsReply>>
PortalClient::list_accounts(const ListAccountsRequest& request) const {
  util::QueryParams query;
  add_paging(query, request.next_token, request.max_results);
  auto reply = co_await get(caller_, "/assignment/accounts", request.access_token, query);
  if (!reply) {
    co_return std::move(reply).error();
  }
  co_return read_list_accounts_reply(reply.value());
}

boost::asio::awaitable<AwsResult<ListAccountRolesReply>>
PortalClient::list_account_roles(const ListAccountRolesRequest& request) const {
  // account_id goes first, then the optional paging parameters.
  util::QueryParams query{{"account_id", request.account_id}};
  add_paging(query, request.next_token, request.max_results);
  auto reply = co_await get(caller_, "/assignment/roles", request.access_token, query);
  if (!reply) {
    co_return std::move(reply).error();
  }
  co_return read_list_account_roles_reply(reply.value());
}

boost::asio::awaitable<AwsResult<GetRoleCredentialsReply>>
PortalClient::get_role_credentials(const GetRoleCredentialsRequest& request) const {
  util::QueryParams query{{"role_name", request.role_name}, {"account_id", request.account_id}};
  auto reply = co_await get(caller_, "/federation/credentials", request.access_token, query);
  if (!reply) {
    co_return std::move(reply).error();
  }
  co_return read_get_role_credentials_reply(reply.value());
}

boost::asio::awaitable<AwsResult<std::monostate>>
PortalClient::logout(const std::string& access_token) const {
  // Logout is a POST with an empty query; the reply's body is discarded, and only success or the
  // error is kept.
  auto reply = co_await send(caller_, util::HttpMethod::Post, "/logout", access_token, {});
  if (!reply) {
    co_return std::move(reply).error();
  }
  co_return std::monostate{};
}

} // namespace vantor::providers::aws
