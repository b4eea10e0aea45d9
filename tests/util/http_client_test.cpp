/*
 * Exercises http_request, build_url and is_loopback_host against FakeSso, an in-process HTTP
 * server that serves queued replies per path and records each request and connection it sees.
 * Requests run to completion through run_async. Results come back as HttpResult values, so
 * failures are checked by HttpErrorKind and message rather than by catching exceptions. Connection
 * reuse is checked by counting the fake's connections across requests sent in turn, concurrently,
 * and from several threads. The TLS tests use SelfSignedServer, and one runs in a child process so
 * that an OPENSSL_CONF policy is read fresh.
 */
#include "util/http_client.hpp"

#include "fakes/fake_sso.hpp"
#include "fakes/tls_server.hpp"
#include "support/run_async.hpp"
#include "support/test_env.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace vantor::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeSso;
using testing::SelfSignedServer;
using vantor::testing::run_async;

// Runs one request to completion on its own io_context; an omitted limits argument uses
// HttpLimits' defaults.
HttpResult send(HttpRequest request, HttpLimits limits = {}) {
  return run_async(http_request(std::move(request), limits));
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
  // Binds port 0 so the system picks a free port. The acceptor is destroyed on return, so nothing
  // listens on the port returned.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(HttpClient, GetSendsHeadersAndQueryAndReadsReply) {
  FakeSso fake;
  FakeReply reply;
  reply.status = 203;
  reply.headers = {{"X-Reply", "yes"}};
  reply.body = R"({"ok":true})";
  fake.enqueue("/some/path", reply);

  // The query travels as written: the fake sees it raw, and decodes %20 to a space in params.
  HttpRequest request = get(fake.base_url() + "/some/path?a=1&b=x%20y");
  request.headers = {{"X-Custom", "value 1"}};
  auto result = send(request);

  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value().status, 203u);
  // Lookup ignores case: the header is sent as X-Reply and found as x-reply.
  EXPECT_EQ(result.value().header("x-reply"), "yes");
  EXPECT_EQ(result.value().body, R"({"ok":true})");
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/some/path");
  EXPECT_EQ(seen[0].query, "a=1&b=x%20y");
  EXPECT_EQ(seen[0].params.at("b"), "x y");
  EXPECT_EQ(seen[0].header("x-custom"), "value 1");
  // The client adds Host itself, with the port as the URL gave it.
  EXPECT_EQ(seen[0].header("host"), "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(seen[0].body, "");
}

TEST(HttpClient, PostSendsBody) {
  FakeSso fake;
  fake.enqueue("/token", testing::sso::json_reply({{"accessToken", "a"}}));
  HttpRequest request = get(fake.base_url() + "/token");
  request.method = HttpMethod::Post;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = R"({"grantType":"refresh_token"})";
  auto result = send(request);

  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value().status, 200u);
  const auto seen = fake.requests("/token");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, request.body);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // Content-Length is derived from the body's size.
  EXPECT_EQ(seen[0].header("content-length"), std::to_string(request.body.size()));
}

TEST(HttpClient, LocalhostNameIsResolved) {
  FakeSso fake;
  fake.enqueue("/", testing::sso::json_reply({}));
  // The name localhost is resolved and connected to, not refused as a non-IP host.
  auto result = send(get("http://localhost:" + std::to_string(fake.port()) + "/"));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(fake.count("/"), 1u);
}

TEST(HttpClient, RefusesBadAndNonLoopbackPlainUrlsWithoutConnecting) {
  // Each of these is refused before connecting: non-loopback hosts over plain http, a name that
  // only begins with localhost, another scheme, text that is no URL, credentials in the URL, a
  // missing host, port 0, and a port above 65535.
  const char* urls[] = {
      "http://example.com/x",
      "http://10.0.0.1/",
      "http://[2001:db8::1]:80/",
      "http://128.0.0.1/",
      "http://localhost.evil/",
      "ftp://127.0.0.1/",
      "not a url",
      "http://user:pw@127.0.0.1/",
      "https:///nohost",
      "http://127.0.0.1:0/",
      "http://127.0.0.1:99999/",
  };
  for (const char* url : urls) {
    const auto start = std::chrono::steady_clock::now();
    auto result = send(get(url));
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_EQ(result.error().kind, HttpErrorKind::InvalidRequest)
        << url << ": " << result.error().message;
    // The one-second bound checks that the refusal does not wait on a connection attempt or a
    // lookup.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << url;
  }
}

TEST(HttpClient, LoopbackHosts) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.8.9.10", "::1"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host :
       {"128.0.0.1", "0.0.0.0", "::", "example.com", "localhost.example.com", "10.0.0.1", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(HttpClient, RejectsHeaderInjection) {
  FakeSso fake;
  HttpRequest request = get(fake.base_url() + "/");
  // The CR LF in the value would start a new header line on the wire, so the request is refused
  // outright.
  request.headers = {{"x-amz-sso_bearer_token", "secret\r\nX-Evil: 1"}};
  auto result = send(request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, HttpErrorKind::InvalidRequest);
  // The value may be a token and never shows up in the message.
  EXPECT_EQ(result.error().message, "invalid HTTP header x-amz-sso_bearer_token");
  // The fake saw no request: header validation happens before anything is sent.
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST(HttpClient, ConnectionRefusedIsAValue) {
  // A refused connection comes back as a Connection error value, not as an exception.
  auto result = send(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, HttpErrorKind::Connection);
  EXPECT_NE(result.error().message.find("connection"), std::string::npos) << result.error().message;
}

TEST(HttpClient, HangUpBeforeReplyIsAConnectionError) {
  FakeSso fake;
  FakeReply reply;
  // hang_up makes the fake close the connection without sending any reply.
  reply.hang_up = true;
  fake.enqueue("/", reply);
  auto result = send(get(fake.base_url() + "/"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, HttpErrorKind::Connection) << result.error().message;
  EXPECT_NE(result.error().message.find("connection"), std::string::npos);
}

TEST(HttpClient, SlowReplyTimesOut) {
  FakeSso fake;
  FakeReply reply;
  reply.delay = 5s;
  fake.enqueue("/", reply);
  HttpLimits limits;
  // 200 ms is far below the 5 s delay, so the result must be Timeout; the 3 s bound checks that
  // the client did not wait for the reply.
  limits.total_timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto result = send(get(fake.base_url() + "/"), limits);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, HttpErrorKind::Timeout);
  EXPECT_NE(result.error().message.find("timeout"), std::string::npos) << result.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpClient, CancelledByARacingTimerIsAbandoned) {
  FakeSso fake;
  FakeReply reply;
  reply.delay = 10s;
  fake.enqueue("/", reply);
  const std::string url = fake.base_url() + "/";

  // The || operator runs both operations and cancels the one that loses; index 1 is the timer,
  // which fires at 100 ms while the reply is held for 10 s.
  auto race = [](std::string target) -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    HttpRequest request;
    request.url = std::move(target);
    auto winner =
        co_await (http_request(std::move(request)) || timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  const auto start = std::chrono::steady_clock::now();
  // run_async returns only when nothing is left on its io_context: the request is gone too.
  EXPECT_EQ(run_async(race(url)), 1u);
  // Finishing well before the 10 s delay shows that the cancelled request did not keep the
  // io_context running.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpClient, BodyLimit) {
  FakeSso fake;
  FakeReply big;
  big.body = std::string(2000, 'x');
  fake.enqueue("/", big);
  // Two replies are queued, one for each request below.
  fake.enqueue("/", big);
  HttpLimits limits;
  // 2000 bytes against a limit of 1000 is BodyTooLarge; with the limit at 2000 the body fits
  // exactly, so a body equal to the limit is allowed.
  limits.max_body_bytes = 1000;
  auto result = send(get(fake.base_url() + "/"), limits);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, HttpErrorKind::BodyTooLarge);

  limits.max_body_bytes = 2000;
  auto fits = send(get(fake.base_url() + "/"), limits);
  ASSERT_TRUE(fits.ok()) << fits.error().message;
  EXPECT_EQ(fits.value().body.size(), 2000u);
}

// Requests sent one after the other on one io_context, as one command sends them; the
// status of each, or 0 for a failure.
std::vector<unsigned> send_in_turn(std::vector<HttpRequest> requests) {
  // Each request waits for the one before it, so a kept connection is idle again and free for the
  // next.
  auto all = [](std::vector<HttpRequest> list) -> asio::awaitable<std::vector<unsigned>> {
    std::vector<unsigned> statuses;
    for (auto& request : list) {
      auto result = co_await http_request(std::move(request));
      statuses.push_back(result.ok() ? result.value().status : 0);
    }
    co_return statuses;
  };
  return run_async(all(std::move(requests)));
}

TEST(HttpClient, KeptConnections) {
  FakeReply ok;
  FakeReply hang_up;
  hang_up.hang_up = true;
  FakeReply closing;
  closing.close = true;
  // repeatable marks a POST that the client may send a second time.
  struct Sent {
    HttpMethod method;
    bool repeatable = false;
  };
  // Replies are served in order. statuses holds one entry per request, 0 for a failure;
  // requests_seen and connections are what the fake recorded.
  struct Case {
    const char* name;
    std::vector<Sent> methods;
    std::vector<FakeReply> replies;
    std::vector<unsigned> statuses;
    std::size_t requests_seen;
    std::size_t connections;
  };
  const Sent post{HttpMethod::Post};
  const Sent get{HttpMethod::Get};
  const Sent repeatable_post{HttpMethod::Post, true};
  // In the reopen case the second GET meets hang_up on the kept connection and is sent again on a
  // new one, getting the third ok: 3 requests over 2 connections. A plain POST gets no such retry,
  // so the second post ends with 0 after 2 requests.
  const Case cases[] = {
      {"gets share one connection", {get, get, get}, {ok, ok, ok}, {200, 200, 200}, 3, 1},
      // The server hung up on the kept connection as the request came: sent again on a new one.
      {"closed kept connection is reopened", {get, get}, {ok, hang_up, ok}, {200, 200}, 3, 2},
      {"a new connection that hangs up is a failure", {get}, {hang_up}, {0}, 1, 1},
      {"a post opens its own connection, and leaves it to the next get",
       {get, post, get},
       {ok, ok, ok},
       {200, 200, 200},
       3,
       2},
      {"a post is never sent twice", {post, post}, {ok, hang_up, ok}, {200, 0}, 2, 2},
      {"repeatable posts share one connection, and are sent again when it was closed",
       {repeatable_post, repeatable_post, repeatable_post},
       {ok, ok, hang_up, ok},
       {200, 200, 200},
       4,
       2},
      {"a reply that closes the connection", {get, get}, {closing, ok}, {200, 200}, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSso fake;
    for (const auto& reply : c.replies) {
      fake.enqueue("/", reply);
    }
    std::vector<HttpRequest> requests;
    for (const auto& sent : c.methods) {
      HttpRequest request;
      request.method = sent.method;
      request.repeatable = sent.repeatable;
      request.url = fake.base_url() + "/";
      requests.push_back(request);
    }
    // Order is kept: statuses line up with the requests as they were listed.
    EXPECT_EQ(send_in_turn(requests), c.statuses);
    EXPECT_EQ(fake.requests().size(), c.requests_seen);
    EXPECT_EQ(fake.connections(), c.connections);
  }
}

TEST(HttpClient, ConcurrentRequestsOpenConnectionsThatLaterOnesReuse) {
  FakeSso fake;
  // The 20 ms delay keeps the three requests of one wave overlapping, so each needs a connection
  // of its own.
  fake.set_delay(20ms);
  fake.on("/", [](const testing::FakeRequest&) { return FakeReply{}; });
  const std::string url = fake.base_url() + "/";
  auto waves = [](std::string target) -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    int ok = 0;
    HttpRequest request;
    request.url = target;
    for (int wave = 0; wave < 3; ++wave) {
      auto [a, b, c] =
          co_await (http_request(request) && http_request(request) && http_request(request));
      ok += int(a.ok()) + int(b.ok()) + int(c.ok());
    }
    co_return ok;
  };
  EXPECT_EQ(run_async(waves(url)), 9);
  EXPECT_EQ(fake.requests().size(), 9u);
  // 9 requests over 3 connections: the first wave opens three and the two later waves reuse them.
  EXPECT_EQ(fake.connections(), 3u);
}

// As in the daemon: tasks on several threads, sharing the kept connections.
TEST(HttpClient, TasksOnSeveralThreadsShareKeptConnections) {
  FakeSso fake;
  // Six tasks of ten requests each, on four threads running the same io_context.
  fake.set_delay(2ms);
  fake.on("/", [](const testing::FakeRequest&) { return FakeReply{}; });
  asio::io_context io;
  std::atomic<int> ok{0};
  auto task = [&](std::string url) -> asio::awaitable<void> {
    HttpRequest request;
    request.url = std::move(url);
    for (int i = 0; i < 10; ++i) {
      auto result = co_await http_request(request);
      ok += result.ok() ? 1 : 0;
    }
  };
  for (int i = 0; i < 6; ++i) {
    asio::co_spawn(io, task(fake.base_url() + "/"), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { io.run(); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(ok.load(), 60);
  // 60 successes over at most 8 connections shows that kept connections are shared across threads
  // and tasks, rather than one being opened for each request.
  EXPECT_LE(fake.connections(), 8u);
}

TEST(HttpClient, HttpsToAPlainServerIsATlsConnectionError) {
  FakeSso fake;
  // https aimed at the plain HTTP fake: the handshake fails and is reported as Tls, not as
  // Connection.
  auto result = send(get("https://127.0.0.1:" + std::to_string(fake.port()) + "/"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, HttpErrorKind::Tls) << result.error().message;
  EXPECT_NE(result.error().message.find("connection"), std::string::npos);
}

TEST(HttpClient, UntrustedCertificateIsRefused) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  SelfSignedServer server;
  // serve_one answers a single connection with a self-signed certificate, which the client's
  // default verification refuses.
  asio::co_spawn(io, server.serve_one(acceptor), asio::detached);
  std::optional<HttpResult> result;
  auto client = [](std::string url, std::optional<HttpResult>& out) -> asio::awaitable<void> {
    HttpRequest request;
    request.url = std::move(url);
    out.emplace(co_await http_request(std::move(request)));
  };
  asio::co_spawn(
      io,
      client("https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/", result),
      asio::detached);
  // run_for caps the test at 10 s; if the request never finishes, result stays empty and the next
  // assertion fails.
  io.run_for(10s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().kind, HttpErrorKind::Tls);
  EXPECT_NE(result->error().message.find("self-signed certificate"), std::string::npos)
      << result->error().message;
}

// The program asks OpenSSL to read its configuration only when a TLS context is made; the
// system's TLS policy in it must still rule every connection. Checked in a fresh process, as
// OpenSSL reads its configuration once per process.
TEST(HttpClientDeathTest, DeferredOpenSslConfigurationStillRulesTls) {
  // The threadsafe style starts the child by running the test binary again, so OpenSSL there
  // starts with no configuration already read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vantor::testing::TestEnv env;
  env.write_file("openssl.cnf", "openssl_conf = init\n"
                                "[init]\nssl_conf = ssl_sect\n"
                                "[ssl_sect]\nsystem_default = policy\n"
                                "[policy]\nMaxProtocol = TLSv1.2\n");
  ::setenv("OPENSSL_CONF", (env.root() / "openssl.cnf").c_str(), 1);
  // The child's stderr must contain "protocol version" and it must exit with 0; if the request
  // succeeded it prints "no failure", which does not match.
  EXPECT_EXIT(
      {
        // As the program starts it.
        OPENSSL_init_crypto(kOpenSslStartOptions, nullptr);
        openssl_started_without_config();
        // What the vault does first, before any connection.
        unsigned char bytes[16];
        RAND_bytes(bytes, sizeof bytes);
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        // Made before the client's context, so the policy does not reach it.
        SelfSignedServer server(TLS1_3_VERSION);
        asio::co_spawn(io, server.serve_one(acceptor), asio::detached);
        std::optional<HttpResult> result;
        auto client = [](std::string url, std::optional<HttpResult>& out) -> asio::awaitable<void> {
          // get builds a plain GET request for the URL.
          out.emplace(co_await http_request(get(std::move(url))));
        };
        asio::co_spawn(
            io,
            client("https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/",
                   result),
            asio::detached);
        io.run_for(10s);
        // The policy caps the client at TLS 1.2, which this server refuses before any
        // certificate is looked at.
        std::fprintf(stderr, "%s\n",
                     result && !result->ok() ? result->error().message.c_str() : "no failure");
        // exit() skips this process's own TestEnv tear-down.
        std::filesystem::remove_all(env.root());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "protocol version");
  ::unsetenv("OPENSSL_CONF");
}

TEST(HttpClient, BuildUrl) {
  struct Case {
    const char* base;
    const char* path;
    QueryParams query;
    const char* expected;
  };
  // Query values are percent-encoded except for unreserved characters such as ~ _ . -, so + / =
  // and space become %2B %2F %3D %20. A trailing slash on the base merges with the path's leading
  // one, and a query already on the base is dropped.
  const Case cases[] = {
      {"https://portal.sso.eu-west-1.amazonaws.com",
       "/assignment/roles",
       {{"account_id", "111122223333"}, {"next_token", "a+b/c=d e~_.-"}},
       "https://portal.sso.eu-west-1.amazonaws.com/assignment/roles?account_id=111122223333&"
       "next_token=a%2Bb%2Fc%3Dd%20e~_.-"},
      {"http://127.0.0.1:8080/", "/token", {}, "http://127.0.0.1:8080/token"},
      {"http://127.0.0.1:8080/prefix/", "/token", {}, "http://127.0.0.1:8080/prefix/token"},
      {"http://127.0.0.1:8080?x=1", "/a", {{"k", "&="}}, "http://127.0.0.1:8080/a?k=%26%3D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_url(c.base, c.path, c.query), c.expected) << c.base;
  }
  // A base whose scheme is neither http nor https, or that is no URL at all, yields nullopt.
  EXPECT_EQ(build_url("file:///etc", "/x"), std::nullopt);
  EXPECT_EQ(build_url("no url", "/x"), std::nullopt);
}

} // namespace
} // namespace vantor::util
