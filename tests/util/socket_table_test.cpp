// The kernel's TCP socket tables: who listens at a port.
#include "util/socket_table.hpp"

#include "util/process_table.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>

namespace vantor::util {
namespace {

// Lines as a little-endian machine's kernel writes them: the heading, a listener on
// 127.0.0.1:9911 of uid 1000, a connection to it (not yet accepted: inode 0), and a damaged line.
constexpr const char* kTable4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:26B7 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "48213 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:26B7 0100007F:A2C4 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "0 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 7\n";

// ::1 and :: at port 9911, by uids 65534 and 0.
constexpr const char* kTable6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:26B7 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000 65534        0 5151 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000000000000000000000000000:26B7 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 5152 1 0000000000000000 100 0 0 10 0\n";

TEST(TcpTable, ReadsAddressPortStateOwnerAndInode) {
  if (htonl(1) == 1) {
    GTEST_SKIP() << "the sample lines are those of a little-endian machine";
  }
  const auto v4 = parse_tcp_table(kTable4, false);
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ((std::vector<std::uint8_t>(v4[0].address.begin(), v4[0].address.begin() + 4)),
            (std::vector<std::uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(v4[0].port, 9911);
  EXPECT_TRUE(v4[0].listening());
  EXPECT_EQ(v4[0].uid, 1000u);
  EXPECT_EQ(v4[0].inode, 48213u);
  EXPECT_FALSE(v4[1].listening());
  EXPECT_EQ(v4[1].inode, 0u);

  const auto v6 = parse_tcp_table(kTable6, true);
  ASSERT_EQ(v6.size(), 2u);
  EXPECT_TRUE(v6[0].ipv6);
  EXPECT_EQ(v6[0].address[15], 1);
  EXPECT_EQ(std::count(v6[0].address.begin(), v6[0].address.end(), 0), 15);
  EXPECT_EQ(v6[0].uid, 65534u);
  EXPECT_EQ(v6[1].inode, 5152u);
}

TEST(TcpTable, WhichAddressesTakeLoopbackConnections) {
  struct Case {
    const char* address;
    bool takes;
  };
  for (const Case& c :
       {Case{"127.0.0.1", true}, Case{"0.0.0.0", true}, Case{"127.0.0.2", false},
        Case{"10.0.0.1", false}, Case{"::1", true}, Case{"::", true},
        Case{"::ffff:127.0.0.1", true}, Case{"::2", false}, Case{"fe80::1", false}}) {
    TcpSocket socket;
    socket.ipv6 = std::string(c.address).find(':') != std::string::npos;
    ASSERT_EQ(::inet_pton(socket.ipv6 ? AF_INET6 : AF_INET, c.address, socket.address.data()), 1);
    EXPECT_EQ(socket.takes_loopback(), c.takes) << c.address;
  }
}

int listening_on(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::listen(fd, 4);
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

ino_t inode_of(int fd) {
  struct stat info {};
  ::fstat(fd, &info);
  return info.st_ino;
}

// The kernel's own tables name this process's listeners, on both addresses, with their owner and
// the inodes that its descriptors show.
TEST(TcpTable, FindsTheListenersOfThisProcess) {
  const int v4 = listening_on(AF_INET, 0);
  ASSERT_GE(v4, 0);
  const std::uint16_t port = port_of(v4);
  const int v6 = listening_on(AF_INET6, port);
  auto listeners = loopback_listeners(port);
  ASSERT_TRUE(listeners);
  std::vector<ino_t> found;
  for (const auto& socket : *listeners) {
    EXPECT_EQ(socket.uid, ::geteuid());
    found.push_back(socket.inode);
  }
  std::sort(found.begin(), found.end());
  std::vector<ino_t> expected{inode_of(v4)};
  if (v6 >= 0) {
    expected.push_back(inode_of(v6));
  } else {
    std::cerr << "no ::1 here: the IPv4 listener only\n";
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);

  const auto held = process_socket_inodes(::getpid());
  ASSERT_TRUE(held);
  EXPECT_TRUE(std::binary_search(held->begin(), held->end(), inode_of(v4)));
  EXPECT_EQ(find_socket_holder(inode_of(v4), ::geteuid()), ::getpid());
  EXPECT_EQ(find_socket_holder(inode_of(v4), ::geteuid() + 1), std::nullopt);

  ::close(v4);
  if (v6 >= 0) {
    ::close(v6);
  }
  listeners = loopback_listeners(port);
  ASSERT_TRUE(listeners);
  EXPECT_TRUE(listeners->empty());
}

} // namespace
} // namespace vantor::util
