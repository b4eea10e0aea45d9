// What the SSO OIDC and portal clients share: endpoints, the error value, and one restJson1
// call with retries of transient failures.
#pragma once

#include "util/adaptive_limiter.hpp"
#include "util/env.hpp"
#include "util/expected.hpp"
#include "util/http_client.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::providers::aws {

enum class AwsErrorClass {
  // The service answered with an error; `kind` is its error code.
  Service,
  Timeout,
  // Connection refused or reset, resolve or TLS failure.
  Connection,
  // The reply could not be read (not JSON, a member of the wrong type, too large).
  Response,
  // Nothing was sent: bad endpoint or request.
  Request,
  Cancelled,
};

struct AwsError {
  AwsErrorClass error_class = AwsErrorClass::Service;
  // The service error code ("ExpiredTokenException"); for the other classes one of "timeout",
  // "connection", "response", "request", "cancelled".
  std::string kind;
  // 0 when no reply came.
  unsigned http_status = 0;
  std::string message;
  // OIDC errors also carry the OAuth error code and its description.
  std::string oauth_error;
  std::string oauth_error_description;

  bool is_service_error(std::string_view code) const {
    return error_class == AwsErrorClass::Service && kind == code;
  }
  // The text callers classify by: service errors start with their code, time-outs contain
  // "timeout", connection failures "connection".
  std::string description() const;
};

template <class T> using AwsResult = util::Expected<T, AwsError>;

// A region name as endpoints are built from: 1 to 64 of a-z, 0-9 and "-", no "-" at either end
// and no "--".
bool is_region_name(std::string_view region);

using util::EnvLookup;
using util::process_env;

// Waits between attempts; tests pass one that returns at once.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
Sleeper timer_sleeper();

// Picks the wait before another attempt from [0, ceiling]; tests pass one that is not random.
using RandomWait = std::function<std::chrono::milliseconds(std::chrono::milliseconds ceiling)>;
// "Full jitter": uniformly random in [0, ceiling], so that clients throttled together do not
// come back together.
RandomWait full_jitter();

// The longest wait before retry number `retry` (0 for the first): base * 2^retry, at most `cap`.
std::chrono::milliseconds backoff_ceiling(int retry, std::chrono::milliseconds base,
                                          std::chrono::milliseconds cap);

enum class AwsService { SsoOidc, SsoPortal };

// The base URL: AWS_ENDPOINT_URL_SSO_OIDC / AWS_ENDPOINT_URL_SSO, else AWS_ENDPOINT_URL (empty
// values count as unset), else the regional default in the region's partition. Nothing when the
// region is not a region name (it becomes part of a host name).
std::optional<std::string> resolve_endpoint(AwsService service, std::string_view region,
                                            const EnvLookup& env);

struct AwsClientOptions {
  std::string region = "us-east-1";
  EnvLookup env = process_env();
  Sleeper sleeper = timer_sleeper();
  // Attempts per call, the first included; only transient failures are tried again. Enough to
  // outlast a throttled organisation's listing: the waits before them add up to about 8 s on
  // average (16 s at most).
  int max_attempts = 8;
  // Of them, those that may end without an answer (a time-out, a refused or reset connection):
  // a service out of reach is reported soon.
  int max_unanswered_attempts = 3;
  std::chrono::milliseconds backoff_base{200};
  std::chrono::milliseconds backoff_cap{5000};
  RandomWait random_wait = full_jitter();
  // Shared by the calls of one piece of work (a listing), which it paces; none: unpaced.
  std::shared_ptr<util::AdaptiveLimiter> limiter;
  util::HttpLimits limits{};
};

// Parses a failed reply into an error: the kind from x-amzn-ErrorType (up to ":"), else the
// body's "__type" (after "#") or "code".
AwsError error_from_reply(const util::HttpResponse& response);

// Timeouts, connection failures, 5xx and throttling are worth another attempt.
bool is_transient(const AwsError& error);
// The service said it gets too many requests (429, TooManyRequestsException, ThrottlingException).
bool is_throttling(const AwsError& error);

// Whether a call may reach the service twice.
enum class Delivery {
  // A repeat is only another call: retried on transient errors, sent on a kept connection.
  Repeatable,
  // A repeat could spend something the first one spent (a rotating refresh token): sent once,
  // on a connection of its own, never again once it may have reached the service.
  AtMostOnce,
};

// One restJson1 call with retries. Returns the reply's JSON object.
class ServiceCaller {
public:
  ServiceCaller(AwsService service, AwsClientOptions options);

  // The base URL in use; empty when the region was rejected.
  const std::string& endpoint() const { return endpoint_; }

  boost::asio::awaitable<AwsResult<nlohmann::json>>
  call(util::HttpMethod method, std::string_view path, const util::QueryParams& query,
       util::HttpHeaders headers, std::optional<nlohmann::json> body,
       Delivery delivery = Delivery::Repeatable) const;

private:
  boost::asio::awaitable<AwsResult<nlohmann::json>> attempt(const util::HttpRequest& request) const;
  boost::asio::awaitable<AwsResult<nlohmann::json>>
  paced_attempt(const util::HttpRequest& request) const;

  AwsClientOptions options_;
  std::string region_;
  std::string endpoint_;
};

// Reads members of a reply object. Absent and null members give nothing (0 for integers); a
// member of another type is remembered as the reply's error, and reading goes on.
class ReplyReader {
public:
  ReplyReader(const nlohmann::json& object, std::string operation);

  std::optional<std::string> text(const char* name);
  std::int64_t integer(const char* name);
  // An integer that must fit 32 bits.
  std::int32_t integer32(const char* name);
  // An object member; nothing when absent or null.
  std::optional<nlohmann::json> object(const char* name);
  // The elements of an array member; empty when absent or null.
  std::vector<nlohmann::json> array(const char* name);

  // The first type error met, as an error of class Response.
  const std::optional<AwsError>& error() const { return error_; }

private:
  const nlohmann::json* member(const char* name);
  void fail(const char* name, const char* expected);

  const nlohmann::json& object_;
  std::string operation_;
  std::optional<AwsError> error_;
};

} // namespace vantor::providers::aws
