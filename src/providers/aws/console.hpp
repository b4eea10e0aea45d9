// The console sign-in: the getSigninToken request that `aws_console_url` builds is exchanged at
// the federation endpoint for a sign-in token, and the login address that carries it is what the
// browser opens.
#pragma once

#include "util/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vantor::providers::aws {

// Overrides the AWS federation sign-in endpoint (scheme and host; "/federation" is added).
inline constexpr const char* kSigninEndpointVariable = "AWS_ENDPOINT_URL_SIGNIN";

// The federation endpoint: the override with "/federation", else the one of the partition of
// `sso_region`. Throws on an override that is not an http(s) address and when the partition has
// no federation endpoint.
std::string federation_endpoint(const std::optional<std::string>& override_base,
                                std::string_view sso_region);

// Where the console sign-in lands: the console's home in the region, in the region's partition,
// or the partition's global console (that of `sso_region`) when the region is empty or not a
// region name. Empty when the partition has no console.
std::string aws_console_destination(const std::string& region, std::string_view sso_region);

// The federation login address that signs the browser in with `signin_token` and lands on
// `destination`.
std::string aws_console_login_url(const std::string& endpoint, const std::string& signin_token,
                                  const std::string& destination);

// Exchanges the credentials in the getSigninToken request `token_request` for a sign-in token at
// `endpoint` and returns the login address. Throws an error that never shows either address.
boost::asio::awaitable<std::string> aws_console_signin(std::string token_request,
                                                       std::string endpoint,
                                                       std::string destination,
                                                       util::HttpLimits limits);

} // namespace vantor::providers::aws
