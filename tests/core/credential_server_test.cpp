// The serving loop over real loopback connections: bytes on the wire, persistent connections,
// the connection limit, the request size limit, the connection budget and running out of
// descriptors, and the endpoint's rules (the agent allow-list) on the cached path.
#include "core/credential_server.hpp"

#include "core/credential_listeners.hpp"
#include "core/http_framing.hpp"

#include "core/agent_allowlist.hpp"
#include "core/daemon_support.hpp"
#include "core/exports.hpp"
#include "core/state_files.hpp"
#include "providers/aws/endpoint.hpp"
#include "support/run_binary.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vantor::core {
namespace {

using namespace std::chrono_literals;
using testing::fake_context;
using testing::fake_credentials;
using Op = testing::FakePlugin::Op;

enum class Ending { Open, HalfClosed };

// Connects, sends `request` (then, half-closed, ends its side), reads until the server closes
// (or 5 s pass).
std::string round_trip(std::uint16_t port, const std::string& request,
                       Ending ending = Ending::Open) {
  const int fd = test::connect_loopback(port);
  if (fd < 0) {
    return "<connect failed>";
  }
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (ending == Ending::HalfClosed) {
    ::shutdown(fd, SHUT_WR);
  }
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  if (n < 0) {
    reply += "<read timed out>";
  }
  ::close(fd);
  return reply;
}

// Context 111/Admin active, with credentials {"Token":"x"} in the cache.
void start_with_cached_credentials(test::StateFixture& fx) {
  const auto ctx = fake_context("111/Admin");
  auto provider = test::active_provider({ctx}, ctx, fx.now);
  provider.credential_cache.emplace(ctx.id,
                                    std::make_shared<const plugin::ContextCredentials>(
                                        fake_credentials(ctx.id, R"({"Token":"x"})", fx.now + 1h)));
  fx.start(std::move(provider));
}

std::shared_ptr<const CredentialEndpoint> bearer_endpoint() {
  return std::make_shared<const CredentialEndpoint>(
      CredentialEndpoint{"aws", "/credentials", plugin::BearerToken{"tok"}});
}

enum class Agents { Refused, Gated };

class ConnectionTest : public ::testing::Test {
protected:
  // budget 0: the one made from the descriptor limit.
  explicit ConnectionTest(DaemonLimits limits = {1s, 200ms, 2s, 500ms}, std::size_t budget_size = 0,
                          Agents agents = Agents::Refused)
      : fx({}, limits) {
    if (budget_size != 0) {
      budget = std::make_shared<ConnectionBudget>(budget_size);
    }
    start_with_cached_credentials(fx);
    auto endpoint = bearer_endpoint();
    if (agents == Agents::Gated) {
      endpoint = std::make_shared<const CredentialEndpoint>(
          CredentialEndpoint{"aws", "/credentials", plugin::BearerToken{"tok"},
                             std::make_shared<AgentGate>(fx.env.config_dir())});
    }
    auto acceptor = bind_credential_listener(fx.io.get_executor(), 0);
    port = acceptor.local_endpoint().port();
    boost::asio::co_spawn(
        fx.io, serve_credential_endpoint(std::move(acceptor), endpoint, fx.state, budget),
        boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::detached));
    server = std::thread([this] { fx.io.run(); });
  }
  ~ConnectionTest() override {
    // Ends the accept loop; the io_context then runs out of work.
    boost::asio::post(fx.io, [this] { stop.emit(boost::asio::cancellation_type::terminal); });
    server.join();
  }

  test::LogLines log;
  boost::asio::cancellation_signal stop;
  std::shared_ptr<ConnectionBudget> budget;
  test::StateFixture fx;
  std::uint16_t port = 0;
  std::thread server;
};

TEST_F(ConnectionTest, PersistentConnectionAnswersEachRequestInOrder) {
  const std::string reply = round_trip(port, "GET /credentials HTTP/1.1\r\nHost: x\r\n"
                                             "Authorization: Bearer tok\r\n\r\n"
                                             "POST /other HTTP/1.1\r\nHost: x\r\n"
                                             "Content-Length: 3\r\n\r\nabc"
                                             "GET /credentials/111/Admin HTTP/1.1\r\nHost: x\r\n"
                                             "authorization: tok\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n"
                   "\r\n{\"Token\":\"x\"}"
                   "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found"
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                   "Content-Length: 13\r\n\r\n{\"Token\":\"x\"}");
}

struct ExchangeCase {
  const char* name;
  std::string requests;
  std::string replies;
  Ending ending = Ending::Open;
};

class ExchangeTest : public ConnectionTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeTest, BytesOnTheWire) {
  EXPECT_EQ(round_trip(port, GetParam().requests, GetParam().ending), GetParam().replies);
  EXPECT_TRUE(log.matching("timed out after 30s").empty());
}

const std::string kOk =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n"
    "\r\n{\"Token\":\"x\"}";
const std::string kOkClose = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             "Connection: close\r\nContent-Length: 13\r\n\r\n{\"Token\":\"x\"}";
const std::string kGetClose =
    "GET /credentials HTTP/1.1\r\nHost: x\r\nAuthorization: tok\r\nConnection: close\r\n\r\n";
const std::string kGet = "GET /credentials HTTP/1.1\r\nHost: x\r\nAuthorization: tok\r\n\r\n";
// Not in the cache: answered by the whole handling, off the serving thread.
const std::string kGetUnknown =
    "GET /credentials/999/None HTTP/1.1\r\nHost: x\r\nAuthorization: tok\r\n\r\n";
const std::string kUnknown = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 34\r\n\r\n"
                             "Context not found or not logged in";

INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeTest,
    ::testing::Values(
        // A client that reuses the connection must find the next answer where it belongs.
        ExchangeCase{"head_gets_headers_only",
                     "HEAD /credentials HTTP/1.1\r\nHost: x\r\nAuthorization: tok\r\n\r\n" +
                         kGetClose,
                     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n"
                     "\r\n" +
                         kOkClose},
        ExchangeCase{"head_of_an_error", "HEAD /other HTTP/1.1\r\nHost: x\r\n\r\n" + kGetClose,
                     "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n" + kOkClose},
        ExchangeCase{"http_1_0_keep_alive_then_close",
                     "GET /credentials HTTP/1.0\r\nAuthorization: tok\r\n"
                     "Connection: keep-alive\r\n\r\n"
                     "GET /credentials HTTP/1.0\r\nAuthorization: tok\r\n\r\n",
                     "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n"
                     "Connection: keep-alive\r\nContent-Length: 13\r\n\r\n{\"Token\":\"x\"}"
                     "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n"
                     "\r\n{\"Token\":\"x\"}"},
        ExchangeCase{
            "pipelined_keep_alive",
            "GET /credentials/111/Admin HTTP/1.1\r\nHost: x\r\nAuthorization: tok\r\n\r\n" +
                kGetClose,
            kOk + kOkClose},
        ExchangeCase{"answer_from_the_whole_handling_keeps_its_place", kGetUnknown + kGetClose,
                     kUnknown + kOkClose},
        // The client's end of input comes before the answers: they still go out, then the end.
        ExchangeCase{"half_closed_client_gets_every_answer", kGetUnknown + kGet + kGet,
                     kUnknown + kOk + kOk, Ending::HalfClosed}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class LongConnectionTest : public ConnectionTest {
protected:
  LongConnectionTest() : ConnectionTest({1s, 20s}) {}
};

// An answer larger than the sockets hold waits for room; a request that comes meanwhile waits
// in the socket, and is read once the answer is out.
TEST_F(LongConnectionTest, AnAnswerThatOutgrowsTheSocketsWaitsForRoom) {
  const std::string payload = R"({"Token":")" + std::string(8 << 20, 'x') + R"("})";
  fx.state->cache_credentials("aws", "111/Admin",
                              fake_credentials("111/Admin", payload, fx.now + 1h));
  const int fd = test::connect_loopback(port);
  ASSERT_GE(fd, 0);
  const std::string first =
      "GET /credentials/111/Admin HTTP/1.1\r\nHost: x\r\nAuthorization: tok\r\n\r\n";
  const std::string second =
      "GET /credentials/111/Admin HTTP/1.1\r\nHost: x\r\nAuthorization: tok\r\n"
      "Connection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(first.size()));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::send(fd, second.data(), second.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(second.size()));
  std::string reply;
  std::vector<char> buffer(1 << 16);
  ssize_t n;
  while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
    reply.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const std::string length = "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n";
  const std::string expected =
      head + length + payload + head + "Connection: close\r\n" + length + payload;
  EXPECT_EQ(reply.size(), expected.size());
  EXPECT_TRUE(reply == expected);
}

TEST_F(ConnectionTest, ANewCacheEntryIsServedOnceItIsInstalled) {
  EXPECT_EQ(round_trip(port, kGetClose), kOkClose);
  fx.state->cache_credentials("aws", "111/Admin",
                              fake_credentials("111/Admin", R"({"Token":"y"})", fx.now + 1h));
  EXPECT_EQ(round_trip(port, kGetClose), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                         "Connection: close\r\nContent-Length: 13\r\n\r\n"
                                         "{\"Token\":\"y\"}");
}

// A context id that a URL path cannot hold as it is: `use` exports it percent-encoded, a real
// shell takes the export in, and the endpoint decodes the id once.
TEST_F(ConnectionTest, AContextIdWithABlankRoundTripsFromTheExportToTheEndpoint) {
  const auto bash = testing::find_shell("bash");
  if (!bash) {
    GTEST_SKIP() << "bash is not installed (scripts/packages.txt lists it)";
  }
  const auto context = fake_context("111/Read Only 100%");
  fx.state->cache_credentials("aws", context.id,
                              fake_credentials(context.id, R"({"Token":"b"})", fx.now + 1h));
  const std::string exports = use_export_lines(
      context, ExportInputs{"", "green", providers::aws::aws_context_env(context, "tok", port)},
      Override::No);
  const auto shell =
      testing::run_shell(*bash,
                         "eval \"$(cat <<'EOF'\n" + exports +
                             "EOF\n)\"\nprintf %s \"$AWS_CONTAINER_CREDENTIALS_FULL_URI\"",
                         fx.env);
  const std::string origin = "http://localhost:" + std::to_string(port);
  ASSERT_EQ(shell.out, origin + "/credentials/111/Read%20Only%20100%25") << shell.err;
  EXPECT_EQ(round_trip(port, "GET " + shell.out.substr(origin.size()) +
                                 " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n"
                                 "Connection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
            "Content-Length: 13\r\n\r\n{\"Token\":\"b\"}");
}

// One HTTP answer read from `fd` (its head and its Content-Length bytes of body); what came
// before the stream ended when it ended first.
std::string read_answer(int fd) {
  std::string reply;
  char byte;
  while (reply.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &byte, 1, 0) != 1) {
      return reply;
    }
    reply.push_back(byte);
  }
  const auto at = reply.find("Content-Length: ");
  std::size_t length = 0;
  if (at != std::string::npos) {
    length = std::stoul(reply.substr(at + 16));
  }
  std::string body(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::recv(fd, body.data() + got, length - got, 0);
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return reply + body.substr(0, got);
}

// The peer has ended the stream (an HTTP client looks before it reuses a connection).
bool peer_closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_PEEK) <= 0;
}

const std::string kGetKeepAlive =
    "GET /credentials HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n";

// Whether the server closed the connection within `wait`.
bool closed_by_server(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
    return false;
  }
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// The answers with the credentials the plug-in fetches in the cases below.
const std::string kFetched = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             "Content-Length: 13\r\n\r\n{\"Token\":\"y\"}";
const std::string kFetchedClose =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    "Connection: close\r\nContent-Length: 13\r\n\r\n{\"Token\":\"y\"}";

class AgeLimitTest : public ConnectionTest {
protected:
  // A limit of 1 s, and an idle spell well above the client's pause between requests.
  AgeLimitTest() : ConnectionTest({1s, 1s, 2s, 2s}) {}
};

// A keep-alive client that asks every 100 ms for three times the limit: every request gets its
// answer on the connection it was sent on; the first answer to a request sent past the limit
// carries "Connection: close", and the server then ends the stream (no reset), so the client
// goes on with a new connection. The server never closes a connection under a request.
TEST_F(AgeLimitTest, AKeepAliveClientAcrossTheLimitLosesNoRequest) {
  constexpr int kRequests = 30;
  int fd = test::connect_loopback(port);
  ASSERT_GE(fd, 0);
  int answers = 0;
  int connections = 1;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(::send(fd, kGetKeepAlive.data(), kGetKeepAlive.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kGetKeepAlive.size()))
        << "request " << i;
    const std::string answer = read_answer(fd);
    ASSERT_TRUE(answer == kOk || answer == kOkClose) << "request " << i << ": " << answer;
    ++answers;
    if (answer == kOkClose) {
      char byte;
      ASSERT_EQ(::recv(fd, &byte, 1, 0), 0) << "request " << i << ": " << std::strerror(errno);
      ::close(fd);
      fd = test::connect_loopback(port);
      ASSERT_GE(fd, 0);
      ++connections;
    } else {
      ASSERT_FALSE(peer_closed(fd)) << "request " << i;
    }
    std::this_thread::sleep_for(100ms);
  }
  ::close(fd);
  EXPECT_EQ(answers, kRequests);
  EXPECT_GE(connections, 3);
  EXPECT_TRUE(log.matching("timed out after 30s").empty());
}

// A connection that waits for a request is not closed at the limit (200 ms) but after a whole
// idle spell (500 ms) past it, or past its last answer when that came later.
TEST_F(ConnectionTest, AnIdleConnectionIsClosedAfterItsIdleSpell) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ask_after; // none when negative
  };
  for (const Case& c : {Case{"never asks", -1ms}, Case{"asks before the limit", 0ms},
                        Case{"asks past the limit", 100ms}}) {
    const auto warned = log.matching("timed out after 30s").size();
    const auto connected = std::chrono::steady_clock::now();
    const int fd = test::connect_loopback(port);
    ASSERT_GE(fd, 0) << c.name;
    if (c.ask_after >= 0ms) {
      std::this_thread::sleep_until(connected + c.ask_after);
      ASSERT_EQ(::send(fd, kGetKeepAlive.data(), kGetKeepAlive.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(kGetKeepAlive.size()));
      EXPECT_EQ(read_answer(fd), kOk) << c.name;
    }
    // The server took the connection after this side had it: it can only be later here.
    std::this_thread::sleep_until(connected + 200ms + 400ms);
    EXPECT_FALSE(peer_closed(fd)) << c.name;
    EXPECT_TRUE(closed_by_server(fd, 5s)) << c.name;
    ::close(fd);
    EXPECT_EQ(log.matching("Credential endpoint request timed out after 30s").size(), warned + 1)
        << c.name;
  }
}

// Requests that are already on their way when the limit passes are answered; the answer to the
// first one read past the limit is the last. Here the first request is read before the limit
// and its answer, from the plug-in, comes after it; reading stops meanwhile, so the second
// waits, in the server's buffer or in the socket.
TEST_F(ConnectionTest, RequestsAlreadySentWhenTheLimitPassesAreAnswered) {
  struct Case {
    const char* name;
    std::chrono::milliseconds pause; // between the two requests
  };
  fx.now += 2h; // the cached entry has expired
  for (const Case& c :
       {Case{"sent together", 0ms}, Case{"sent while the first is answered", 50ms}}) {
    const int calls = fx.plugin->calls(Op::GetCredentials);
    fx.state->update_provider("aws",
                              [](ProviderState& provider) { provider.credential_cache.clear(); });
    // Takes longer than the connection limit (200 ms).
    fx.plugin->push_credentials(fake_credentials("111/Admin", R"({"Token":"y"})", fx.now + 1h),
                                400ms);
    const int fd = test::connect_loopback(port);
    ASSERT_GE(fd, 0);
    const std::string first = kGetKeepAlive;
    if (c.pause == 0ms) {
      const std::string both = first + kGetKeepAlive;
      ASSERT_EQ(::send(fd, both.data(), both.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(both.size()));
    } else {
      ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(first.size()));
      std::this_thread::sleep_for(c.pause);
      ASSERT_EQ(::send(fd, kGetKeepAlive.data(), kGetKeepAlive.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(kGetKeepAlive.size()));
    }
    EXPECT_EQ(read_answer(fd), kFetched) << c.name;
    EXPECT_EQ(read_answer(fd), kFetchedClose) << c.name;
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << c.name << ": " << std::strerror(errno);
    ::close(fd);
    EXPECT_EQ(fx.plugin->calls(Op::GetCredentials), calls + 1) << c.name;
  }
  EXPECT_TRUE(log.matching("timed out after 30s").empty());
}

// A request that is on its way when the limit passes is read to its end and answered, and the
// connection ends after that answer.
TEST_F(ConnectionTest, ARequestOnItsWayAtTheLimitIsAnswered) {
  const int fd = test::connect_loopback(port);
  ASSERT_GE(fd, 0);
  const std::string first = kGetKeepAlive.substr(0, 20);
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), 20);
  // Past the limit (200 ms), well within the grace that follows it (2 s).
  std::this_thread::sleep_for(400ms);
  const std::string rest = kGetKeepAlive.substr(20);
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  EXPECT_EQ(read_answer(fd), kOkClose);
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
  EXPECT_TRUE(log.matching("timed out after 30s").empty());
}

// An answer that needs the plug-in and comes after the limit is sent whole; its request came
// before the limit, so the connection stays until its idle spell has passed.
TEST_F(ConnectionTest, AnAnswerMadeAcrossTheLimitIsSentWhole) {
  // The cached entry has expired, and the plug-in takes longer than the connection limit.
  fx.now += 2h;
  fx.plugin->push_credentials(fake_credentials("111/Admin", R"({"Token":"y"})", fx.now + 1h),
                              400ms);
  const int fd = test::connect_loopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, kGetKeepAlive.data(), kGetKeepAlive.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(kGetKeepAlive.size()));
  EXPECT_EQ(read_answer(fd), kFetched);
  EXPECT_TRUE(closed_by_server(fd, 5s));
  ::close(fd);
}

// A client that never finishes its request is cut once the grace after the limit has passed.
TEST_F(ConnectionTest, ARequestThatNeverEndsIsCutAfterTheGrace) {
  EXPECT_EQ(round_trip(port, "GET /credentials HTTP/1.1\r\nHost: x\r\n"), "");
  EXPECT_EQ(log.matching("Credential endpoint request timed out after 30s").size(), 1u);
}

TEST_F(ConnectionTest, OversizedHeadersEndTheConnectionWithoutAnswer) {
  const std::string big(kMaxRequestHeaderBytes + 100, 'a');
  EXPECT_EQ(round_trip(port, "GET /credentials HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n"), "");
  EXPECT_EQ(log.matching("Connection error on credential endpoint: ").size(), 1u);
  EXPECT_TRUE(log.matching("timed out after 30s").empty());
}

TEST_F(ConnectionTest, MalformedRequestIsADebugLine) {
  EXPECT_EQ(round_trip(port, "NOT HTTP\r\n\r\n"), "");
  EXPECT_EQ(log.matching("Connection error on credential endpoint: ").size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The agent token on the serving loop: the allow-list as it is at each request, cached or not

class AgentConnectionTest : public ConnectionTest {
protected:
  AgentConnectionTest() : ConnectionTest({1s, 20s}, 0, Agents::Gated) {
    agent = load_or_create_agent_token(fx.env.config_dir());
    fx.state->update_provider("aws", [](ProviderState& provider) {
      provider.contexts =
          std::make_shared<const std::vector<plugin::Context>>(std::vector<plugin::Context>{
              fake_context("111/Admin"), fake_context("222222222222/AdminAccess")});
    });
  }

  // "GET" or "HEAD" of `path` with `token`; HTTP/1.1 unless `old`, closing unless `keep_alive`.
  static std::string request(const std::string& method, const std::string& path,
                             const std::string& token, bool old, bool keep_alive) {
    std::string text = method + " " + path + (old ? " HTTP/1.0\r\n" : " HTTP/1.1\r\nHost: x\r\n");
    text += "Authorization: Bearer " + token + "\r\n";
    if (keep_alive && old) {
      text += "Connection: keep-alive\r\n";
    } else if (!keep_alive && !old) {
      text += "Connection: close\r\n";
    }
    return text + "\r\n";
  }

  // Sends `text` on `fd` and reads one answer whose body is `body_size` long.
  static std::string exchange(int fd, const std::string& text, std::size_t body_size) {
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    for (;;) {
      const auto end = reply.find("\r\n\r\n");
      if (end != std::string::npos && reply.size() >= end + 4 + body_size) {
        return reply;
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        return reply;
      }
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::string agent;
};

const std::string kNotApproved =
    "Context not approved for agent access. The user needs to run: tvk agent allow";

struct AgentShape {
  const char* name;
  std::string method;
  bool old;
  bool keep_alive;
};

void PrintTo(const AgentShape& c, std::ostream* os) { *os << c.name; }

class AgentShapeTest : public AgentConnectionTest,
                       public ::testing::WithParamInterface<AgentShape> {};

// The user's shell fetches a context that is not approved, which caches it; the agent's token
// then gets 403 for it, on every path and in every form of request, however often it asks.
TEST_P(AgentShapeTest, AnUnapprovedContextIsRefusedAlsoOnceCached) {
  const auto& shape = GetParam();
  const std::string id = "222222222222/AdminAccess";
  fx.plugin->push_credentials(fake_credentials(id, R"({"Token":"admin"})", fx.now + 1h));
  const std::string path = "/credentials/" + id;
  const std::string first = round_trip(port, request("GET", path, "tok", false, false));
  ASSERT_TRUE(first.ends_with(R"({"Token":"admin"})")) << first;
  ASSERT_TRUE(fx.live()->credential_cache.contains(id));

  const std::string version = shape.old ? "HTTP/1.0" : "HTTP/1.1";
  std::string connection;
  if (shape.old && shape.keep_alive) {
    connection = "Connection: keep-alive\r\n";
  } else if (!shape.old && !shape.keep_alive) {
    connection = "Connection: close\r\n";
  }
  const std::string refused = version + " 403 Forbidden\r\n" + connection +
                              "Content-Length: " + std::to_string(kNotApproved.size()) +
                              "\r\n\r\n" + (shape.method == "HEAD" ? "" : kNotApproved);
  const int fd = test::connect_loopback(port);
  ASSERT_GE(fd, 0);
  const auto body = shape.method == "HEAD" ? 0 : kNotApproved.size();
  for (int i = 0; i < (shape.keep_alive ? 5 : 1); ++i) {
    EXPECT_EQ(exchange(fd, request(shape.method, path, agent, shape.old, shape.keep_alive), body),
              refused)
        << "request " << i;
  }
  ::close(fd);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(round_trip(port, request(shape.method, path, agent, shape.old, false)),
              version + " 403 Forbidden\r\n" + (shape.old ? "" : "Connection: close\r\n") +
                  "Content-Length: " + std::to_string(kNotApproved.size()) + "\r\n\r\n" +
                  (shape.method == "HEAD" ? "" : kNotApproved));
  }
  EXPECT_EQ(fx.plugin->calls(Op::GetCredentials), 1);
}

INSTANTIATE_TEST_SUITE_P(Shapes, AgentShapeTest,
                         ::testing::Values(AgentShape{"get_keep_alive", "GET", false, true},
                                           AgentShape{"get_close", "GET", false, false},
                                           AgentShape{"head_keep_alive", "HEAD", false, true},
                                           AgentShape{"head_close", "HEAD", false, false},
                                           AgentShape{"http_1_0", "GET", true, false},
                                           AgentShape{"http_1_0_keep_alive", "GET", true, true},
                                           AgentShape{"http_1_0_head", "HEAD", true, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The active context (cached, as the refresh loop leaves it) is what the bare path serves; an
// agent gets it only while it is approved, and an approval withdrawn holds from the next request
// on, on the same connection, with the entry still in the cache.
TEST_F(AgentConnectionTest, ApprovalAndWithdrawalHoldFromTheNextRequest) {
  const int fd = test::connect_loopback(port);
  ASSERT_GE(fd, 0);
  const std::string ask = request("GET", "/credentials", agent, false, true);
  const std::string refused =
      "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(kNotApproved.size()) +
      "\r\n\r\n" + kNotApproved;
  EXPECT_EQ(exchange(fd, ask, kNotApproved.size()), refused);

  save_agent_allowlist(fx.env.config_dir(), {"111/Admin"});
  EXPECT_EQ(exchange(fd, ask, 13), kOk);
  EXPECT_EQ(exchange(fd, request("GET", "/credentials/111/Admin", agent, false, true), 13), kOk);

  save_agent_allowlist(fx.env.config_dir(), {"222/Other"});
  EXPECT_EQ(exchange(fd, ask, kNotApproved.size()), refused);
  save_agent_allowlist(fx.env.config_dir(), {"111/Admin"});
  EXPECT_EQ(exchange(fd, ask, 13), kOk);
  std::filesystem::remove(agent_allowlist_path(fx.env.config_dir()));
  EXPECT_EQ(exchange(fd, ask, kNotApproved.size()), refused);
  ::close(fd);
  // Throughout, the entry stayed cached and the plug-in was never asked.
  EXPECT_TRUE(fx.live()->credential_cache.contains("111/Admin"));
  EXPECT_EQ(fx.plugin->calls(Op::GetCredentials), 0);
  // The user's own token is not limited by the list.
  EXPECT_EQ(round_trip(port, kGetClose), kOkClose);
}

class BudgetTest : public ConnectionTest {
protected:
  BudgetTest() : ConnectionTest({1s, 20s}, 2) {}

  // Waits until the server holds `count` connections.
  bool holding(std::size_t count) {
    for (int round = 0; round < 200 && budget->open() != count; ++round) {
      std::this_thread::sleep_for(10ms);
    }
    return budget->open() == count;
  }
};

TEST_F(BudgetTest, PastTheBudgetTheOldestIdleConnectionMakesRoom) {
  const int oldest = test::connect_loopback(port);
  ASSERT_TRUE(holding(1));
  const int newer = test::connect_loopback(port);
  ASSERT_TRUE(holding(2));

  EXPECT_EQ(round_trip(port, kGetClose), kOkClose);
  EXPECT_TRUE(closed_by_server(oldest, 2s));
  EXPECT_FALSE(closed_by_server(newer, 100ms));
  ::close(oldest);
  ::close(newer);
}

TEST(CredentialEndpointDescriptors, AcceptingGoesOnOnceDescriptorsAreFreeAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers test memory with a pipe of their own the first time they check a type; with
  // every descriptor taken that fails, and they report sound objects as broken.
  GTEST_SKIP() << "needs free descriptors that the sanitizers take; runs in other builds";
#endif
  boost::asio::io_context parent_io;
  auto listener = bind_credential_listener(parent_io.get_executor(), 0);
  const std::uint16_t port = listener.local_endpoint().port();
  test::LogLines log;

  // In a child, so that this process keeps its descriptors.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    acceptor.assign(boost::asio::ip::tcp::v4(), listener.release());
    auto state = DaemonState::create(io.get_executor(),
                                     DaemonStateInit{Config{}, {}, {}, "/nonexistent", {}, {}});
    boost::asio::co_spawn(
        io,
        serve_credential_endpoint(std::move(acceptor),
                                  std::make_shared<const CredentialEndpoint>(CredentialEndpoint{
                                      "aws", "/credentials", plugin::BearerToken{"tok"}}),
                                  state, std::make_shared<ConnectionBudget>(100)),
        boost::asio::detached);
    // Every descriptor the limit allows is taken, and given back after a while. The timer is
    // armed first: the sanitizers' own checks need a descriptor or two the first time they meet
    // a type, and find none while the limit is reached.
    std::vector<int> taken;
    boost::asio::steady_timer release(io, 500ms);
    release.async_wait([&taken](boost::system::error_code) {
      for (const int fd : taken) {
        ::close(fd);
      }
    });
    const rlimit low{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(0)) >= 0;) {
      taken.push_back(fd);
    }
    io.run_for(2s);
    ::_exit(log.matching("Credential endpoint for aws failed to accept: ").size() == 1 ? 0 : 3);
  }
  listener.close();

  const std::string reply =
      round_trip(port, "GET /credentials HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.ends_with("\r\n\r\nUnauthorized")) << reply;
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The kernel spreads a group's connections over its sockets; here only the first socket has a
// thread, as if the other's were held up. Whenever it wakes it also takes what waits on the other.
TEST(CredentialListeners, AThreadTakesTheConnectionsQueuedForAHeldUpNeighbour) {
  test::LogLines log;
  test::StateFixture fx({}, {1s, 10s});
  start_with_cached_credentials(fx);
  auto group = bind_credential_listeners(0, 2);
  const std::uint16_t port = group.port();
  std::vector<int> neighbours = group.neighbours(0);
  ASSERT_EQ(neighbours.size(), 1u);
  EXPECT_TRUE(::fcntl(neighbours[0], F_GETFD) & FD_CLOEXEC);
  boost::asio::cancellation_signal stop;
  boost::asio::co_spawn(fx.io,
                        serve_credential_endpoint(group.take(0, fx.io.get_executor()),
                                                  bearer_endpoint(), fx.state, nullptr,
                                                  std::move(neighbours)),
                        boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::detached));
  std::thread server([&fx] { fx.io.run(); });

  auto send_request = [port] {
    const int fd = test::connect_loopback(port);
    if (fd >= 0) {
      (void)!::send(fd, kGetClose.data(), kGetClose.size(), MSG_NOSIGNAL);
    }
    return fd;
  };
  std::vector<int> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(send_request());
    ASSERT_GE(clients.back(), 0);
  }
  // Until every client has its answer, more connections come, and with them wake-ups.
  std::vector<std::string> replies(clients.size());
  std::vector<bool> done(clients.size(), false);
  std::vector<int> more;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::count(done.begin(), done.end(), true) < static_cast<long>(clients.size()) &&
         std::chrono::steady_clock::now() < deadline) {
    more.push_back(send_request());
    for (std::size_t i = 0; i < clients.size(); ++i) {
      pollfd p{clients[i], POLLIN, 0};
      char buffer[512];
      while (!done[i] && ::poll(&p, 1, 10) > 0) {
        const ssize_t n = ::recv(clients[i], buffer, sizeof buffer, 0);
        if (n <= 0) {
          done[i] = true;
        } else {
          replies[i].append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(done[i]) << "client " << i;
    EXPECT_EQ(replies[i], kOkClose) << "client " << i;
    ::close(clients[i]);
  }
  for (const int fd : more) {
    ::close(fd);
  }
  boost::asio::post(fx.io, [&stop] { stop.emit(boost::asio::cancellation_type::terminal); });
  server.join();
}

} // namespace
} // namespace vantor::core
