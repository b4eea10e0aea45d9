#include "util/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <memory>
#include <thread>

namespace vantor::util {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Endpoints = std::vector<tcp::endpoint>;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

HttpError make_error(HttpErrorKind kind, std::string message) {
  return HttpError{kind, std::move(message)};
}

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

struct Target {
  bool tls = false;
  std::string host; // as used for SNI and certificate checks; IPv6 without brackets
  bool ip_literal = false;
  std::uint16_t port = 0;
  std::string host_header;
  std::string path_and_query;
};

bool valid_host_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

Expected<Target, HttpError> parse_target(std::string_view url) {
  auto invalid = [&](std::string_view why) {
    return make_error(HttpErrorKind::InvalidRequest, fmt::format("invalid URL {}: {}", url, why));
  };
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) {
    return invalid(parsed.error().message());
  }
  const urls::url_view& u = *parsed;
  Target target;
  if (u.scheme_id() == urls::scheme::https) {
    target.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    return invalid("only http and https are supported");
  }
  if (u.has_userinfo()) {
    return invalid("credentials in the URL are not supported");
  }
  switch (u.host_type()) {
  case urls::host_type::ipv4:
    target.host = u.host_ipv4_address().to_string();
    target.ip_literal = true;
    break;
  case urls::host_type::ipv6:
    target.host = u.host_ipv6_address().to_string();
    target.ip_literal = true;
    break;
  case urls::host_type::name:
    target.host = std::string(u.encoded_host());
    if (!valid_host_name(target.host)) {
      return invalid("bad host name");
    }
    break;
  default:
    return invalid("missing or unsupported host");
  }
  target.port = target.tls ? 443 : 80;
  if (u.has_port()) {
    auto text = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 ||
        value > 65535) {
      return invalid("bad port");
    }
    target.port = static_cast<std::uint16_t>(value);
  }
  const std::string host_text =
      u.host_type() == urls::host_type::ipv6 ? "[" + target.host + "]" : target.host;
  const bool default_port = target.port == (target.tls ? 443 : 80);
  target.host_header = default_port ? host_text : fmt::format("{}:{}", host_text, target.port);
  target.path_and_query = std::string(u.encoded_path());
  if (target.path_and_query.empty()) {
    target.path_and_query = "/";
  }
  if (u.has_query()) {
    target.path_and_query += "?";
    target.path_and_query += std::string(u.encoded_query());
  }
  if (!target.tls && !is_loopback_host(target.host)) {
    return make_error(HttpErrorKind::InvalidRequest,
                      fmt::format("refusing plain HTTP to {}: only loopback hosts may be "
                                  "reached without TLS",
                                  target.host));
  }
  return target;
}

bool valid_header(const HttpHeader& header) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  const bool name_ok =
      !header.name.empty() && std::all_of(header.name.begin(), header.name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               kTokenExtra.find(c) != std::string_view::npos;
      });
  const bool value_ok =
      header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  return name_ok && value_ok;
}

bool is_loopback_address(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

using ResolveChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Endpoints, std::string)>;

// getaddrinfo cannot be cancelled, so it runs on a thread of its own that the request may
// leave behind: a cancelled or timed-out request returns at once and the late answer is
// dropped.
asio::awaitable<Expected<Endpoints, HttpError>>
resolve(const Target& target, Clock::time_point deadline, std::chrono::milliseconds budget) {
  if (target.ip_literal) {
    co_return Endpoints{tcp::endpoint(asio::ip::make_address(target.host), target.port)};
  }
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<ResolveChannel>(executor, 1);
  std::thread([channel, host = target.host, port = target.port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    Endpoints endpoints;
    std::string failure;
    if (rc != 0) {
      failure = ::gai_strerror(rc);
    } else {
      for (auto* entry = found; entry != nullptr; entry = entry->ai_next) {
        tcp::endpoint endpoint;
        if (entry->ai_addrlen <= endpoint.capacity()) {
          std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
          endpoint.resize(entry->ai_addrlen);
          endpoints.push_back(endpoint);
        }
      }
      ::freeaddrinfo(found);
    }
    channel->try_send(boost::system::error_code{}, std::move(endpoints), std::move(failure));
  }).detach();

  asio::steady_timer timer(executor, deadline);
  auto outcome = co_await (channel->async_receive(kTuple) || timer.async_wait(kTuple));
  if (outcome.index() == 1) {
    if (std::get<0>(std::get<1>(outcome))) {
      co_return make_error(HttpErrorKind::Cancelled, "request cancelled");
    }
    co_return make_error(HttpErrorKind::Timeout,
                         fmt::format("connection timeout: could not resolve {} within {} ms",
                                     target.host, budget.count()));
  }
  auto& [ec, endpoints, failure] = std::get<0>(outcome);
  if (ec) {
    co_return make_error(HttpErrorKind::Cancelled, "request cancelled");
  }
  if (!failure.empty() || endpoints.empty()) {
    co_return make_error(HttpErrorKind::Connection,
                         fmt::format("connection failed: could not resolve {}: {}", target.host,
                                     failure.empty() ? std::string("no addresses") : failure));
  }
  co_return std::move(endpoints);
}

std::atomic<bool> openssl_config_deferred{false};

ssl::context& tls_context() {
  static ssl::context context = [] {
    if (openssl_config_deferred.load()) {
      // What OpenSSL's own first use would have read: the system's TLS policy among it.
      CONF_modules_load_file(nullptr, nullptr,
                             CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE |
                                 CONF_MFLAGS_IGNORE_RETURN_CODES);
      ERR_clear_error();
    }
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
    return c;
  }();
  return context;
}

std::string endpoint_text(const Target& target) {
  return fmt::format("{}:{}", target.host, target.port);
}

HttpError read_error(const Target& target, const boost::system::error_code& ec,
                     const HttpLimits& limits) {
  if (ec == beast::error::timeout) {
    return make_error(HttpErrorKind::Timeout,
                      fmt::format("timeout: no complete reply from {} within {} ms",
                                  endpoint_text(target), limits.total_timeout.count()));
  }
  if (ec == asio::error::operation_aborted) {
    return make_error(HttpErrorKind::Cancelled, "request cancelled");
  }
  if (ec == http::error::body_limit) {
    return make_error(HttpErrorKind::BodyTooLarge,
                      fmt::format("response body from {} exceeds {} bytes", endpoint_text(target),
                                  limits.max_body_bytes));
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    return make_error(HttpErrorKind::Connection,
                      fmt::format("connection closed by {} before the reply was complete",
                                  endpoint_text(target)));
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return make_error(HttpErrorKind::Protocol, fmt::format("invalid HTTP reply from {}: {}",
                                                           endpoint_text(target), ec.message()));
  }
  return make_error(HttpErrorKind::Connection,
                    fmt::format("connection to {} failed while reading the reply: {}",
                                endpoint_text(target), ec.message()));
}

template <class Stream>
asio::awaitable<HttpResult> exchange(Stream& stream, const Target& target,
                                     const http::request<http::string_body>& request,
                                     const HttpLimits& limits, Clock::time_point deadline) {
  auto& tcp_layer = beast::get_lowest_layer(stream);
  tcp_layer.expires_at(deadline);
  auto [write_ec, written] = co_await http::async_write(stream, request, kTuple);
  (void)written;
  if (write_ec) {
    if (write_ec == beast::error::timeout || write_ec == asio::error::operation_aborted) {
      co_return read_error(target, write_ec, limits);
    }
    co_return make_error(HttpErrorKind::Connection,
                         fmt::format("connection to {} failed while sending the request: {}",
                                     endpoint_text(target), write_ec.message()));
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(limits.max_body_bytes);
  parser.header_limit(kMaxHeaderBytes);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  (void)read;
  if (read_ec) {
    co_return read_error(target, read_ec, limits);
  }
  auto message = parser.release();
  HttpResponse response;
  response.status = message.result_int();
  for (const auto& field : message) {
    response.headers.push_back(
        HttpHeader{std::string(field.name_string()), std::string(field.value())});
  }
  response.body = std::move(message.body());
  tcp_layer.close();
  co_return response;
}

HttpError connect_error(const Target& target, const boost::system::error_code& ec,
                        std::chrono::milliseconds budget) {
  if (ec == beast::error::timeout) {
    return make_error(HttpErrorKind::Timeout,
                      fmt::format("connection timeout: could not connect to {} within {} ms",
                                  endpoint_text(target), budget.count()));
  }
  if (ec == asio::error::operation_aborted) {
    return make_error(HttpErrorKind::Cancelled, "request cancelled");
  }
  return make_error(HttpErrorKind::Connection,
                    fmt::format("connection failed: {}: {}", endpoint_text(target), ec.message()));
}

asio::awaitable<HttpResult> run_request(const HttpRequest& request, const HttpLimits& limits) {
  auto parsed = parse_target(request.url);
  if (!parsed) {
    co_return std::move(parsed).error();
  }
  const Target target = std::move(parsed).value();

  const auto verb = request.method == HttpMethod::Post ? http::verb::post : http::verb::get;
  http::request<http::string_body> message{verb, target.path_and_query, 11};
  message.set(http::field::host, target.host_header);
  message.set(http::field::user_agent, "vorn-vantor/" VANTOR_VERSION);
  for (const auto& header : request.headers) {
    if (!valid_header(header)) {
      // The value may be a token: name only.
      co_return make_error(HttpErrorKind::InvalidRequest,
                           fmt::format("invalid HTTP header {}", header.name));
    }
    message.set(header.name, header.value);
  }
  message.keep_alive(false);
  message.body() = request.body;
  message.prepare_payload();

  const auto start = Clock::now();
  const auto deadline = start + limits.total_timeout;
  const auto connect_deadline = std::min(deadline, start + limits.connect_timeout);
  const auto connect_budget = std::min(limits.connect_timeout, limits.total_timeout);

  auto resolved = co_await resolve(target, connect_deadline, connect_budget);
  if (!resolved) {
    co_return std::move(resolved).error();
  }
  Endpoints endpoints = std::move(resolved).value();
  if (!target.tls) {
    // A hosts file could map a loopback name elsewhere; plain HTTP never leaves the machine.
    std::erase_if(endpoints,
                  [](const tcp::endpoint& e) { return !is_loopback_address(e.address()); });
    if (endpoints.empty()) {
      co_return make_error(HttpErrorKind::InvalidRequest,
                           fmt::format("refusing plain HTTP to {}: it does not resolve to "
                                       "a loopback address",
                                       target.host));
    }
  }

  auto executor = co_await asio::this_coro::executor;
  if (!target.tls) {
    beast::tcp_stream stream(executor);
    stream.expires_at(connect_deadline);
    auto [ec, endpoint] = co_await stream.async_connect(endpoints, kTuple);
    (void)endpoint;
    if (ec) {
      co_return connect_error(target, ec, connect_budget);
    }
    co_return co_await exchange(stream, target, message, limits, deadline);
  }

  ssl::stream<beast::tcp_stream> stream(executor, tls_context());
  if (!target.ip_literal &&
      !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
    co_return make_error(
        HttpErrorKind::Tls,
        fmt::format("TLS connection failed: cannot set server name {}", target.host));
  }
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(target.host));
  auto& tcp_layer = beast::get_lowest_layer(stream);
  tcp_layer.expires_at(connect_deadline);
  auto [connect_ec, endpoint] = co_await tcp_layer.async_connect(endpoints, kTuple);
  (void)endpoint;
  if (connect_ec) {
    co_return connect_error(target, connect_ec, connect_budget);
  }
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (handshake_ec) {
    if (handshake_ec == beast::error::timeout || handshake_ec == asio::error::operation_aborted) {
      co_return connect_error(target, handshake_ec, connect_budget);
    }
    const long verify = SSL_get_verify_result(stream.native_handle());
    const std::string reason = verify != X509_V_OK
                                   ? std::string(X509_verify_cert_error_string(verify))
                                   : handshake_ec.message();
    co_return make_error(HttpErrorKind::Tls, fmt::format("TLS connection failed: {}: {}",
                                                         endpoint_text(target), reason));
  }
  co_return co_await exchange(stream, target, message, limits, deadline);
}

} // namespace

void openssl_started_without_config() {
  openssl_config_deferred.store(true);
}

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (iequals(header.name, name)) {
      return header.value;
    }
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost")) {
    return true;
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && is_loopback_address(address);
}

asio::awaitable<HttpResult> http_request(HttpRequest request, HttpLimits limits) {
  // Request and response bodies and the authorisation headers carry tokens: never logged.
  try {
    co_return co_await run_request(request, limits);
  } catch (const boost::system::system_error& e) {
    // An operation started after cancellation was requested throws instead of completing.
    if (e.code() == asio::error::operation_aborted) {
      co_return make_error(HttpErrorKind::Cancelled, "request cancelled");
    }
    co_return make_error(HttpErrorKind::Connection,
                         fmt::format("connection failed: {}", e.code().message()));
  }
}

std::optional<std::string> build_url(std::string_view base, std::string_view path,
                                     const QueryParams& query) {
  auto parsed = urls::parse_absolute_uri(base);
  if (!parsed ||
      (parsed->scheme_id() != urls::scheme::http && parsed->scheme_id() != urls::scheme::https)) {
    return std::nullopt;
  }
  urls::url url(*parsed);
  std::string full_path(url.encoded_path());
  while (!full_path.empty() && full_path.back() == '/') {
    full_path.pop_back();
  }
  if (path.empty() || path.front() != '/') {
    full_path += '/';
  }
  full_path += path;
  url.set_encoded_path(full_path);
  std::string encoded;
  for (const auto& [name, value] : query) {
    if (!encoded.empty()) {
      encoded += '&';
    }
    encoded += urls::encode(name, urls::unreserved_chars);
    encoded += '=';
    encoded += urls::encode(value, urls::unreserved_chars);
  }
  if (query.empty()) {
    url.remove_query();
  } else {
    url.set_encoded_query(encoded);
  }
  url.remove_fragment();
  return std::string(url.buffer());
}

namespace {

void form_encode_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
}

} // namespace

std::string form_urlencode(const QueryParams& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) {
      out += '&';
    }
    form_encode_into(out, name);
    out += '=';
    form_encode_into(out, value);
  }
  return out;
}

} // namespace vantor::util
