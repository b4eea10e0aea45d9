/*
 * Turns a getSigninToken request into a browser login address for the AWS console.
 * federation_endpoint picks where the request goes, and aws_console_signin sends the request's
 * query there and reads a sign-in token from the reply. aws_console_login_url then wraps that
 * token together with the landing page that aws_console_destination chose. Every failure is thrown
 * as std::runtime_error. Failures of the exchange never show the request address or its query,
 * because the query carries session keys.
 */
#include "providers/aws/console.hpp"

#include "providers/aws/credentials.hpp"
#include "providers/aws/partition.hpp"
#include "providers/aws/service_client.hpp"
#include "util/strings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string_view>

namespace vantor::providers::aws {

namespace {

// Stands in for an address that carries a live sign-in token.
constexpr std::string_view kHiddenAddress = "<console sign-in address>";

// Every failure of the exchange passes through here, so each message starts with the same prefix.
// It is noreturn, so callers need no code after it.
[[noreturn]] void signin_failed(std::string_view why) {
  throw std::runtime_error(fmt::format("Failed to get console sign-in token: {}", why));
}

} // namespace

std::string federation_endpoint(const std::optional<std::string>& override_base,
                                std::string_view sso_region) {
  // With no override, the partition of the SSO region decides the endpoint. A partition with an
  // empty federation_url has no console sign-in.
  if (!override_base) {
    const Partition& partition = partition_of(sso_region);
    if (partition.federation_url.empty()) {
      throw std::runtime_error(
          fmt::format("The AWS console sign-in is not available in the {} partition (region {})",
                      partition.name, sso_region));
    }
    return std::string(partition.federation_url);
  }
  // build_url yields nothing for a base that is not http(s), and that case becomes the error
  // naming the variable.
  auto url = util::build_url(*override_base, "/federation");
  if (!url) {
    throw std::runtime_error(
        fmt::format("{} is not an http(s) address: {}", kSigninEndpointVariable, *override_base));
  }
  return *url;
}

std::string aws_console_destination(const std::string& region, std::string_view sso_region) {
  // A region that is not a region name, the empty one included, falls back to the global console
  // of the SSO region's partition, called with an empty region.
  if (!is_region_name(region)) {
    return partition_console_home(partition_of(sso_region), "");
  }
  return partition_console_home(partition_of(region), region);
}

std::string aws_console_login_url(const std::string& endpoint, const std::string& signin_token,
                                  const std::string& destination) {
  const util::QueryParams query = {
      {"Action", "login"},
      {"Issuer", "vorn-vantor"},
      {"Destination", destination},
      {"SigninToken", signin_token},
  };
  return fmt::format("{}?{}", endpoint, util::form_urlencode(query));
}

boost::asio::awaitable<std::string> aws_console_signin(std::string token_request,
                                                       std::string endpoint,
                                                       std::string destination,
                                                       util::HttpLimits limits) {
  // Only the query of token_request is reused. It is sent to `endpoint`, whatever host
  // token_request named.
  const auto question = token_request.find('?');
  if (question == std::string::npos) {
    signin_failed("the sign-in request has no query");
  }
  const std::string query = token_request.substr(question + 1);
  util::HttpRequest request;
  request.method = util::HttpMethod::Get;
  request.url = endpoint + "?" + query;
  request.headers.push_back({"Accept", "application/json"});
  auto exchange = util::http_request(request, limits);
  util::HttpResult reply = co_await std::move(exchange);
  if (!reply) {
    if (reply.error().kind == util::HttpErrorKind::InvalidRequest) {
      signin_failed("invalid federation endpoint");
    }
    // The client's messages name the host, never the query; make sure of it.
    std::string message = reply.error().message;
    // The full URL is replaced first, then the bare query, so a message quoting either one keeps
    // neither.
    util::replace_all(message, request.url, kHiddenAddress);
    util::replace_all(message, query, kHiddenAddress);
    signin_failed(message);
  }
  // Any status but 200 fails. Only the code is reported, never the body.
  if (reply.value().status != 200) {
    signin_failed(fmt::format("HTTP {}", reply.value().status));
  }
  // Parsed without exceptions. Invalid JSON gives a discarded value, which fails the is_object
  // check just as a missing, non-string or empty token does.
  const nlohmann::json body = nlohmann::json::parse(reply.value().body, nullptr, false);
  if (!body.is_object() || !body.contains("SigninToken") || !body["SigninToken"].is_string() ||
      body["SigninToken"].get<std::string>().empty()) {
    signin_failed("no SigninToken in the reply");
  }
  co_return aws_console_login_url(endpoint, body["SigninToken"].get<std::string>(), destination);
}

} // namespace vantor::providers::aws
