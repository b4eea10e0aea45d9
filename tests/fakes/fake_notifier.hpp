// A private session bus (its own dbus-daemon) and a fake freedesktop notification service on
// it that records every Notify call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantor::testing {

// A dbus-daemon child with a private configuration (no service activation) listening on a
// socket in `dir`. Stopped by its pid when destroyed.
class PrivateBus {
public:
  explicit PrivateBus(const std::filesystem::path& dir);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The address the daemon printed, e.g. "unix:path=/tmp/.../bus,guid=...".
  const std::string& address() const { return address_; }

private:
  pid_t pid_ = -1;
  std::string address_;
};

struct NotifyCall {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::size_t hint_count = 0;
  std::int32_t timeout_ms = 0;
};

// Owns org.freedesktop.Notifications on the given bus and answers Notify from its own thread.
class FakeNotificationService {
public:
  explicit FakeNotificationService(const std::string& bus_address);
  ~FakeNotificationService();
  FakeNotificationService(const FakeNotificationService&) = delete;
  FakeNotificationService& operator=(const FakeNotificationService&) = delete;

  std::vector<NotifyCall> calls() const;
  // Waits (bounded) until at least `count` calls arrived; the calls so far.
  std::vector<NotifyCall>
  wait_for_calls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Called from the bus thread.
  std::uint32_t record(NotifyCall call);

private:
  void serve(std::string address);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<NotifyCall> calls_;
  bool ready_ = false;
  std::string failure_;
  bool stop_ = false;
  std::thread thread_;
};

} // namespace vantor::testing
