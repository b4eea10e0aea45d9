// The one HTTP client: HTTPS verified against the system trust store, plain HTTP only to
// loopback hosts. Network failures come back as values. Connections are kept open (HTTP/1.1
// keep-alive) and reused by later requests to the same host on the same io_context, a few per
// host; the TLS session of a host is resumed by its new connections.
#pragma once

#include "util/expected.hpp"

#include <boost/asio/awaitable.hpp>
#include <openssl/crypto.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::util {

enum class HttpMethod { Get, Post };

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

using HttpHeaders = std::vector<HttpHeader>;

// How the program starts OpenSSL (util/library_loader): without reading its configuration file,
// which the TLS set-up reads before the first TLS context (the random generator does not need
// it, and reading it is a good part of a short command's start), and
// without freeing its tables at exit, which the process's end does.
inline constexpr std::uint64_t kOpenSslStartOptions =
    OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT;

// Tells the TLS set-up that OpenSSL was started with kOpenSslStartOptions, before anything used
// it; the TLS set-up then reads OpenSSL's configuration itself.
void openssl_started_without_config();

// Value of the first header of that name (names compared without regard to case).
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  HttpHeaders headers;
  std::string body;
  // A POST that may be sent twice (a repeat is only another call): it may go out on a kept
  // connection like a GET. A GET always may.
  bool repeatable = false;
};

struct HttpResponse {
  unsigned status = 0;
  HttpHeaders headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct HttpLimits {
  // Resolving the host and opening the connection (and the TLS handshake).
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole exchange, connection included.
  std::chrono::milliseconds total_timeout{30'000};
  std::size_t max_body_bytes = 4 * 1024 * 1024;
};

enum class HttpErrorKind {
  // Malformed URL or header, or a plain-HTTP URL for a host that is not loopback. Nothing
  // was sent.
  InvalidRequest,
  // Resolve failure, refused or reset connection, connection closed before the reply.
  Connection,
  // Handshake or certificate failure.
  Tls,
  Timeout,
  BodyTooLarge,
  // The peer answered something that is not HTTP/1.1.
  Protocol,
  Cancelled,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Connection;
  // Connection and TLS messages contain "connection", time-outs "timeout": callers that only
  // see text classify by these words.
  std::string message;
};

using HttpResult = Expected<HttpResponse, HttpError>;

// Sends one request and reads the whole reply. Cancellation (per-operation, terminal) abandons
// the exchange at once, which is how callers race it against their own timers; the connection
// is then closed. A GET (or a repeatable POST) goes out on a kept connection when there is one,
// and again on a new connection when the server had closed it; another POST opens its own.
boost::asio::awaitable<HttpResult> http_request(HttpRequest request, HttpLimits limits = {});

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// `base` (scheme, host, optional path prefix) joined with `path`, and the query built from
// `query` in order, every byte but the RFC 3986 unreserved characters percent-encoded.
// Returns nothing when `base` is not an absolute http(s) URL.
std::optional<std::string> build_url(std::string_view base, std::string_view path,
                                     const QueryParams& query = {});

// application/x-www-form-urlencoded as browsers write it: ASCII letters, digits and "*-._"
// kept, space as "+", every other byte as "%XX" (upper-case hex); pairs joined with "&".
std::string form_urlencode(const QueryParams& pairs);

// True for localhost, 127.0.0.0/8 and ::1 (host as written in a URL, IPv6 without brackets).
bool is_loopback_host(std::string_view host);

} // namespace vantor::util
