// The append-only audit log: who signed in and out, switched, fetched credentials, and when the
// daemon ran.
#pragma once

#include "util/expected.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantor::core {

enum class AuditEvent {
  Login,
  Logout,
  Switch,
  CredFetch,
  Refresh,
  DaemonStart,
  DaemonStop,
};

// "LOGIN", "LOGOUT", "SWITCH", "CRED_FETCH", "REFRESH", "DAEMON_START", "DAEMON_STOP".
std::string_view audit_event_name(AuditEvent event);

// One line: time (UTC, whole seconds), event, subject and detail separated by tabs, ended by a
// newline. Tab, line feed, carriage return and backslash in subject and detail are written as
// \t, \n, \r and \\, so no caller's text can start a line of its own.
std::string format_audit_line(std::chrono::system_clock::time_point when, AuditEvent event,
                              std::string_view subject, std::string_view detail);

// Appends one line to audit.log in `config_dir`; the error is the failure's message.
util::Expected<std::monostate, std::string> try_append_audit(const std::filesystem::path& config_dir,
                                                             AuditEvent event,
                                                             std::string_view subject,
                                                             std::string_view detail);

// The same, for callers that go on regardless: a failed write is logged at debug level and
// dropped.
void append_audit(const std::filesystem::path& config_dir, AuditEvent event,
                  std::string_view subject, std::string_view detail);

} // namespace vantor::core
