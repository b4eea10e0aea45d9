// Another user of the machine on the credential port, tried through the built program: before
// the daemon starts they can hold either loopback address, and `use` then sends them nothing and
// says who holds it, as `status` does; while the daemon runs they can hold neither.
#include "support/exec_world.hpp"
#include "support/foreign_user.hpp"
#include "support/run_binary.hpp"
#include "support/serve_child.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ForeignListener : public ::testing::Test {
protected:
  void SetUp() override {
    if (const auto why = no_foreign_user()) {
      GTEST_SKIP() << *why;
    }
    port = w.hand_port_to_daemon();
    core::write_context_cache(w.env.config_dir(), "aws", {CredentialWorld::aws_context("Admin")});
  }

  CredentialWorld w;
  std::uint16_t port = 0;
};

TEST_F(ForeignListener, OnEitherAddressBeforeTheDaemonGetsNoByteOfTheToken) {
  for (const bool ipv6 : {false, true}) {
    const fs::path record = w.env.root() / (ipv6 ? "heard-on-v6" : "heard-on-v4");
    const int into = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(into, 0);
    const int kept = ::fcntl(into, F_DUPFD, 100); // inherited by the stranger
    ::close(into);
    int listener = -1;
    const ForeignProcess stranger([&] { return (listener = listen_loopback(port, ipv6)) >= 0; },
                                  [&] { record_connections(listener, kept); });
    ::close(kept);
    if (!stranger.ready()) {
      ASSERT_TRUE(ipv6) << "nobody could not listen on 127.0.0.1";
      std::cerr << "no ::1 on this machine: IPv4 only\n";
      continue;
    }

    RunOptions confirm; // the account is named "prod": the switch is confirmed
    confirm.stdin_text = "y\n";
    const BinaryRun use = run_binary(w.env, {"use", "aws", "Admin"}, confirm);
    EXPECT_EQ(use.status, 1) << use.err;
    EXPECT_THAT(use.err, HasSubstr(fmt::format(
                             "Error: Credential port {} is served by a process of user nobody, not "
                             "by the daemon of {}; the session token was not sent to it.",
                             port, w.env.config_dir().string())))
        << ipv6;
    EXPECT_EQ(read_file(record), "") << ipv6;
    // The daemon that `use` started found the port taken and ended, as the stranger's socket
    // was there first.
    EXPECT_FALSE(fs::exists(w.env.config_dir() / "daemon.pid"));

    const BinaryRun status = run_binary(w.env, {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_THAT(status.out,
                HasSubstr(fmt::format("Daemon: not running\nCredential port {} is taken by "
                                      "another user (nobody)\n",
                                      port)));
  }
}

TEST_F(ForeignListener, WhileTheDaemonRunsNeitherAddressIsFree) {
  ServeChild daemon(w.env, {"serve", "--foreground"});
  ASSERT_TRUE(daemon.wait_for("Daemon ready. Press Ctrl+C to stop.\n")) << daemon.err();
  for (const bool ipv6 : {false, true}) {
    // Ready when the stranger could not listen (also where the machine has no ::1 at all).
    const ForeignProcess stranger([&] { return listen_loopback(port, ipv6) < 0; });
    EXPECT_TRUE(stranger.ready()) << (ipv6 ? "::1" : "127.0.0.1") << " was free";
  }
}

} // namespace
} // namespace vantor::testing
