// The endpoint over real loopback connections: bytes on the wire, persistent connections, the
// connection limit and the request size limit.
#include "core/credential_server.hpp"

#include "core/daemon_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace vantor::core {
namespace {

using namespace std::chrono_literals;
using testing::fake_context;
using testing::fake_credentials;

// Connects, sends `request`, reads until the server closes (or 5 s pass).
std::string round_trip(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The 5 s receive timeout makes a stalled server show up as a negative recv result below instead
  // of hanging the test.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // Tests compare whole replies, so a failed connect shows up as this marker in the mismatch.
    return "<connect failed>";
  }
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  // The loop ends on 0 (the server closed the stream) or on a negative result (timeout or error).
  // Every answer on a persistent connection is collected into one string.
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  // Only a negative result is marked, so an empty reply means the server closed without answering.
  if (n < 0) {
    reply += "<read timed out>";
  }
  ::close(fd);
  return reply;
}

class ConnectionTest : public ::testing::Test {
protected:
  // The limits go to the fixture. The idle test below relies on the default ones ending a silent
  // connection well inside 3 s.
  explicit ConnectionTest(DaemonLimits limits = {1s, 200ms}) : fx({}, limits) {
    const auto ctx = fake_context("111/Admin");
    // The context 111/Admin is active, and its credentials are cached until an hour past fx.now,
    // so requests are answered from the cache.
    auto provider = test::active_provider({ctx}, ctx, fx.now);
    provider.credential_cache.emplace(
        ctx.id, std::make_shared<const plugin::ContextCredentials>(
                    fake_credentials(ctx.id, R"({"Token":"x"})", fx.now + 1h)));
    // The state is started before the serving coroutine is handed fx.state.
    fx.start(std::move(provider));
    // Port 0 lets the system pick a free port, which is read back for the clients.
    auto acceptor = bind_credential_listener(fx.io.get_executor(), 0);
    port = acceptor.local_endpoint().port();
    // The detached coroutine is bound to `stop`, so the destructor can cancel its accept loop.
    boost::asio::co_spawn(
        fx.io,
        serve_credential_endpoint(std::move(acceptor),
                                  std::make_shared<const CredentialEndpoint>(CredentialEndpoint{
                                      "aws", "/credentials", plugin::BearerToken{"tok"}}),
                                  fx.state),
        boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::detached));
    // The io_context runs on its own thread, so the test body can make blocking socket calls.
    server = std::thread([this] { fx.io.run(); });
  }
  ~ConnectionTest() override {
    // Ends the accept loop; the io_context then runs out of work.
    boost::asio::post(fx.io, [this] { stop.emit(boost::asio::cancellation_type::terminal); });
    server.join();
  }

  // Members are destroyed in reverse order, after the destructor has joined the server thread, so
  // `log` and `stop` outlive every handler run on fx.io.
  test::LogLines log;
  boost::asio::cancellation_signal stop;
  test::StateFixture fx;
  std::uint16_t port = 0;
  std::thread server;
};

TEST_F(ConnectionTest, PersistentConnectionAnswersEachRequestInOrder) {
  // Three pipelined requests go out in one send. The second has an unknown path, and its 3-byte
  // body is skipped by Content-Length. The third sends a lowercase header without "Bearer", and
  // its Connection: close makes the server end the stream, which lets round_trip return.
  const std::string reply = round_trip(port, "GET /credentials HTTP/1.1\r\nHost: x\r\n"
                                             "Authorization: Bearer tok\r\n\r\n"
                                             "POST /other HTTP/1.1\r\nHost: x\r\n"
                                             "Content-Length: 3\r\n\r\nabc"
                                             "GET /credentials/111/Admin HTTP/1.1\r\nHost: x\r\n"
                                             "authorization: tok\r\nConnection: close\r\n\r\n");
  // 13 is the length of {"Token":"x"}. Only the last answer carries Connection: close.
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n"
                   "\r\n{\"Token\":\"x\"}"
                   "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found"
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                   "Content-Length: 13\r\n\r\n{\"Token\":\"x\"}");
}

TEST_F(ConnectionTest, IdleConnectionIsDroppedAtTheLimit) {
  const auto started = std::chrono::steady_clock::now();
  // Nothing is sent; the server must close with an empty reply.
  EXPECT_EQ(round_trip(port, ""), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(log.matching("Credential endpoint request timed out after 30s").size(), 1u);
}

TEST_F(ConnectionTest, OversizedHeadersEndTheConnectionWithoutAnswer) {
  const std::string big(kMaxRequestHeaderBytes + 100, 'a');
  EXPECT_EQ(round_trip(port, "GET /credentials HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n"), "");
  // A request that is too large is dropped unanswered and logged as a connection error, not as a
  // timeout.
  EXPECT_EQ(log.matching("Connection error on credential endpoint: ").size(), 1u);
  EXPECT_TRUE(log.matching("timed out after 30s").empty());
}

TEST_F(ConnectionTest, MalformedRequestIsADebugLine) {
  // A line that is not HTTP also gets no answer.
  EXPECT_EQ(round_trip(port, "NOT HTTP\r\n\r\n"), "");
  EXPECT_EQ(log.matching("Connection error on credential endpoint: ").size(), 1u);
}

TEST(CredentialListener, IsCloseOnExecAndRefusesATakenPort) {
  boost::asio::io_context io;
  auto first = bind_credential_listener(io.get_executor(), 0);
  // The listener binds to loopback only.
  EXPECT_EQ(first.local_endpoint().address().to_string(), "127.0.0.1");
  // FD_CLOEXEC keeps the listening socket out of programs started by exec.
  EXPECT_TRUE(::fcntl(first.native_handle(), F_GETFD) & FD_CLOEXEC);
  try {
    // A second bind to a port that is taken must throw; reaching FAIL means it did not.
    bind_credential_listener(io.get_executor(), first.local_endpoint().port());
    FAIL() << "a second listener bound the same port";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
  }
}

} // namespace
} // namespace vantor::core
