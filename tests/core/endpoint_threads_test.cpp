// The endpoint served by several threads, each with its own listener on the one port.
#include "core/endpoint_threads.hpp"

#include "core/daemon_support.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace vantor::core {
namespace {

using namespace std::chrono_literals;
using testing::fake_context;
using testing::fake_credentials;
using Op = testing::FakePlugin::Op;

// One "Connection: close" request on `fd`; the body of the reply.
std::string get_body(int fd) {
  const std::string request = "GET /credentials/111/Admin HTTP/1.1\r\nHost: x\r\n"
                              "Authorization: Bearer tok\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[1024];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "<no reply>" : reply.substr(end + 4);
}

TEST(EndpointThreads, ConcurrentColdRequestsOnEveryThreadMakeOneFetch) {
  test::StateFixture fx({}, {5s, 30s});
  const auto ctx = fake_context("111/Admin");
  fx.start(test::active_provider({ctx}, ctx, fx.now));
  // Slow enough that every request arrives while the fetch runs.
  fx.plugin->push_credentials(fake_credentials(ctx.id, "shared", fx.now + 1h), 1s);
  // The daemon's runtime, where the shared fetch runs.
  auto work = boost::asio::make_work_guard(fx.io);
  std::thread runtime([&fx] { fx.io.run(); });

  std::vector<std::string> bodies(100);
  {
    EndpointThreads threads(4);
    auto listeners = bind_credential_listeners(0, threads.size());
    const std::uint16_t port = listeners.port();
    threads.serve(std::move(listeners),
                  std::make_shared<const CredentialEndpoint>(
                      CredentialEndpoint{"aws", "/credentials", plugin::BearerToken{"tok"}}),
                  fx.state, std::make_shared<ConnectionBudget>(1000));
    // Connected first, then all asking at once.
    std::latch connected(static_cast<std::ptrdiff_t>(bodies.size()));
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      clients.emplace_back([&bodies, &connected, i, port] {
        const int fd = test::connect_loopback(port, 10s);
        connected.arrive_and_wait();
        bodies[i] = fd < 0 ? "<connect failed>" : get_body(fd);
      });
    }
    for (auto& client : clients) {
      client.join();
    }
  }
  work.reset();
  runtime.join();

  for (const auto& body : bodies) {
    EXPECT_EQ(body, "shared");
  }
  EXPECT_EQ(fx.plugin->calls(Op::GetCredentials), 1);
}

} // namespace
} // namespace vantor::core
