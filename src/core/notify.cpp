#include "core/notify.hpp"

#include "util/blocking.hpp"
#include "util/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace vantor::core {

namespace {

constexpr const char* kDaemonTarget = "vantor::core::daemon";
constexpr const char* kNotifyTarget = "vantor::core::notify";

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// A missing or stuck notification service must not hold a worker (or the MCP server) for long.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

std::string errno_text(int negative_errno) {
  return std::error_code(-negative_errno, std::generic_category()).message();
}

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct ErrorFree {
  void operator()(sd_bus_error* error) const { sd_bus_error_free(error); }
};

// Opens a private connection; each notification gets its own, as sd-bus connections are not
// shared between threads.
std::optional<std::string> open_bus(const BusTarget& target, BusPtr& out) {
  sd_bus* raw = nullptr;
  if (!target.address) {
    int r = sd_bus_open_user(&raw);
    if (r < 0) {
      return fmt::format("cannot connect to the session bus: {}", errno_text(r));
    }
    out.reset(raw);
    return std::nullopt;
  }
  int r = sd_bus_new(&raw);
  if (r < 0) {
    return fmt::format("cannot create a bus connection: {}", errno_text(r));
  }
  out.reset(raw);
  if ((r = sd_bus_set_address(raw, target.address->c_str())) < 0 ||
      (r = sd_bus_set_bus_client(raw, 1)) < 0 || (r = sd_bus_start(raw)) < 0) {
    return fmt::format("cannot connect to the session bus at {}: {}", *target.address,
                       errno_text(r));
  }
  return std::nullopt;
}

Notification daemon_notification(const std::string& summary, const std::string& body,
                                 const char* icon) {
  return Notification{executable_name(), summary, body, icon, kDaemonNotificationTimeoutMs};
}

} // namespace

std::string executable_name() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.filename().empty()) {
    return "vorn-vantor";
  }
  return path.filename().string();
}

std::optional<std::string> send_notification(const Notification& n, const BusTarget& target) {
  BusPtr bus;
  if (auto failure = open_bus(target, bus)) {
    return failure;
  }
  sd_bus_message* raw_call = nullptr;
  int r =
      sd_bus_message_new_method_call(bus.get(), &raw_call, kService, kPath, kInterface, "Notify");
  if (r < 0) {
    return fmt::format("cannot build the notification: {}", errno_text(r));
  }
  MessagePtr call(raw_call);
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
  // nothing replaced, no actions, no hints.
  r = sd_bus_message_append(call.get(), "susssasa{sv}i", n.app_name.c_str(), 0U, n.icon.c_str(),
                            n.summary.c_str(), n.body.c_str(), 0, 0, n.timeout_ms);
  if (r < 0) {
    return fmt::format("cannot build the notification: {}", errno_text(r));
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::unique_ptr<sd_bus_error, ErrorFree> error_guard(&error);
  sd_bus_message* raw_reply = nullptr;
  r = sd_bus_call(bus.get(), call.get(), kCallTimeoutUsec, &error, &raw_reply);
  MessagePtr reply(raw_reply);
  if (r < 0) {
    if (sd_bus_error_is_set(&error)) {
      return fmt::format("{}: {}", error.name, error.message != nullptr ? error.message : "");
    }
    return errno_text(r);
  }
  return std::nullopt;
}

void deliver_notification(const Notification& notification, const char* log_target,
                          const BusTarget& bus) {
  if (auto failure = send_notification(notification, bus)) {
    util::log::debug(log_target, "Failed to send desktop notification: {}", *failure);
  }
}

void show_notification(const std::string& summary, const std::string& body, const BusTarget& bus) {
  deliver_notification(daemon_notification(summary, body, "dialog-information"), kDaemonTarget,
                       bus);
}

void show_session_expired_notification(const std::string& body, const BusTarget& bus) {
  deliver_notification(daemon_notification(kSummarySessionExpired, body, "dialog-warning"),
                       kDaemonTarget, bus);
}

void spawn_notification(std::string summary, std::string body) {
  boost::asio::post(util::blocking_pool(), [summary = std::move(summary), body = std::move(body)] {
    show_notification(summary, body);
  });
}

std::string session_expired_body(const std::string& display_name) {
  return fmt::format("{} session has expired. Run `tvk login` to re-authenticate.", display_name);
}

void spawn_session_expired_notification(const std::string& display_name) {
  boost::asio::post(util::blocking_pool(), [body = session_expired_body(display_name)] {
    show_session_expired_notification(body);
  });
}

std::string mcp_session_expired_body(const std::string& name) {
  std::string slug = name;
  for (char& c : slug) {
    if (c == ' ') {
      c = '-';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return fmt::format("{} session expired. Run: tvk login {}", name, slug);
}

void notify_session_expired(const std::string& name, const BusTarget& bus) {
  deliver_notification(
      Notification{"vorn-vantor", kSummarySessionExpired, mcp_session_expired_body(name), "", -1},
      kNotifyTarget, bus);
}

} // namespace vantor::core
