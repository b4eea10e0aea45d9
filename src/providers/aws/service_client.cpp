/*
 * Sends JSON requests to the SSO OIDC and SSO portal services and turns each reply into either a
 * JSON object or an AwsError. ServiceCaller resolves its endpoint once at construction:
 * environment overrides come first, otherwise a URL is built from the region's partition. call
 * then retries transient failures with jittered exponential backoff; each attempt passes through
 * the optional adaptive limiter in paced_attempt and the HTTP exchange in attempt.
 * error_from_reply and from_http_error build the AwsError that is_transient and is_throttling
 * inspect. ReplyReader pulls typed members out of a successful reply and keeps the first type
 * error it meets.
 */
#include "providers/aws/service_client.hpp"

#include "providers/aws/partition.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>

namespace vantor::providers::aws {

namespace {

// Strips only spaces and tabs, so " eu-west-1\t" gives "eu-west-1". Text made only of blanks gives
// an empty string.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Gives an empty string when the body is not an object, which includes a failed parse, and when
// the member is missing or not a string.
std::string string_or_empty(const nlohmann::json& body, const char* name) {
  if (body.is_object()) {
    auto it = body.find(name);
    if (it != body.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return {};
}

// Error codes the services model as answers (pending, denied, expired, ...): another attempt
// would get the same answer, and the device-authorization poll must see them at once.
constexpr std::array<std::string_view, 11> kModelledErrors = {
    "AuthorizationPendingException", "SlowDownException",         "AccessDeniedException",
    "ExpiredTokenException",         "InvalidGrantException",     "InvalidClientException",
    "UnauthorizedClientException",   "InvalidRequestException",   "InvalidScopeException",
    "UnauthorizedException",         "ResourceNotFoundException",
};

// Codes that are retried whatever the HTTP status. is_transient checks kModelledErrors first.
constexpr std::array<std::string_view, 4> kThrottlingErrors = {
    "TooManyRequestsException",
    "ThrottlingException",
    "InternalServerException",
    "ServiceUnavailableException",
};

// TLS failures share the Connection class but keep kind "tls", which is_transient uses to refuse a
// retry. An oversized body and a protocol error both become Response, which is never retried.
AwsError from_http_error(const util::HttpError& error) {
  AwsError result;
  result.message = error.message;
  switch (error.kind) {
  case util::HttpErrorKind::InvalidRequest:
    result.error_class = AwsErrorClass::Request;
    result.kind = "request";
    break;
  case util::HttpErrorKind::Connection:
    result.error_class = AwsErrorClass::Connection;
    result.kind = "connection";
    break;
  case util::HttpErrorKind::Tls:
    result.error_class = AwsErrorClass::Connection;
    result.kind = "tls";
    break;
  case util::HttpErrorKind::Timeout:
    result.error_class = AwsErrorClass::Timeout;
    result.kind = "timeout";
    break;
  case util::HttpErrorKind::BodyTooLarge:
  case util::HttpErrorKind::Protocol:
    result.error_class = AwsErrorClass::Response;
    result.kind = "response";
    break;
  case util::HttpErrorKind::Cancelled:
    result.error_class = AwsErrorClass::Cancelled;
    result.kind = "cancelled";
    break;
  }
  return result;
}

AwsError cancelled_error() {
  AwsError error;
  error.error_class = AwsErrorClass::Cancelled;
  error.kind = "cancelled";
  error.message = "cancelled";
  return error;
}

AwsError request_error(std::string message) {
  AwsError error;
  error.error_class = AwsErrorClass::Request;
  error.kind = "request";
  error.message = std::move(message);
  return error;
}

// A status of 0 marks a response error with no HTTP status, as in the errors ReplyReader records.
AwsError response_error(std::string message, unsigned status = 0) {
  AwsError error;
  error.error_class = AwsErrorClass::Response;
  error.kind = "response";
  error.http_status = status;
  error.message = std::move(message);
  return error;
}

} // namespace

// A non-service error gives only its message. A service error uses the first non-empty of message,
// oauth_error_description and oauth_error. For example, kind InvalidGrantException with an empty
// message, oauth_error invalid_grant and status 400 gives "InvalidGrantException: invalid_grant
// (HTTP 400)".
std::string AwsError::description() const {
  if (error_class != AwsErrorClass::Service) {
    return message;
  }
  std::string detail = message;
  if (detail.empty()) {
    detail = oauth_error_description;
  }
  if (detail.empty()) {
    detail = oauth_error;
  }
  std::string text = kind;
  if (!detail.empty()) {
    text += ": " + detail;
  }
  return fmt::format("{} (HTTP {})", text, http_status);
}

// Accepts 1 to 64 characters of lowercase letters, digits and single hyphens, with no hyphen at
// either end. "us-east-1" passes; "US-East-1", "-us" and "us--east" fail. resolve_endpoint relies
// on this check before placing the region into a host name.
bool is_region_name(std::string_view region) {
  if (region.empty() || region.size() > 64 || region.front() == '-' || region.back() == '-') {
    return false;
  }
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return region.find("--") == std::string_view::npos;
}

// Picks a wait uniformly between zero and the ceiling, both ends included, and a ceiling of zero
// or less gives no wait. The engine is static in the lambda, so every returned function shares one
// engine seeded once, and the mutex serialises its draws.
RandomWait full_jitter() {
  return [](std::chrono::milliseconds ceiling) {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    if (ceiling.count() <= 0) {
      return std::chrono::milliseconds(0);
    }
    std::uniform_int_distribution<std::chrono::milliseconds::rep> pick(0, ceiling.count());
    std::lock_guard lock(mutex);
    return std::chrono::milliseconds(pick(engine));
  };
}

// Doubles base once per earlier retry until it reaches cap. With base 100 ms and cap 2000 ms,
// retry 0 gives 100 and retry 3 gives 800, while retry 5 reaches 3200 and is clipped to 2000. The
// loop stops at the cap, so a large retry count cannot overflow.
std::chrono::milliseconds backoff_ceiling(int retry, std::chrono::milliseconds base,
                                          std::chrono::milliseconds cap) {
  auto ceiling = base;
  for (int i = 0; i < retry && ceiling < cap; ++i) {
    ceiling *= 2;
  }
  return std::min(ceiling, cap);
}

// Waits on a steady timer of the current coroutine's executor. A cancelled wait throws
// system_error, which call treats as an interruption.
Sleeper timer_sleeper() {
  return [](std::chrono::milliseconds delay) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
}

std::optional<std::string> resolve_endpoint(AwsService service, std::string_view region,
                                            const EnvLookup& env) {
  const char* specific =
      service == AwsService::SsoOidc ? "AWS_ENDPOINT_URL_SSO_OIDC" : "AWS_ENDPOINT_URL_SSO";
  for (const char* name : {specific, "AWS_ENDPOINT_URL"}) {
    if (auto value = env ? env(name) : std::nullopt; value && !trim(*value).empty()) {
      return trim(*value);
    }
  }
  if (!is_region_name(region)) {
    return std::nullopt;
  }
  const std::string_view suffix = partition_of(region).dns_suffix;
  return service == AwsService::SsoOidc ? fmt::format("https://oidc.{}.{}", region, suffix)
                                        : fmt::format("https://portal.sso.{}.{}", region, suffix);
}

// Takes the error code from the x-amzn-ErrorType header, cut at any colon. Failing that, it uses
// the body's __type with everything up to the last '#' and after a colon removed, so
// "ns#ThrottlingException:x" gives "ThrottlingException". After that it tries "code", and with
// none of these the kind is UnknownError.
AwsError error_from_reply(const util::HttpResponse& response) {
  AwsError error;
  error.error_class = AwsErrorClass::Service;
  error.http_status = response.status;
  const auto body = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);

  std::string kind;
  if (auto header = response.header("x-amzn-ErrorType")) {
    kind = header->substr(0, header->find(':'));
  }
  if (trim(kind).empty()) {
    kind = string_or_empty(body, "__type");
    if (auto hash = kind.rfind('#'); hash != std::string::npos) {
      kind.erase(0, hash + 1);
    }
    kind = kind.substr(0, kind.find(':'));
  }
  if (trim(kind).empty()) {
    kind = string_or_empty(body, "code");
  }
  error.kind = trim(kind).empty() ? "UnknownError" : trim(kind);

  // The lowercase "message" is tried before "Message". The OAuth fields are read from the same
  // body whatever the kind.
  error.message = string_or_empty(body, "message");
  if (error.message.empty()) {
    error.message = string_or_empty(body, "Message");
  }
  error.oauth_error = string_or_empty(body, "error");
  error.oauth_error_description = string_or_empty(body, "error_description");
  return error;
}

// A 429 counts even with an unrecognised code. InternalServerException and
// ServiceUnavailableException are retried but are not reported to the limiter as throttling.
bool is_throttling(const AwsError& error) {
  return error.error_class == AwsErrorClass::Service &&
         (error.http_status == 429 || error.kind == "TooManyRequestsException" ||
          error.kind == "ThrottlingException");
}

// Timeouts are retried, and connection failures only when kind is "connection". Service errors are
// retried unless modelled, when listed as throttling, or on a 429 or any 5xx. Request, response
// and cancelled errors never are.
bool is_transient(const AwsError& error) {
  switch (error.error_class) {
  case AwsErrorClass::Timeout:
    return true;
  case AwsErrorClass::Connection:
    // A certificate that fails today fails on the next attempt too.
    return error.kind == "connection";
  case AwsErrorClass::Service:
    for (auto modelled : kModelledErrors) {
      if (error.kind == modelled) {
        return false;
      }
    }
    for (auto throttling : kThrottlingErrors) {
      if (error.kind == throttling) {
        return true;
      }
    }
    return error.http_status == 429 || error.http_status >= 500;
  default:
    return false;
  }
}

// An endpoint that cannot be resolved is stored empty, so the failure appears as a request error
// from every call instead of from the constructor.
ServiceCaller::ServiceCaller(AwsService service, AwsClientOptions options)
    : options_(std::move(options)), region_(options_.region),
      endpoint_(resolve_endpoint(service, options_.region, options_.env).value_or("")) {}

boost::asio::awaitable<AwsResult<nlohmann::json>>
ServiceCaller::call(util::HttpMethod method, std::string_view path, const util::QueryParams& query,
                    util::HttpHeaders headers, std::optional<nlohmann::json> body,
                    Delivery delivery) const {
  if (endpoint_.empty()) {
    co_return request_error(fmt::format("invalid AWS region '{}'", region_));
  }
  auto url = util::build_url(endpoint_, path, query);
  if (!url) {
    co_return request_error(fmt::format("invalid endpoint URL '{}'", endpoint_));
  }
  util::HttpRequest request;
  request.method = method;
  request.url = std::move(*url);
  request.headers = std::move(headers);
  // The services take a repeated call as another call, as the retries below send it.
  request.repeatable = delivery == Delivery::Repeatable;
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body->dump();
  }

  // Only repeatable deliveries are retried. max_attempts 3 allows retries 0, 1 and 2, and a value
  // of 0 or less still makes one attempt.
  const int attempts = delivery == Delivery::Repeatable ? std::max(1, options_.max_attempts) : 1;
  // Counts failures that got no service reply separately, so an unreachable endpoint gives up
  // after max_unanswered_attempts even when max_attempts is larger.
  int unanswered = 0;
  for (int retry = 0;; ++retry) {
    auto result = co_await paced_attempt(request);
    // Stops on success, on the last allowed attempt, or on an error that another attempt would
    // meet again. The result returned is always the latest attempt's.
    if (result.ok() || retry + 1 >= attempts || !is_transient(result.error())) {
      co_return result;
    }
    if (result.error().error_class != AwsErrorClass::Service &&
        ++unanswered >= std::max(1, options_.max_unanswered_attempts)) {
      co_return result;
    }
    // The wait is a random draw under this retry's backoff ceiling.
    const auto wait =
        options_.random_wait(backoff_ceiling(retry, options_.backoff_base, options_.backoff_cap));
    bool interrupted = false;
    try {
      co_await options_.sleeper(wait);
    } catch (const boost::system::system_error&) {
      interrupted = true;
    }
    // Cancelled while waiting: the caller has given up.
    if (interrupted || (co_await boost::asio::this_coro::cancellation_state).cancelled() !=
                           boost::asio::cancellation_type::none) {
      co_return result;
    }
  }
}

boost::asio::awaitable<AwsResult<nlohmann::json>>
ServiceCaller::paced_attempt(const util::HttpRequest& request) const {
  // Without a limiter, each attempt goes straight out.
  if (!options_.limiter) {
    co_return co_await attempt(request);
  }
  // A failed acquire is reported as a cancellation, and no release follows because nothing was
  // taken.
  if (!co_await util::acquire(*options_.limiter)) {
    co_return cancelled_error();
  }
  auto result = co_await attempt(request);
  // The slot goes back with how the attempt went, so the limiter can adapt its pace: success as
  // Answered, throttling as Throttled, anything else as Failed.
  options_.limiter->release(result.ok() ? util::AdaptiveLimiter::Outcome::Answered
                            : is_throttling(result.error())
                                ? util::AdaptiveLimiter::Outcome::Throttled
                                : util::AdaptiveLimiter::Outcome::Failed,
                            util::AdaptiveLimiter::Clock::now());
  co_return result;
}

boost::asio::awaitable<AwsResult<nlohmann::json>>
ServiceCaller::attempt(const util::HttpRequest& request) const {
  auto reply = co_await util::http_request(request, options_.limits);
  if (!reply) {
    co_return from_http_error(reply.error());
  }
  const util::HttpResponse& response = reply.value();
  // Any status outside 2xx becomes a service error built from the reply.
  if (response.status < 200 || response.status >= 300) {
    co_return error_from_reply(response);
  }
  // An operation without output members (Logout) answers with no body at all.
  if (response.body.empty()) {
    co_return nlohmann::json::object();
  }
  auto body = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  // A 2xx body that fails to parse, or that parses to an array or a scalar, is a response error
  // carrying the status.
  if (!body.is_object()) {
    co_return response_error("invalid response: the reply is not a JSON object", response.status);
  }
  co_return body;
}

ReplyReader::ReplyReader(const nlohmann::json& object, std::string operation)
    : object_(object), operation_(std::move(operation)) {}

// A missing member and an explicit null are treated alike. Each reader then returns its empty
// value without recording an error.
const nlohmann::json* ReplyReader::member(const char* name) {
  if (!object_.is_object()) {
    return nullptr;
  }
  auto it = object_.find(name);
  if (it == object_.end() || it->is_null()) {
    return nullptr;
  }
  return &*it;
}

// Only the first type mismatch is kept, so the error names the earliest bad member that was read.
void ReplyReader::fail(const char* name, const char* expected) {
  if (!error_) {
    error_ = response_error(
        fmt::format("invalid response to {}: {} is not {}", operation_, name, expected));
  }
}

std::optional<std::string> ReplyReader::text(const char* name) {
  const auto* value = member(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  if (!value->is_string()) {
    fail(name, "a string");
    return std::nullopt;
  }
  return value->get<std::string>();
}

// Unsigned values above the int64 maximum and non-integers, floats included, record an error and
// give 0, the same value a missing member gives.
std::int64_t ReplyReader::integer(const char* name) {
  const auto* value = member(name);
  if (value == nullptr) {
    return 0;
  }
  if (value->is_number_unsigned()) {
    const auto raw = value->get<std::uint64_t>();
    if (raw <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(raw);
    }
  } else if (value->is_number_integer()) {
    return value->get<std::int64_t>();
  }
  fail(name, "a 64-bit integer");
  return 0;
}

// The range is checked before converting. 2147483648 is too big and -2147483649 too small, so both
// give 0 with an error, while -5 returns -5.
std::int32_t ReplyReader::integer32(const char* name) {
  const auto* value = member(name);
  if (value == nullptr) {
    return 0;
  }
  if (value->is_number_integer()) {
    const bool too_big =
        value->is_number_unsigned()
            ? value->get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max()
            : value->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max();
    const bool too_small = !value->is_number_unsigned() &&
                           value->get<std::int64_t>() < std::numeric_limits<std::int32_t>::min();
    if (!too_big && !too_small) {
      return static_cast<std::int32_t>(value->get<std::int64_t>());
    }
  }
  fail(name, "a 32-bit integer");
  return 0;
}

std::optional<nlohmann::json> ReplyReader::object(const char* name) {
  const auto* value = member(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  if (!value->is_object()) {
    fail(name, "an object");
    return std::nullopt;
  }
  return *value;
}

// A single non-object element discards the whole array: the result is empty and an error is
// recorded.
std::vector<nlohmann::json> ReplyReader::array(const char* name) {
  const auto* value = member(name);
  if (value == nullptr) {
    return {};
  }
  if (!value->is_array()) {
    fail(name, "an array");
    return {};
  }
  std::vector<nlohmann::json> elements;
  for (const auto& element : *value) {
    if (!element.is_object()) {
      fail(name, "an array of objects");
      return {};
    }
    elements.push_back(element);
  }
  return elements;
}

} // namespace vantor::providers::aws
