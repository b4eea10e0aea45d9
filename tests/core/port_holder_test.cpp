// Who holds the credential port, and a probe that sends the session token only to the daemon
// of its own configuration directory.
#include "core/port_holder.hpp"

#include "core/daemon_control.hpp"
#include "support/daemon_control_fixture.hpp"
#include "support/foreign_user.hpp"
#include "util/accounts.hpp"
#include "util/process_table.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iostream>

namespace vantor::core::test {
namespace {

using Kind = PortHolder::Kind;

class PortHolderTest : public DaemonControlTest {
protected:
  // The real check, not the fixture's stand-in for it.
  DaemonControlWorld real() {
    DaemonControlWorld world = control();
    world.port_holder = {};
    return world;
  }

  // A stand-in daemon of this directory (named like one, in daemon.pid) that holds what the test
  // had open when it started; the test then closes its own copies.
  pid_t daemon_holding(std::initializer_list<int> fds) {
    const pid_t pid = start_named_process("vorn-vantor");
    for (const int fd : fds) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    write_pid_file(std::to_string(pid));
    return pid;
  }
};

TEST_F(PortHolderTest, NothingListening) {
  EXPECT_EQ(credential_port_holder(port, real()).kind, Kind::None);
  EXPECT_FALSE(require_own_endpoint(port, real()));
}

TEST_F(PortHolderTest, TheDaemonOfThisDirectoryOnBothAddresses) {
  const int v4 = testing::listen_loopback(port, false);
  ASSERT_GE(v4, 0);
  const int v6 = testing::listen_loopback(port, true);
  daemon_holding({v4, v6});
  EXPECT_EQ(credential_port_holder(port, real()).kind, Kind::OwnDaemon);
  EXPECT_TRUE(require_own_endpoint(port, real()));
}

// This process is a program of this user, not the daemon: on the port without a daemon, or on
// the one address the daemon left free.
TEST_F(PortHolderTest, AnotherProgramOfThisUser) {
  {
    const int v4 = testing::listen_loopback(port, false);
    const PortHolder holder = credential_port_holder(port, real());
    EXPECT_EQ(holder.kind, Kind::OtherProcess);
    EXPECT_EQ(holder.pid, ::getpid());
    ::close(v4);
  }
  const int v4 = testing::listen_loopback(port, false);
  daemon_holding({v4});
  const int v6 = testing::listen_loopback(port, true);
  if (v6 < 0) {
    GTEST_SKIP() << "no ::1 on this machine";
  }
  const PortHolder holder = credential_port_holder(port, real());
  EXPECT_EQ(holder.kind, Kind::OtherProcess);
  EXPECT_EQ(holder.pid, ::getpid());
  DaemonControlWorld world = real();
  world.credential_provider = "aws";
  const auto info = util::read_process_info(::getpid());
  ASSERT_TRUE(info);
  EXPECT_EQ(foreign_port_message(port, holder, world),
            fmt::format("Credential port {} is served by another program of user {} (process {}, "
                        "{}), not by the daemon of {}; the session token was not sent to it. Give "
                        "this configuration its own port: tvk config set providers.aws.port "
                        "<port>",
                        port, util::user_name(::geteuid()), ::getpid(), info->name,
                        env.config_dir().string()));
  ::close(v6);
}

// Another user listens on ::1 (where the machine has it) while nothing of ours does: the probe
// fails naming them, and curl never runs, so not a byte of the token reaches them.
TEST_F(PortHolderTest, AnotherUserOnEitherAddressGetsNothing) {
  if (const auto why = testing::no_foreign_user()) {
    GTEST_SKIP() << *why;
  }
  env.write_script("curl", "#!/bin/sh\ncat >> \"$REC/curl-stdin\"\nprintf 200\n");
  for (const bool ipv6 : {false, true}) {
    const std::uint16_t at = free_port();
    int listener = -1;
    const testing::ForeignProcess stranger([&] {
      listener = testing::listen_loopback(at, ipv6);
      return listener >= 0;
    });
    if (!stranger.ready()) {
      ASSERT_TRUE(ipv6) << "nobody could not listen on 127.0.0.1";
      std::cerr << "no ::1 on this machine\n";
      continue;
    }
    const PortHolder holder = credential_port_holder(at, real());
    EXPECT_EQ(holder.kind, Kind::OtherUser);
    EXPECT_EQ(holder.uid, testing::kNobodyUid);
    const std::string expected =
        fmt::format("Credential port {} is served by a process of user nobody, not by the daemon "
                    "of {}; the session token was not sent to it. Give this configuration its "
                    "own port: tvk config set providers.<provider>.port <port>",
                    at, env.config_dir().string());
    try {
      probe_credential_endpoint(at, "111111111111/Admin", "s3cret", real());
      ADD_FAILURE() << "the probe went on";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_EQ(recorded("curl-stdin"), "");
    EXPECT_EQ(err.str(), ""); // no restart either
  }
}

TEST(PortHolderMessage, UnreadableSocketTable) {
  DaemonControlWorld world;
  world.dir = "/x";
  EXPECT_EQ(foreign_port_message(9911, PortHolder{Kind::Unknown}, world),
            "Cannot tell which process listens on credential port 9911 (the kernel's socket "
            "table cannot be read); the session token was not sent");
}

} // namespace
} // namespace vantor::core::test
