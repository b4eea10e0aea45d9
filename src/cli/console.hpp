// The `console` command: opens a provider's web console for a context in the user's browser.
#pragma once

#include "cli/cli.hpp"
#include "plugin/registry.hpp"
#include "util/browser.hpp"
#include "util/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace vantor::cli {

// Overrides the AWS federation sign-in endpoint (scheme and host; "/federation" is added).
inline constexpr const char* kSigninEndpointVariable = "AWS_ENDPOINT_URL_SIGNIN";

struct ConsoleWorld {
  // Where the progress line goes; null means standard error.
  std::ostream* err = nullptr;
  // Value of AWS_ENDPOINT_URL_SIGNIN; none means the real endpoint.
  std::optional<std::string> signin_endpoint = {};
  // Opens the address; unset means the desktop's launchers.
  std::function<std::optional<util::BrowserError>(const std::string&)> open_browser = {};
  util::HttpLimits limits = {};
};

// The process's own: standard error, the environment, the desktop's launchers.
ConsoleWorld default_console_world();

// The federation endpoint: the fixed one, or the override with "/federation". Throws on an
// override that is not an http(s) address.
std::string federation_endpoint(const std::optional<std::string>& override_base);

// Where the console sign-in lands: the console's home in the region, or the global console
// when the region is empty or not a region name.
std::string aws_console_destination(const std::string& region);

// The federation login address that signs the browser in with `signin_token`.
std::string aws_console_login_url(const std::string& endpoint, const std::string& signin_token,
                                  const std::string& region);

// Exchanges the credentials in the getSigninToken request `token_request` (built for the fixed
// endpoint) for a sign-in token at `endpoint` and returns the login address. Throws an error
// that never shows either address.
boost::asio::awaitable<std::string> aws_console_signin(std::string token_request,
                                                       std::string endpoint, std::string region,
                                                       util::HttpLimits limits);

// Returns 0 once the browser was opened. Throws on failure.
boost::asio::awaitable<int> run_console(const ConsoleArgs& args,
                                        const std::filesystem::path& config_dir,
                                        const plugin::PluginRegistry& registry, ConsoleWorld io);

} // namespace vantor::cli
