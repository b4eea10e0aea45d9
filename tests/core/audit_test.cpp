/*
 * Tests the audit log. format_audit_line builds one tab-separated line from a UTC timestamp in
 * whole seconds, the event name, the subject and the detail. It escapes tabs, newlines, carriage
 * returns and backslashes, so a field can never begin a second entry. try_append_audit creates the
 * missing directory and file, appends one line per call, resets the mode to 0600 on each call, and
 * returns failures as error values instead of throwing.
 */
#include "core/audit.hpp"

#include "support/test_env.hpp"

#include <gtest/gtest.h>

namespace vantor::core {
namespace {

namespace fs = std::filesystem;
using vantor::testing::file_mode;
using vantor::testing::read_file;
using vantor::testing::TestEnv;

// Builds a system_clock point from epoch seconds plus milliseconds. The 999 ms passed in the loop
// must vanish from the formatted text.
std::chrono::system_clock::time_point at(std::int64_t seconds, std::int64_t millis = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) +
                                               std::chrono::milliseconds(millis));
}

TEST(AuditLine, Format) {
  struct Case {
    AuditEvent event;
    const char* subject;
    const char* detail;
    const char* line;
  };
  const Case cases[] = {
      {AuditEvent::DaemonStart, "daemon", "started",
       "2025-01-02T03:04:05Z\tDAEMON_START\tdaemon\tstarted\n"},
      {AuditEvent::DaemonStop, "daemon", "stopped",
       "2025-01-02T03:04:05Z\tDAEMON_STOP\tdaemon\tstopped\n"},
      {AuditEvent::Logout, "aws", "AWS Identity Center",
       "2025-01-02T03:04:05Z\tLOGOUT\taws\tAWS Identity Center\n"},
      {AuditEvent::Switch, "a\tb", "x -> y\n2025-01-01T00:00:00Z\tLOGIN\tforged\r\\",
       "2025-01-02T03:04:05Z\tSWITCH\ta\\tb\tx -> y\\n2025-01-01T00:00:00Z\\tLOGIN\\tforged"
       "\\r\\\\\n"},
  };
  // The last case shows that a forged-looking detail stays on one line, because each control
  // character and backslash becomes a two-character escape.
  for (const auto& c : cases) {
    // Fractions of a second are dropped.
    EXPECT_EQ(format_audit_line(at(1735787045, 999), c.event, c.subject, c.detail), c.line);
  }
  EXPECT_EQ(audit_event_name(AuditEvent::Login), "LOGIN");
  EXPECT_EQ(audit_event_name(AuditEvent::CredFetch), "CRED_FETCH");
  EXPECT_EQ(audit_event_name(AuditEvent::Refresh), "REFRESH");
}

TEST(AppendAudit, CreatesAppendsAndTightensMode) {
  TestEnv env;
  const fs::path dir = env.root() / "fresh" / "cfg";
  EXPECT_TRUE(try_append_audit(dir, AuditEvent::Logout, "aws", "AWS Identity Center").ok());
  EXPECT_EQ(file_mode(dir / "audit.log"), 0600u);
  // Widened to 0644 so that the next append can be seen narrowing it back to 0600.
  fs::permissions(dir / "audit.log", fs::perms(0644));
  EXPECT_TRUE(try_append_audit(dir, AuditEvent::Logout, "gcp", "Google Cloud\tx").ok());
  EXPECT_EQ(file_mode(dir / "audit.log"), 0600u);

  const std::string text = read_file(dir / "audit.log");
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // The timestamp is 20 characters long, so offset 20 is the tab before the event name on each
  // line.
  EXPECT_EQ(text.substr(20, newline + 1 - 20), "\tLOGOUT\taws\tAWS Identity Center\n");
  EXPECT_EQ(text.substr(newline + 1 + 20), "\tLOGOUT\tgcp\tGoogle Cloud\\tx\n");
}

TEST(AppendAudit, FailureIsReportedNotThrown) {
  TestEnv env;
  const fs::path dir = env.root() / "cfg";
  // A directory at the log path makes the open fail. Next, a regular file standing where a parent
  // directory should be makes directory creation fail.
  fs::create_directories(dir / "audit.log");
  EXPECT_EQ(try_append_audit(dir, AuditEvent::Login, "aws", "x").error(),
            "Failed to open audit log: " + (dir / "audit.log").string());
  env.write_file("blocker", "");
  EXPECT_EQ(try_append_audit(env.root() / "blocker" / "cfg", AuditEvent::Login, "aws", "x").error(),
            "Failed to create audit log directory: " + (env.root() / "blocker" / "cfg").string());
}

} // namespace
} // namespace vantor::core
