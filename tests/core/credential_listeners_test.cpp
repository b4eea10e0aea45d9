// The credential endpoint's listening sockets and their hold on the port.
#include "core/credential_listeners.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

namespace vantor::core {
namespace {

// Binds a group of three sockets on a port the kernel picks (port 0). No second group and no
// single listener may then bind that port, and the group is also kept out of a port that another
// socket holds.
TEST(CredentialListeners, TheGroupSharesItsPortWithNoOneElse) {
  boost::asio::io_context io;
  // Passes only if the bind throws `address_in_use`; a bind that succeeds is reported as a
  // failure.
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
  // A plain socket on loopback port 0 with `SO_REUSEPORT` set: even a socket that allows port
  // sharing must keep the group out.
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
