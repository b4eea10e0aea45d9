/*
 * Checks desktop notifications sent over D-Bus. A private bus carries a fake notification service
 * that records every call, so the tests compare app name, icon, summary, body and timeout, and
 * check that no replaces id, actions or hints are sent. They also check that
 * set_desktop_notifications switches every kind of notification off and on, and that a missing bus
 * or service is logged as one debug line per higher-level call. The body texts are checked as
 * well. Each test of the fixture gets its own TestEnv and a LogCapture that collects the log
 * lines.
 */
#include "core/notify.hpp"

#include "fakes/fake_notifier.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace vantor::core {
namespace {

using testing::FakeNotificationService;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::NotifyCall;
using testing::PrivateBus;
using testing::TestEnv;

class NotifyTest : public ::testing::Test {
protected:
  TestEnv env;
  LogCapture log;
};

TEST_F(NotifyTest, DaemonNotificationsReachTheServiceWithTheirFields) {
  PrivateBus bus(env.root() / "dbus");
  FakeNotificationService service(bus.address());
  BusTarget target{bus.address()};

  show_notification(kSummaryReauthenticating, "AWS Identity Center session lapsed", target);
  show_session_expired_notification(session_expired_body("Google Cloud"), target);
  notify_session_expired("AWS Identity Center", target);

  // Waits until the fake service has recorded three calls, in the order they were sent.
  auto calls = service.wait_for_calls(3);
  ASSERT_EQ(calls.size(), 3U);
  const std::string exe = executable_name();
  // show_notification and show_session_expired_notification name the app after the running
  // executable, which here is the test binary.
  EXPECT_EQ(exe, "vantor_core_tests");

  struct Expected {
    std::string app, icon, summary, body;
    std::int32_t timeout;
  };
  // The first two use a timeout of 10000 ms and an icon. notify_session_expired uses
  // "vorn-vantor", no icon, and -1, the server's default timeout in the notification protocol.
  const std::vector<Expected> expected{
      {exe, "dialog-information", "vorn-vantor: Re-authenticating",
       "AWS Identity Center session lapsed", 10000},
      {exe, "dialog-warning", "vorn-vantor: Session Expired",
       "Google Cloud session has expired. Run `tvk login` to re-authenticate.", 10000},
      {"vorn-vantor", "", "vorn-vantor: Session Expired",
       "AWS Identity Center session expired. Run: tvk login aws-identity-center", -1},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const NotifyCall& call = calls[i];
    EXPECT_EQ(call.app_name, expected[i].app);
    EXPECT_EQ(call.icon, expected[i].icon);
    EXPECT_EQ(call.summary, expected[i].summary);
    EXPECT_EQ(call.body, expected[i].body);
    EXPECT_EQ(call.timeout_ms, expected[i].timeout);
    EXPECT_EQ(call.replaces_id, 0U);
    EXPECT_TRUE(call.actions.empty());
    EXPECT_EQ(call.hint_count, 0U);
  }
  // A send that succeeds must log no failure.
  for (const auto& line : log.lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("Failed to send desktop notification")));
  }
}

// `daemon.notification = false`: nothing of the process reaches the service, whichever kind of
// notification it is.
TEST_F(NotifyTest, SwitchedOffNothingIsSent) {
  PrivateBus bus(env.root() / "dbus");
  FakeNotificationService service(bus.address());
  BusTarget target{bus.address()};

  // The three notifications are sent while switched off; sending is switched back on before the
  // last one.
  set_desktop_notifications(false);
  show_notification(kSummaryReauthenticating, "body", target);
  show_session_expired_notification(session_expired_body("Google Cloud"), target);
  notify_session_expired("aws", target);
  set_desktop_notifications(true);
  notify_session_expired("gcp", target);

  // The one sent last is the only one there.
  const auto calls = service.wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].body, "gcp session expired. Run: tvk login gcp");
}

TEST_F(NotifyTest, MissingBusOrServiceIsOneDebugLine) {
  PrivateBus bus(env.root() / "dbus");
  struct Case {
    const char* name;
    std::string address;
    const char* cause;
  };
  const std::vector<Case> cases{
      {"no bus", "unix:path=" + (env.root() / "no-such-bus").string(), "cannot connect"},
      {"no service on the bus", bus.address(), "org.freedesktop.DBus.Error.ServiceUnknown"},
  };
  // The captured log keeps lines across cases, so each case checks only the lines after seen.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BusTarget target{c.address};
    // send_notification reports the failure but logs nothing: each case adds exactly two lines.
    // Those come from show_notification, under the daemon target, and from notify_session_expired,
    // under the notify target.
    EXPECT_FALSE(send_notification(Notification{"vorn-vantor", "s", "b", "", -1}, target).ok());
    show_notification(kSummaryReauthFailed, "body", target);
    notify_session_expired("aws", target);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), seen + 2);
    EXPECT_THAT(lines[seen],
                HasSubstr("DEBUG vantor::core::daemon: Failed to send desktop notification: "));
    EXPECT_THAT(lines[seen], HasSubstr(c.cause));
    EXPECT_THAT(lines[seen + 1],
                HasSubstr("DEBUG vantor::core::notify: Failed to send desktop notification: "));
    seen = lines.size();
  }
}

TEST(NotifyBodies, TextsOfTheNotices) {
  // The login command lower-cases the name and turns spaces into dashes: "My Cloud X" gives
  // "my-cloud-x".
  EXPECT_EQ(mcp_session_expired_body("aws"), "aws session expired. Run: tvk login aws");
  EXPECT_EQ(mcp_session_expired_body("My Cloud X"),
            "My Cloud X session expired. Run: tvk login my-cloud-x");
  EXPECT_EQ(session_expired_body("AWS Identity Center"),
            "AWS Identity Center session has expired. Run `tvk login` to re-authenticate.");
}

} // namespace
} // namespace vantor::core
