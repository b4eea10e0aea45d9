// The credential endpoint's listening sockets and their hold on the port.
#include "core/credential_listeners.hpp"

#include "support/file_modes.hpp"
#include "support/foreign_user.hpp"
#include "support/loopback.hpp"
#include "support/test_env.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

namespace vantor::core {
namespace {

TEST(CredentialListeners, TheGroupSharesItsPortWithNoOneElse) {
  boost::asio::io_context io;
  auto expect_taken = [](auto bind) {
    try {
      bind();
      ADD_FAILURE() << "bound a port that is taken";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
    }
  };
  auto group = bind_credential_listeners(0, 3);
  EXPECT_EQ(group.size(), 3u);
  // Another daemon, and anyone else.
  expect_taken([&] { bind_credential_listeners(group.port(), 2); });
  expect_taken([&] { bind_credential_listener(io.get_executor(), group.port()); });

  // A port held by another program keeps the group out, also when that program shares ports.
  auto lone = bind_credential_listener(io.get_executor(), 0);
  expect_taken([&] { bind_credential_listeners(lone.local_endpoint().port(), 2); });
  const int sharing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(sharing, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(sharing, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(sharing, 8), 0);
  ::getsockname(sharing, reinterpret_cast<sockaddr*>(&address), &size);
  expect_taken([&] { bind_credential_listeners(ntohs(address.sin_port), 2); });
  ::close(sharing);

  // Each socket of the group accepts on the one port.
  auto first = group.take(0, io.get_executor());
  EXPECT_EQ(first.local_endpoint().port(), group.port());
  EXPECT_TRUE(::fcntl(first.native_handle(), F_GETFD) & FD_CLOEXEC);
}

// Both loopback addresses: `localhost` names either, and another user must have neither.
TEST(CredentialListeners, HoldBothLoopbackAddresses) {
  auto group = bind_credential_listeners(0, 2);
  if (group.size6() == 0) {
    GTEST_SKIP() << "no ::1 on this machine";
  }
  EXPECT_EQ(group.size6(), 2u);
  EXPECT_LT(testing::listen_loopback(group.port(), true), 0);
  // Someone on ::1 alone keeps the group out.
  const int stranger = testing::listen_loopback(testing::free_port(), true);
  ASSERT_GE(stranger, 0);
  sockaddr_in6 address{};
  socklen_t size = sizeof address;
  ::getsockname(stranger, reinterpret_cast<sockaddr*>(&address), &size);
  try {
    bind_credential_listeners(ntohs(address.sin6_port), 2);
    ADD_FAILURE() << "bound a port whose ::1 is taken";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
  }
  ::close(stranger);
}

// The port's lock is a private file of the daemon's directory, and a second group of that
// directory finds it taken.
TEST(CredentialListeners, LockFileInTheDirectory) {
  testing::TestEnv env;
  const auto port = testing::free_port();
  auto group = bind_credential_listeners(port, 1, env.root());
  const auto lock = env.root() / ("credential-port-" + std::to_string(port) + ".lock");
  EXPECT_EQ(testing::file_mode(lock), 0600u);
  try {
    bind_credential_listeners(port, 1, env.root());
    ADD_FAILURE() << "a second group of the directory bound the port";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
  }
}

TEST(CredentialListener, IsCloseOnExecAndRefusesATakenPort) {
  boost::asio::io_context io;
  auto first = bind_credential_listener(io.get_executor(), 0);
  EXPECT_EQ(first.local_endpoint().address().to_string(), "127.0.0.1");
  EXPECT_TRUE(::fcntl(first.native_handle(), F_GETFD) & FD_CLOEXEC);
  try {
    bind_credential_listener(io.get_executor(), first.local_endpoint().port());
    FAIL() << "a second listener bound the same port";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
  }
}

} // namespace
} // namespace vantor::core
