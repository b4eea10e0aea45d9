// Desktop notifications through the freedesktop notification service on the session bus.
//
// Nothing here ever fails an operation: a missing bus or service is a debug log line.
#pragma once

#include "util/expected.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vantor::core {

inline constexpr const char* kSummaryReauthenticating = "vorn-vantor: Re-authenticating";
inline constexpr const char* kSummaryReauthFailed = "vorn-vantor: Re-auth Failed";
inline constexpr const char* kSummarySessionRestored = "vorn-vantor: Session Restored";
inline constexpr const char* kSummarySessionExpired = "vorn-vantor: Session Expired";

// How long the daemon's notifications stay on screen.
inline constexpr std::int32_t kDaemonNotificationTimeoutMs = 10000;

struct Notification {
  std::string app_name;
  std::string summary;
  std::string body;
  std::string icon;             // empty: none
  std::int32_t timeout_ms = -1; // -1: the service decides
};

// Which bus to talk to. Without an address: the user's session bus as the environment names it
// (DBUS_SESSION_BUS_ADDRESS, else the bus socket in XDG_RUNTIME_DIR).
struct BusTarget {
  std::optional<std::string> address;
};

// The file name of the running executable ("vorn-vantor" when it cannot be read).
std::string executable_name();

// Sends one notification and waits (bounded) for the service's answer. The error text when
// there is no bus, no service or the call fails.
util::Expected<std::monostate, std::string> send_notification(const Notification& notification,
                                                              const BusTarget& bus = {});

// Every desktop notification of the process goes through deliver_notification, which sends
// nothing while they are off (the configuration's `daemon.notification`); on by default.
void set_desktop_notifications(bool on);
bool desktop_notifications_on();

// Sends one notification; a failure is logged at debug level under `log_target`.
void deliver_notification(const Notification& notification, const char* log_target,
                          const BusTarget& bus = {});

// The daemon's notification with the given texts (information icon, 10 s), sent and waited for.
void show_notification(const std::string& summary, const std::string& body,
                       const BusTarget& bus = {});
// The refresh loop's "Session Expired" notice (warning icon, 10 s), sent and waited for.
void show_session_expired_notification(const std::string& body, const BusTarget& bus = {});

// The same, handed to the blocking pool; they return at once and nothing waits for the result.
void spawn_notification(std::string summary, std::string body);
void spawn_session_expired_notification(const std::string& display_name);

// The body of the refresh loop's notice for a provider.
std::string session_expired_body(const std::string& display_name);

// The MCP server's notice for a stale session; runs on the caller's thread and waits for the bus.
void notify_session_expired(const std::string& name, const BusTarget& bus = {});
// The same, handed to the blocking pool: the server never waits for the notification service.
void spawn_mcp_session_expired_notification(std::string name);

// Waits (at most `limit`) for the notifications handed to the pool to be sent: a process that
// ends gives them a moment rather than cutting them off.
void settle_notifications(std::chrono::milliseconds limit);
// Its body: "{name} session expired. Run: tvk login {slug}".
std::string mcp_session_expired_body(const std::string& name);

} // namespace vantor::core
