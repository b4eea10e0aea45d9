#include "cli/console.hpp"

#include "cli/context_lookup.hpp"
#include "core/fuzzy.hpp"
#include "providers/aws/credentials.hpp"
#include "providers/aws/service_client.hpp"
#include "util/env.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <stdexcept>
#include <string_view>

namespace vantor::cli {

namespace {

// Stands in for an address that carries a live sign-in token.
constexpr std::string_view kHiddenAddress = "<console sign-in address>";

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) {
    return;
  }
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

[[noreturn]] void signin_failed(std::string_view why) {
  throw std::runtime_error(fmt::format("Failed to get console sign-in token: {}", why));
}

} // namespace

ConsoleWorld default_console_world() {
  ConsoleWorld io;
  if (auto value = util::env_text(kSigninEndpointVariable); value && !value->empty()) {
    io.signin_endpoint = std::move(value);
  }
  return io;
}

std::string federation_endpoint(const std::optional<std::string>& override_base) {
  if (!override_base) {
    return providers::aws::kFederationUrl;
  }
  auto url = util::build_url(*override_base, "/federation");
  if (!url) {
    throw std::runtime_error(
        fmt::format("{} is not an http(s) address: {}", kSigninEndpointVariable, *override_base));
  }
  return *url;
}

std::string aws_console_destination(const std::string& region) {
  if (!providers::aws::is_region_name(region)) {
    return "https://console.aws.amazon.com/";
  }
  return fmt::format("https://{0}.console.aws.amazon.com/console/home?region={0}", region);
}

std::string aws_console_login_url(const std::string& endpoint, const std::string& signin_token,
                                  const std::string& region) {
  const util::QueryParams query = {
      {"Action", "login"},
      {"Issuer", "vorn-vantor"},
      {"Destination", aws_console_destination(region)},
      {"SigninToken", signin_token},
  };
  return fmt::format("{}?{}", endpoint, util::form_urlencode(query));
}

boost::asio::awaitable<std::string> aws_console_signin(std::string token_request,
                                                       std::string endpoint, std::string region,
                                                       util::HttpLimits limits) {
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
    replace_all(message, request.url, kHiddenAddress);
    replace_all(message, query, kHiddenAddress);
    signin_failed(message);
  }
  if (reply.value().status != 200) {
    signin_failed(fmt::format("HTTP {}", reply.value().status));
  }
  const nlohmann::json body = nlohmann::json::parse(reply.value().body, nullptr, false);
  if (!body.is_object() || !body.contains("SigninToken") || !body["SigninToken"].is_string() ||
      body["SigninToken"].get<std::string>().empty()) {
    signin_failed("no SigninToken in the reply");
  }
  co_return aws_console_login_url(endpoint, body["SigninToken"].get<std::string>(), region);
}

boost::asio::awaitable<int> run_console(const ConsoleArgs& args,
                                        const std::filesystem::path& config_dir,
                                        const plugin::PluginRegistry& registry, ConsoleWorld io) {
  std::ostream& err = io.err != nullptr ? *io.err : std::cerr;
  auto gathering =
      gather_contexts(config_dir, registry, registry.sorted_provider_ids(), ContextSource::Live);
  const std::vector<plugin::Context> contexts = co_await std::move(gathering);
  if (contexts.empty()) {
    throw std::runtime_error("No contexts available. Run: tvk login <provider>");
  }
  if (!args.pattern) {
    throw std::runtime_error("Specify a context: tvk console <pattern>");
  }
  const auto hits = core::fuzzy_match(*args.pattern, contexts);
  if (hits.empty()) {
    throw std::runtime_error(fmt::format("No context matching '{}'", *args.pattern));
  }
  const plugin::Context& context = hits.front().context;

  const ContextSession session = context_session(config_dir, registry, context);
  auto fetching = session.plugin->get_credentials(session.tokens, context);
  const plugin::Result<plugin::ContextCredentials> credentials = co_await std::move(fetching);
  if (!credentials) {
    throw std::runtime_error(
        fmt::format("Failed to get credentials: {}", credentials.error().display()));
  }
  const plugin::Result<std::string> url = session.plugin->console_url(context, credentials.value());
  if (!url) {
    throw std::runtime_error(
        fmt::format("Failed to generate console URL: {}", url.error().display()));
  }

  err << fmt::format("Opening {} console for {}...\n", session.plugin->display_name(),
                     context.display_name);
  err.flush();

  // The AWS address is a request for a sign-in token, whose JSON reply a browser would only
  // show: exchange it here and open the login address that signs the browser in.
  std::string address = url.value();
  const bool signs_in = context.provider_id == "aws";
  if (signs_in) {
    std::string endpoint = federation_endpoint(io.signin_endpoint);
    auto signing_in = aws_console_signin(address, std::move(endpoint), context.region, io.limits);
    address = co_await std::move(signing_in);
  }
  const std::optional<util::BrowserError> failed =
      io.open_browser ? io.open_browser(address) : util::open_in_browser(address);
  if (failed) {
    std::string message = failed->message;
    if (signs_in) {
      replace_all(message, address, kHiddenAddress);
    }
    throw std::runtime_error(message);
  }
  co_return 0;
}

} // namespace vantor::cli
