/*
 * Exercises the AWS service caller's pure helpers and its retry loop. error_from_reply and
 * resolve_endpoint are tested as plain functions, over hand-built replies and a map-backed
 * environment lookup. The retry tests build a ServiceCaller over a FakeSso, which answers from
 * replies queued per path. testing::fake_options wires that fake in and logs every backoff wait
 * into a shared Waits vector. call_once drives one GET of /x to completion, and each test then
 * compares the fake's request count and the logged waits.
 */
#include "providers/aws/service_client.hpp"

#include "fake_sso_options.hpp"
#include "fakes/fake_sso.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vantor::providers::aws {
namespace {

using namespace std::chrono_literals;
using testing::Waits;
using vantor::testing::FakeReply;
using vantor::testing::FakeSso;
using vantor::testing::run_async;
namespace sso = vantor::testing::sso;

// Builds the HttpResponse that error_from_reply reads, moving the headers and body in so each
// table row owns its own copy.
util::HttpResponse reply(unsigned status, util::HttpHeaders headers, std::string body) {
  util::HttpResponse response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

// The kind comes from the x-amzn-ErrorType header first; the header name matches whatever its
// case, and anything after a colon is dropped. Without the header, the kind comes from the body's
// __type member (the part after '#') or its code member, and a body with neither gives
// UnknownError. Every row is a Service-class error that carries the reply's status.
TEST(AwsErrorKind, FromHeaderTypeOrCode) {
  struct Case {
    util::HttpResponse response;
    const char* kind;
  };
  const Case cases[] = {
      {reply(400, {{"x-amzn-ErrorType", "ExpiredTokenException:http://internal.example/coral/"}},
             "{}"),
       "ExpiredTokenException"},
      {reply(400, {{"X-Amzn-Errortype", "SlowDownException"}}, ""), "SlowDownException"},
      {reply(400, {}, R"({"__type":"com.amazonaws.ssooidc#InvalidGrantException"})"),
       "InvalidGrantException"},
      {reply(400, {}, R"({"__type":"AccessDeniedException"})"), "AccessDeniedException"},
      {reply(401, {}, R"({"code":"UnauthorizedException"})"), "UnauthorizedException"},
      // The header wins over the body.
      {reply(429, {{"x-amzn-ErrorType", "TooManyRequestsException"}},
             R"({"__type":"x#Other","code":"Other"})"),
       "TooManyRequestsException"},
      {reply(500, {}, "<html>oops</html>"), "UnknownError"},
  };
  for (const auto& c : cases) {
    const AwsError error = error_from_reply(c.response);
    EXPECT_EQ(error.error_class, AwsErrorClass::Service);
    // The body is streamed on failure so the failing row can be told apart.
    EXPECT_EQ(error.kind, c.kind) << c.response.body;
    EXPECT_EQ(error.http_status, c.response.status);
  }
}

// The OAuth error and error_description members, and a portal message, are kept beside the kind.
// description() renders 'Kind: text (HTTP status)', taking error_description for OIDC and message
// for the portal.
TEST(AwsErrorKind, KeepsMessageAndOAuthMembers) {
  const AwsError oidc = error_from_reply(
      reply(400, {{"x-amzn-ErrorType", "AuthorizationPendingException:x"}},
            R"({"error":"authorization_pending","error_description":"waiting for the user"})"));
  EXPECT_EQ(oidc.oauth_error, "authorization_pending");
  EXPECT_EQ(oidc.oauth_error_description, "waiting for the user");
  EXPECT_EQ(oidc.description(), "AuthorizationPendingException: waiting for the user (HTTP 400)");

  const AwsError portal = error_from_reply(reply(
      401, {{"x-amzn-ErrorType", "UnauthorizedException"}}, R"({"message":"Session expired"})"));
  EXPECT_EQ(portal.message, "Session expired");
  EXPECT_EQ(portal.description(), "UnauthorizedException: Session expired (HTTP 401)");

  // No header and no message here, so the kind comes from the body's code member and description()
  // drops the ': text' part.
  const AwsError bare = error_from_reply(reply(400, {}, R"({"code":"InvalidClientException"})"));
  EXPECT_EQ(bare.description(), "InvalidClientException (HTTP 400)");
}

TEST(AwsEndpoint, DefaultsAndOverrides) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    AwsService service;
    const char* region;
    std::optional<std::string> expected;
  };
  // The third and fourth rows share one environment. The OIDC-specific variable applies only to
  // SsoOidc, so SsoPortal falls back to AWS_ENDPOINT_URL.
  const Case cases[] = {
      {{}, AwsService::SsoOidc, "eu-west-1", "https://oidc.eu-west-1.amazonaws.com"},
      {{}, AwsService::SsoPortal, "us-east-1", "https://portal.sso.us-east-1.amazonaws.com"},
      {{{"AWS_ENDPOINT_URL_SSO_OIDC", "http://127.0.0.1:1"}, {"AWS_ENDPOINT_URL", "http://a"}},
       AwsService::SsoOidc,
       "us-east-1",
       "http://127.0.0.1:1"},
      {{{"AWS_ENDPOINT_URL_SSO_OIDC", "http://127.0.0.1:1"}, {"AWS_ENDPOINT_URL", "http://a"}},
       AwsService::SsoPortal,
       "us-east-1",
       "http://a"},
      {{{"AWS_ENDPOINT_URL_SSO", "http://127.0.0.1:2"}},
       AwsService::SsoPortal,
       "us-east-1",
       "http://127.0.0.1:2"},
      {{{"AWS_ENDPOINT_URL_SSO", ""}},
       AwsService::SsoPortal,
       "us-east-1",
       "https://portal.sso.us-east-1.amazonaws.com"},
      // The host's suffix is the region's partition's; an override still wins.
      {{}, AwsService::SsoOidc, "cn-north-1", "https://oidc.cn-north-1.amazonaws.com.cn"},
      {{},
       AwsService::SsoPortal,
       "cn-northwest-1",
       "https://portal.sso.cn-northwest-1.amazonaws.com.cn"},
      {{}, AwsService::SsoOidc, "us-gov-west-1", "https://oidc.us-gov-west-1.amazonaws.com"},
      {{},
       AwsService::SsoPortal,
       "eusc-de-east-1",
       "https://portal.sso.eusc-de-east-1.amazonaws.eu"},
      {{}, AwsService::SsoOidc, "us-iso-east-1", "https://oidc.us-iso-east-1.c2s.ic.gov"},
      {{}, AwsService::SsoOidc, "us-isob-east-1", "https://oidc.us-isob-east-1.sc2s.sgov.gov"},
      {{}, AwsService::SsoOidc, "eu-isoe-west-1", "https://oidc.eu-isoe-west-1.cloud.adc-e.uk"},
      {{}, AwsService::SsoOidc, "us-isof-south-1", "https://oidc.us-isof-south-1.csp.hci.ic.gov"},
      {{}, AwsService::SsoOidc, "il-central-1", "https://oidc.il-central-1.amazonaws.com"},
      {{{"AWS_ENDPOINT_URL_SSO_OIDC", "http://127.0.0.1:1"}},
       AwsService::SsoOidc,
       "cn-north-1",
       "http://127.0.0.1:1"},
      // The region becomes part of a host name.
      {{}, AwsService::SsoOidc, "evil.example/#", std::nullopt},
      {{}, AwsService::SsoOidc, "", std::nullopt},
      {{}, AwsService::SsoOidc, "US-EAST-1", std::nullopt},
  };
  for (const auto& c : cases) {
    // Adapts the row's map to the EnvLookup signature; a name missing from the map reads as unset
    // (nullopt).
    EnvLookup env = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(resolve_endpoint(c.service, c.region, env), c.expected) << c.region;
  }
}

// A reply whose connection is dropped without an answer: the transport-failure row of the retry
// table.
FakeReply hang_up() {
  FakeReply reply;
  reply.hang_up = true;
  return reply;
}

// Drives one GET of /x through the caller to completion via run_async, returning the parsed JSON
// or the error.
AwsResult<nlohmann::json> call_once(const ServiceCaller& caller) {
  return run_async(caller.call(util::HttpMethod::Get, "/x", {}, {}, std::nullopt));
}

// A 500, an untyped 503, a 429 and a hang-up all count as transient. Two failures then a success
// give three requests, with logged waits of 200 ms then 400 ms, the first two backoff ceilings.
TEST(AwsRetry, TransientFailuresAreRetriedWithBackoff) {
  const std::pair<const char*, FakeReply> failures[] = {
      {"500", sso::oidc_error("InternalServerException")},
      {"503 untyped", sso::json_reply({}, 503)},
      {"429", sso::portal_error("TooManyRequestsException")},
      {"hang-up", hang_up()},
  };
  // A fresh fake, wait log and caller per row keep request counts and waits from leaking between
  // rows.
  for (const auto& [name, failure] : failures) {
    FakeSso fake;
    Waits waits = std::make_shared<std::vector<std::chrono::milliseconds>>();
    ServiceCaller caller(AwsService::SsoPortal, testing::fake_options(fake, waits));
    fake.enqueue("/x", failure);
    fake.enqueue("/x", failure);
    fake.enqueue("/x", sso::json_reply({{"ok", true}}));
    auto result = call_once(caller);
    ASSERT_TRUE(result.ok()) << name << ": " << result.error().description();
    EXPECT_EQ(result.value(), nlohmann::json({{"ok", true}})) << name;
    EXPECT_EQ(fake.count("/x"), 3u) << name;
    EXPECT_EQ(*waits, (std::vector<std::chrono::milliseconds>{200ms, 400ms})) << name;
  }
}

// Nine failures are queued but only eight are sent: the caller stops after eight attempts, so
// seven waits sit between them, and the last service error is returned.
TEST(AwsRetry, GivesUpWhenTheAttemptsAreUsedUp) {
  FakeSso fake;
  Waits waits = std::make_shared<std::vector<std::chrono::milliseconds>>();
  ServiceCaller caller(AwsService::SsoPortal, testing::fake_options(fake, waits));
  for (int i = 0; i < 9; ++i) {
    fake.enqueue("/x", sso::oidc_error("InternalServerException"));
  }
  auto result = call_once(caller);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_service_error("InternalServerException"));
  EXPECT_EQ(fake.count("/x"), 8u);
  // The ceilings double from 200 ms up to the cap of 5 s.
  EXPECT_EQ(*waits, (std::vector<std::chrono::milliseconds>{200ms, 400ms, 800ms, 1600ms, 3200ms,
                                                            5000ms, 5000ms}));
}

// Each wait is drawn from [0, min(cap, base * 2^retry)] by the random source.
TEST(AwsRetry, FullJitterDrawsEachWaitBelowItsCeiling) {
  // One row per jitter setting. The part scales each ceiling, so with base 200 ms and part 0.5 the
  // first ceiling of 200 ms yields a 100 ms wait.
  struct Case {
    const char* name;
    std::chrono::milliseconds base;
    std::chrono::milliseconds cap;
    // The random source: a part of the ceiling it gives back.
    double part;
    std::vector<std::chrono::milliseconds> waits;
  };
  // In the capped row, base 100 ms and cap 300 ms give ceilings of 100 and 200, then min(300, 400)
  // = 300 twice.
  const Case cases[] = {
      {"the longest", 200ms, 5s, 1.0, {200ms, 400ms, 800ms, 1600ms}},
      {"half", 200ms, 5s, 0.5, {100ms, 200ms, 400ms, 800ms}},
      {"none", 200ms, 5s, 0.0, {0ms, 0ms, 0ms, 0ms}},
      {"capped early", 100ms, 300ms, 1.0, {100ms, 200ms, 300ms, 300ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSso fake;
    Waits waits = std::make_shared<std::vector<std::chrono::milliseconds>>();
    auto options = testing::fake_options(fake, waits);
    options.backoff_base = c.base;
    options.backoff_cap = c.cap;
    auto ceilings = std::make_shared<std::vector<std::chrono::milliseconds>>();
    // Stands in for the random source. It logs each ceiling it is asked for and returns part of
    // it, so the test checks both the ceilings the caller computes and that the returned value
    // becomes the wait unchanged.
    options.random_wait = [ceilings, part = c.part](std::chrono::milliseconds ceiling) {
      ceilings->push_back(ceiling);
      return std::chrono::milliseconds(static_cast<long>(ceiling.count() * part));
    };
    ServiceCaller caller(AwsService::SsoPortal, options);
    for (int i = 0; i < 4; ++i) {
      fake.enqueue("/x", sso::throttled());
    }
    fake.enqueue("/x", sso::json_reply({{"ok", true}}));
    auto result = call_once(caller);
    ASSERT_TRUE(result.ok()) << result.error().description();
    EXPECT_EQ(*waits, c.waits);
    // Each ceiling the source saw must equal backoff_ceiling for that retry index, counted from 0.
    for (std::size_t i = 0; i < ceilings->size(); ++i) {
      EXPECT_EQ((*ceilings)[i], backoff_ceiling(static_cast<int>(i), c.base, c.cap));
    }
  }
}

// Over 200 draws with a 100 ms ceiling, each wait from full_jitter must lie in [0, 100] ms.
TEST(AwsRetry, TheDefaultJitterStaysWithinTheCeiling) {
  const RandomWait jitter = full_jitter();
  std::set<long> seen;
  for (int i = 0; i < 200; ++i) {
    const auto wait = jitter(100ms);
    ASSERT_GE(wait.count(), 0);
    ASSERT_LE(wait.count(), 100);
    seen.insert(wait.count());
  }
  // Random, not one fixed part of the ceiling.
  EXPECT_GT(seen.size(), 10u);
  // A zero ceiling leaves no room, so the wait must be exactly zero.
  EXPECT_EQ(jitter(0ms), 0ms);
}

// A limiter shared by the calls hears of every throttled answer and paces the next attempts.
TEST(AwsRetry, ThrottledAnswersSlowTheSharedLimiter) {
  // The limiter is shared through the options, so the test can read its state between calls.
  FakeSso fake;
  Waits waits = std::make_shared<std::vector<std::chrono::milliseconds>>();
  auto options = testing::fake_options(fake, waits);
  options.limiter = std::make_shared<util::AdaptiveLimiter>();
  ServiceCaller caller(AwsService::SsoPortal, options);
  fake.enqueue("/x", sso::json_reply({{"ok", true}}));
  ASSERT_TRUE(call_once(caller).ok());
  // A plain success gives the limiter no rate and leaves it unslowed.
  EXPECT_FALSE(options.limiter->rate());
  EXPECT_FALSE(options.limiter->slowed(util::AdaptiveLimiter::Clock::now()));

  // One throttled answer is enough to give the limiter a rate and slow it. The retry then
  // succeeds, making three requests in all across both calls.
  fake.enqueue("/x", sso::throttled());
  fake.enqueue("/x", sso::json_reply({{"ok", true}}));
  ASSERT_TRUE(call_once(caller).ok());
  EXPECT_TRUE(options.limiter->rate());
  EXPECT_TRUE(options.limiter->slowed(util::AdaptiveLimiter::Clock::now()));
  EXPECT_EQ(fake.count("/x"), 3u);
}

// A service out of reach is tried three times, not for as long as a throttled one.
TEST(AwsRetry, TimeoutsAreRetried) {
  // The 100 ms total timeout is far below the 2 s reply delay, so every attempt times out. The
  // caller stops after three attempts with a Timeout-class error whose description mentions the
  // timeout.
  FakeSso fake;
  Waits waits = std::make_shared<std::vector<std::chrono::milliseconds>>();
  auto options = testing::fake_options(fake, waits);
  options.limits.total_timeout = 100ms;
  ServiceCaller caller(AwsService::SsoPortal, options);
  FakeReply slow = sso::json_reply({});
  slow.delay = 2s;
  // A handler rather than a queue answers every request to /x, so the fake never runs dry whatever
  // the attempt count.
  fake.on("/x", [slow](const vantor::testing::FakeRequest&) { return slow; });
  auto result = call_once(caller);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().error_class, AwsErrorClass::Timeout);
  EXPECT_NE(result.error().description().find("timeout"), std::string::npos);
  EXPECT_EQ(fake.count("/x"), 3u);
}

// Modelled OIDC and portal errors, a bare 403 and a reply whose body is not JSON each end the call
// at once. There is one request and no wait, and the queued success is never read.
TEST(AwsRetry, ModelledErrorsAreNotRetried) {
  std::vector<FakeReply> answers;
  for (const char* kind :
       {"AuthorizationPendingException", "SlowDownException", "AccessDeniedException",
        "ExpiredTokenException", "InvalidGrantException", "InvalidClientException",
        "UnauthorizedClientException", "InvalidRequestException", "InvalidScopeException"}) {
    answers.push_back(sso::oidc_error(kind));
  }
  for (const char* kind : {"UnauthorizedException", "ResourceNotFoundException"}) {
    answers.push_back(sso::portal_error(kind));
  }
  answers.push_back(sso::json_reply({}, 403));
  FakeReply not_json;
  not_json.body = "not json";
  answers.push_back(not_json);
  for (const auto& answer : answers) {
    FakeSso fake;
    Waits waits = std::make_shared<std::vector<std::chrono::milliseconds>>();
    ServiceCaller caller(AwsService::SsoOidc, testing::fake_options(fake, waits));
    fake.enqueue("/x", answer);
    fake.enqueue("/x", sso::json_reply({}));
    auto result = call_once(caller);
    ASSERT_FALSE(result.ok()) << answer.body;
    EXPECT_EQ(fake.count("/x"), 1u) << answer.body;
    EXPECT_TRUE(waits->empty()) << answer.body;
  }
}

// A region that cannot form a host name leaves the endpoint empty. The call fails with a
// Request-class error that quotes the region.
TEST(AwsRetry, InvalidRegionSendsNothing) {
  AwsClientOptions options;
  options.region = "a.b";
  // No variables are set, so no override can supply an endpoint in place of the region.
  options.env = [](std::string_view) { return std::optional<std::string>(); };
  ServiceCaller caller(AwsService::SsoOidc, options);
  EXPECT_EQ(caller.endpoint(), "");
  auto result = call_once(caller);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().error_class, AwsErrorClass::Request);
  EXPECT_EQ(result.error().description(), "invalid AWS region 'a.b'");
}

} // namespace
} // namespace vantor::providers::aws
