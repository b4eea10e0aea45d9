/*
 * Sends desktop notifications through the freedesktop Notifications service on D-Bus, with
 * libsystemd loaded at run time. send_notification loads the bus calls once, opens a private
 * connection to the user's session bus or to a given address, sends a Notify call and waits up to
 * five seconds for the reply. deliver_notification checks the process-wide on/off switch and only
 * logs failures at debug level. The spawn_ functions run that work on the blocking pool and count
 * it while it is pending, so settle_notifications can wait, up to a limit, until none is left.
 */
#include "core/notify.hpp"

#include "util/blocking.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <dlfcn.h>
#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <variant>

namespace vantor::core {

namespace {

constexpr const char* kDaemonTarget = "vantor::core::daemon";
constexpr const char* kNotifyTarget = "vantor::core::notify";

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// A missing or stuck notification service must not hold a worker (or the MCP server) for long.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

// sd-bus reports failures as negative errno values; the sign is flipped to look up the message.
std::string errno_text(int negative_errno) {
  return std::error_code(-negative_errno, std::generic_category()).message();
}

// libsystemd's bus calls, loaded on the first notification: a command that sends none does
// not pay for loading the library and the ones it needs.
struct SdBus {
  decltype(&sd_bus_open_user) open_user = nullptr;
  decltype(&sd_bus_new) create = nullptr;
  decltype(&sd_bus_set_address) set_address = nullptr;
  decltype(&sd_bus_set_bus_client) set_bus_client = nullptr;
  decltype(&sd_bus_start) start = nullptr;
  decltype(&sd_bus_flush_close_unref) flush_close_unref = nullptr;
  decltype(&sd_bus_message_new_method_call) message_new_method_call = nullptr;
  decltype(&sd_bus_message_append) message_append = nullptr;
  decltype(&sd_bus_message_unref) message_unref = nullptr;
  decltype(&sd_bus_call) call = nullptr;
  decltype(&sd_bus_error_is_set) error_is_set = nullptr;
  decltype(&sd_bus_error_free) error_free = nullptr;
};

// The loaded calls, or why they cannot be had. Loaded once; the library stays.
using LoadedBus = util::Expected<SdBus, std::string>;

const LoadedBus& sd_bus_library() {
  // A function-local static, so the library is loaded once even with concurrent callers, and a
  // failure is kept too: later calls get the same error without trying again. The handle is never
  // closed, so the bound pointers stay valid.
  static const LoadedBus loaded = []() -> LoadedBus {
    // RTLD_NOW resolves every symbol at load time; RTLD_LOCAL keeps the library's symbols out of
    // the global lookup scope.
    void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      return fmt::format("cannot load libsystemd: {}", why != nullptr ? why : "unknown error");
    }
    SdBus bus;
    std::string missing;
    // Every slot is assigned, null when the symbol is absent, but only the first absent name is
    // kept for the message.
    const auto bind = [&](auto& slot, const char* name) {
      void* symbol = ::dlsym(library, name);
      if (symbol == nullptr && missing.empty()) {
        missing = name;
      }
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    };
    bind(bus.open_user, "sd_bus_open_user");
    bind(bus.create, "sd_bus_new");
    bind(bus.set_address, "sd_bus_set_address");
    bind(bus.set_bus_client, "sd_bus_set_bus_client");
    bind(bus.start, "sd_bus_start");
    bind(bus.flush_close_unref, "sd_bus_flush_close_unref");
    bind(bus.message_new_method_call, "sd_bus_message_new_method_call");
    bind(bus.message_append, "sd_bus_message_append");
    bind(bus.message_unref, "sd_bus_message_unref");
    bind(bus.call, "sd_bus_call");
    bind(bus.error_is_set, "sd_bus_error_is_set");
    bind(bus.error_free, "sd_bus_error_free");
    // One absent symbol fails the whole load, so no caller of a loaded SdBus can reach a null
    // pointer.
    if (!missing.empty()) {
      return fmt::format("cannot load libsystemd: it has no {}", missing);
    }
    return bus;
  }();
  return loaded;
}

// The deleters point at the SdBus inside the static above, which lives until the program ends.
struct BusCloser {
  const SdBus* sd;
  void operator()(sd_bus* bus) const { sd->flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
  const SdBus* sd;
  void operator()(sd_bus_message* message) const { sd->message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct ErrorFree {
  const SdBus* sd;
  void operator()(sd_bus_error* error) const { sd->error_free(error); }
};

// Opens a private connection; each notification gets its own, as sd-bus connections are not
// shared between threads.
util::Expected<BusPtr, std::string> open_bus(const SdBus& sd, const BusTarget& target) {
  sd_bus* raw = nullptr;
  // Without an address the user's default bus is opened; with one, a new connection is pointed at
  // it, marked as a bus client and started.
  if (!target.address) {
    int r = sd.open_user(&raw);
    if (r < 0) {
      return fmt::format("cannot connect to the session bus: {}", errno_text(r));
    }
    return BusPtr(raw, BusCloser{&sd});
  }
  int r = sd.create(&raw);
  if (r < 0) {
    return fmt::format("cannot create a bus connection: {}", errno_text(r));
  }
  // Wrapped before it is configured, so a failure in any of the steps below still closes it.
  BusPtr bus(raw, BusCloser{&sd});
  // Each step stores its result in r, so the message carries the code of the step that failed.
  if ((r = sd.set_address(raw, target.address->c_str())) < 0 ||
      (r = sd.set_bus_client(raw, 1)) < 0 || (r = sd.start(raw)) < 0) {
    return fmt::format("cannot connect to the session bus at {}: {}", *target.address,
                       errno_text(r));
  }
  return bus;
}

Notification daemon_notification(const std::string& summary, const std::string& body,
                                 const char* icon) {
  return Notification{executable_name(), summary, body, icon, kDaemonNotificationTimeoutMs};
}

} // namespace

std::string executable_name() {
  const auto path = util::running_executable();
  // Falls back to the fixed name when the running executable's path is unknown or has no file
  // name.
  if (!path || path->filename().empty()) {
    return "vorn-vantor";
  }
  return path->filename().string();
}

util::Expected<std::monostate, std::string> send_notification(const Notification& n,
                                                              const BusTarget& target) {
  const LoadedBus& library = sd_bus_library();
  if (!library) {
    return library.error();
  }
  const SdBus* sd = &library.value();
  auto opened = open_bus(*sd, target);
  if (!opened) {
    return std::move(opened).error();
  }
  const BusPtr bus = std::move(opened).value();
  sd_bus_message* raw_call = nullptr;
  int r = sd->message_new_method_call(bus.get(), &raw_call, kService, kPath, kInterface, "Notify");
  if (r < 0) {
    return fmt::format("cannot build the notification: {}", errno_text(r));
  }
  MessagePtr call(raw_call, MessageUnref{sd});
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
  // nothing replaced, no actions, no hints.
  r = sd->message_append(call.get(), "susssasa{sv}i", n.app_name.c_str(), 0U, n.icon.c_str(),
                         n.summary.c_str(), n.body.c_str(), 0, 0, n.timeout_ms);
  if (r < 0) {
    return fmt::format("cannot build the notification: {}", errno_text(r));
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // Frees whatever the call put into `error` on every return below.
  std::unique_ptr<sd_bus_error, ErrorFree> error_guard(&error, ErrorFree{sd});
  sd_bus_message* raw_reply = nullptr;
  r = sd->call(bus.get(), call.get(), kCallTimeoutUsec, &error, &raw_reply);
  // Wrapped even on failure; a reply pointer left null is never passed to the deleter.
  MessagePtr reply(raw_reply, MessageUnref{sd});
  if (r < 0) {
    // A D-Bus error sent by the service is more telling than the bare errno text, so it is
    // preferred when present.
    if (sd->error_is_set(&error)) {
      return fmt::format("{}: {}", error.name, error.message != nullptr ? error.message : "");
    }
    return errno_text(r);
  }
  return std::monostate{};
}

namespace {
// On until the configuration turns them off (`daemon.notification = false`).
std::atomic<bool> notifications_on{true};

// Notifications handed to the pool and not sent yet.
std::mutex in_flight_mutex;
std::condition_variable in_flight_changed;
// Guarded by in_flight_mutex; in_flight_changed is signalled after each decrement.
int in_flight = 0;

// Sends on the blocking pool, counted while on its way.
void send_in_background(std::function<void()> send) {
  {
    // Counted before posting, so settle_notifications sees the notification even before a worker
    // picks it up.
    const std::lock_guard lock(in_flight_mutex);
    ++in_flight;
  }
  boost::asio::post(util::blocking_pool(), [send = std::move(send)] {
    send();
    // Decremented only after the send returns, whether it succeeded or not.
    const std::lock_guard lock(in_flight_mutex);
    --in_flight;
    in_flight_changed.notify_all();
  });
}
} // namespace

void settle_notifications(std::chrono::milliseconds limit) {
  std::unique_lock lock(in_flight_mutex);
  // Returns at once when nothing is pending, otherwise when the count reaches zero or the limit
  // passes.
  in_flight_changed.wait_for(lock, limit, [] { return in_flight == 0; });
}

void set_desktop_notifications(bool on) { notifications_on.store(on); }
bool desktop_notifications_on() { return notifications_on.load(); }

void deliver_notification(const Notification& notification, const char* log_target,
                          const BusTarget& bus) {
  // Checked at delivery time, so turning notifications off also stops ones already handed to the
  // pool.
  if (!desktop_notifications_on()) {
    util::log::debug(log_target, "Desktop notifications are off: not sending \"{}\"",
                     notification.summary);
    return;
  }
  if (auto sent = send_notification(notification, bus); !sent) {
    util::log::debug(log_target, "Failed to send desktop notification: {}", sent.error());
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
  // The strings are moved into the task because the caller's may be gone by the time a worker runs
  // it.
  send_in_background(
      [summary = std::move(summary), body = std::move(body)] { show_notification(summary, body); });
}

std::string session_expired_body(const std::string& display_name) {
  return fmt::format("{} session has expired. Run `tvk login` to re-authenticate.", display_name);
}

void spawn_session_expired_notification(const std::string& display_name) {
  send_in_background(
      [body = session_expired_body(display_name)] { show_session_expired_notification(body); });
}

std::string mcp_session_expired_body(const std::string& name) {
  // Spaces become "-" and ASCII capitals lower case, other bytes stay: "Prod AWS" gives "tvk login
  // prod-aws".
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
  // A fixed application name and no icon; the timeout -1 leaves the display time to the
  // notification server.
  deliver_notification(
      Notification{"vorn-vantor", kSummarySessionExpired, mcp_session_expired_body(name), "", -1},
      kNotifyTarget, bus);
}

void spawn_mcp_session_expired_notification(std::string name) {
  send_in_background([name = std::move(name)] { notify_session_expired(name); });
}

} // namespace vantor::core
