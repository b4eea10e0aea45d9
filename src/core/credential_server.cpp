#include "core/credential_server.hpp"

#include "core/state.hpp"
#include "util/blocking.hpp"
#include "util/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <utility>

namespace vantor::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kBearerPrefix = "Bearer ";

const char* const kNotFound = "Not Found";
const char* const kUnauthorized = "Unauthorized";
const char* const kNoActiveContext = "No active context. Run: tvk use <pattern>";
const char* const kNotLoggedIn = "Context not found or not logged in";
const char* const kFetchTimedOut = "Credential fetch timed out (15s)";
const char* const kRefreshFailed = "Session expired and refresh failed. Run: tvk login";
const char* const kRetryTimedOut = "Credential retry timed out";
const char* const kNotApproved =
    "Context not approved for agent access. The user needs to run: tvk agent allow";

EndpointResponse text(unsigned status, std::string body) {
  return EndpointResponse{status, std::move(body), false};
}

EndpointResponse json_response(std::string payload) {
  return EndpointResponse{200, std::move(payload), true};
}

// The path of a request target: origin form ("/p?q") or absolute form ("http://host/p?q"); a
// target without a path counts as "/". No percent-decoding.
std::string_view request_path(std::string_view target) {
  if (!target.starts_with('/')) {
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
      const std::string_view rest = target.substr(scheme + 3);
      const auto end = rest.find_first_of("/?#");
      if (end == std::string_view::npos || rest[end] != '/') {
        return "/";
      }
      target = rest.substr(end);
    } else if (target.empty()) {
      return "/";
    }
  }
  return target.substr(0, target.find_first_of("?#"));
}

// Tab or printable ASCII only.
bool plain_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) {
      return false;
    }
  }
  return true;
}

// Equal texts, compared in time that does not depend on where they differ.
bool same_secret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

bool authorized(const plugin::EndpointAuth& auth, const std::optional<std::string>& header) {
  if (!header || !plain_header_value(*header)) {
    return false;
  }
  if (const auto* bearer = std::get_if<plugin::BearerToken>(&auth)) {
    // An endpoint without a token must not be open to everyone.
    if (bearer->token.empty()) {
      return false;
    }
    std::string_view value = *header;
    if (value.starts_with(kBearerPrefix)) {
      value.remove_prefix(kBearerPrefix.size());
    }
    return same_secret(value, bearer->token);
  }
  const auto& required = std::get<plugin::RequiredHeader>(auth);
  return same_secret(*header, required.value);
}

} // namespace

std::string_view auth_header_name(const plugin::EndpointAuth& auth) {
  if (const auto* required = std::get_if<plugin::RequiredHeader>(&auth)) {
    return required->name;
  }
  return "authorization";
}

Routed route_request(const CredentialEndpoint& endpoint, const EndpointRequest& request) {
  const std::string_view path = request_path(request.target);
  std::optional<std::string> context_id;
  if (path != endpoint.path) {
    if (!path.starts_with(endpoint.path) || path.size() == endpoint.path.size() ||
        path[endpoint.path.size()] != '/') {
      return Routed{text(404, kNotFound), std::nullopt};
    }
    const std::string_view rest = path.substr(endpoint.path.size() + 1);
    if (!rest.empty()) {
      context_id.emplace(rest);
    }
  }
  bool agent = false;
  if (!authorized(endpoint.auth, request.auth_header)) {
    agent = endpoint.agent_gate && authorized(endpoint.agent_gate->auth(), request.auth_header);
    if (!agent) {
      return Routed{text(401, kUnauthorized), std::nullopt};
    }
  }
  return Routed{std::nullopt, std::move(context_id), agent};
}

asio::awaitable<EndpointResponse>
handle_credential_request(std::shared_ptr<DaemonState> state,
                          std::shared_ptr<const CredentialEndpoint> endpoint,
                          EndpointRequest request) {
  Routed routed = route_request(*endpoint, request);
  if (routed.answer) {
    co_return std::move(*routed.answer);
  }
  const std::string& provider_id = endpoint->provider_id;

  // The context: named in the path, else the active one, else the stored default.
  ProviderStateSnapshot provider = state->provider_state(provider_id);
  std::optional<std::string> context_id = std::move(routed.context_id);
  if (!context_id && provider && provider->active_context) {
    context_id = provider->active_context->id;
  }
  if (!context_id) {
    auto read_default = [dir = state->config_dir(),
                         id = provider_id]() -> std::optional<std::string> {
      try {
        if (auto context = load_default_context_in(dir, id)) {
          return context->id;
        }
      } catch (...) {
        // An unreadable file is no default.
      }
      return std::nullopt;
    };
    try {
      auto read = util::run_blocking(std::move(read_default));
      context_id = co_await std::move(read);
    } catch (const boost::system::system_error&) {
      throw; // cancelled: the connection is going away
    } catch (...) {
      context_id.reset();
    }
  }
  if (!context_id) {
    co_return text(503, kNoActiveContext);
  }
  if (routed.agent && !endpoint->agent_gate->allows(*context_id)) {
    co_return text(403, kNotApproved);
  }

  // The cached path: no plug-in call, no write.
  if (provider) {
    if (auto cached = provider->fresh_credentials(*context_id, state->now())) {
      co_return json_response(cached->payload);
    }
  }

  provider = state->provider_state(provider_id);
  std::optional<plugin::Context> context;
  std::optional<plugin::AuthTokens> tokens;
  if (provider) {
    context = provider->find_context(*context_id);
    tokens = provider->tokens;
  }
  plugin::PluginHandle plugin = state->registry().get(provider_id);
  if (!context || !tokens || !plugin) {
    co_return text(503, kNotLoggedIn);
  }

  auto fetch = state->fetch_credentials(plugin, provider_id, *tokens, *context);
  auto first = co_await std::move(fetch);
  if (!first) {
    co_return text(504, kFetchTimedOut);
  }
  if (first->ok()) {
    co_return json_response(std::move(first->value().payload));
  }
  if (first->error().kind() != plugin::ProviderError::Kind::AccessTokenExpired) {
    co_return text(503, "Failed to fetch credentials: " + first->error().display());
  }

  util::log::info(kDaemonLogTarget,
                  "Session expired on credential request for {} — refreshing inline", provider_id);
  auto refresh = state->refresh_session(plugin, provider_id, *tokens);
  RefreshOutcome refreshed = co_await std::move(refresh);
  if (!refreshed.result || !refreshed.result->ok()) {
    co_return text(503, kRefreshFailed);
  }

  auto again = state->fetch_credentials(plugin, provider_id, refreshed.result->value(), *context);
  auto retry = co_await std::move(again);
  if (!retry) {
    co_return text(504, kRetryTimedOut);
  }
  if (!retry->ok()) {
    co_return text(503, "Retry after refresh failed: " + retry->error().display());
  }
  co_return json_response(std::move(retry->value().payload));
}

// ---------------------------------------------------------------------------------------------
// Sockets

tcp::acceptor bind_credential_listener(const asio::any_io_executor& executor, std::uint16_t port) {
  const tcp::endpoint address(asio::ip::make_address_v4("127.0.0.1"), port);
  // Close-on-exec from the start, so no child ever holds the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw boost::system::system_error(errno, boost::system::system_category());
  }
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(address.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    throw boost::system::system_error(ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(address);
  acceptor.listen(128);
  return acceptor;
}

namespace {

asio::awaitable<void> serve_requests(tcp::socket& socket,
                                     std::shared_ptr<const CredentialEndpoint> endpoint,
                                     std::shared_ptr<DaemonState> state) {
  const std::string_view header_name = auth_header_name(endpoint->auth);
  beast::flat_buffer buffer(kMaxRequestHeaderBytes + kMaxRequestBodyBytes);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHeaderBytes);
    parser.body_limit(kMaxRequestBodyBytes);
    auto [read_ec, read] = co_await http::async_read(socket, buffer, parser, kTuple);
    (void)read;
    if (read_ec == http::error::end_of_stream || read_ec == asio::error::operation_aborted) {
      co_return;
    }
    if (read_ec) {
      util::log::debug(kDaemonLogTarget, "Connection error on credential endpoint: {}",
                       read_ec.message());
      co_return;
    }
    const auto& message = parser.get();
    EndpointRequest request{std::string(message.target()), std::nullopt};
    if (auto field = message.find(header_name); field != message.end()) {
      request.auth_header.emplace(field->value());
    }
    auto handling = handle_credential_request(state, endpoint, std::move(request));
    EndpointResponse answer = co_await std::move(handling);

    http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                               message.version()};
    if (answer.json) {
      response.set(http::field::content_type, "application/json");
    }
    response.keep_alive(message.keep_alive());
    response.body() = std::move(answer.body);
    response.prepare_payload();
    auto [write_ec, written] = co_await http::async_write(socket, response, kTuple);
    (void)written;
    if (write_ec) {
      if (write_ec != asio::error::operation_aborted) {
        util::log::debug(kDaemonLogTarget, "Connection error on credential endpoint: {}",
                         write_ec.message());
      }
      co_return;
    }
    if (!response.keep_alive()) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

} // namespace

asio::awaitable<void> handle_endpoint_connection(tcp::socket socket,
                                                 std::shared_ptr<const CredentialEndpoint> endpoint,
                                                 std::shared_ptr<DaemonState> state) {
  asio::steady_timer limit(
      co_await asio::this_coro::executor,
      std::chrono::duration_cast<asio::steady_timer::duration>(state->limits().connection));
  auto serving = serve_requests(socket, endpoint, state);
  // The timer loses the race on every connection that ends in time; as a value, its
  // cancellation costs no thrown exception.
  auto race = std::move(serving) || limit.async_wait(kTuple);
  auto outcome = co_await std::move(race);
  // A timer ended by cancellation (the daemon stopping) is no time-out.
  if (outcome.index() == 1 && !std::get<0>(std::get<1>(outcome))) {
    util::log::warn(kDaemonLogTarget, "Credential endpoint request timed out after 30s");
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> serve_credential_endpoint(tcp::acceptor acceptor,
                                                std::shared_ptr<const CredentialEndpoint> endpoint,
                                                std::shared_ptr<DaemonState> state) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      // Aborted only when the daemon stops.
      if (ec != asio::error::operation_aborted) {
        util::log::error(kDaemonLogTarget, "Credential endpoint for {} failed: {}",
                         endpoint->provider_id, ec.message());
      }
      co_return;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    asio::co_spawn(asio::make_strand(state->executor()),
                   handle_endpoint_connection(std::move(socket), endpoint, state),
                   [](std::exception_ptr failure) {
                     if (failure) {
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                         util::log::debug(kDaemonLogTarget,
                                          "Connection error on credential endpoint: {}", e.what());
                       } catch (...) {
                       }
                     }
                   });
  }
}

} // namespace vantor::core
