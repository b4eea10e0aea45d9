/*
 * Runs a private dbus-daemon as a child process and a fake desktop-notification service on it, for
 * tests. PrivateBus writes a config, spawns the daemon with its standard output on a pipe, reads
 * the printed address within kStartLimit and signals the daemon when destroyed.
 * FakeNotificationService runs an sd-bus loop on its own thread, and its constructor blocks until
 * that thread reports ready or failed. Each Notify call is decoded by on_notify, stored through
 * record under the shared mutex and answered with the count of calls so far. The condition
 * variable wakes both the constructor and wait_for_calls, and setting stop_ ends the loop within
 * about 50 ms.
 */
#include "fakes/fake_notifier.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

// Handed to posix_spawnp so the daemon inherits this process's environment unchanged.
extern char** environ;

namespace vantor::testing {

namespace fs = std::filesystem;

namespace {

// One bound reused for two waits: the daemon printing its address and the service thread becoming
// ready.
constexpr auto kStartLimit = std::chrono::seconds(10);

// Just enough of a session bus: anyone may own and call anything; no service directories, so
// nothing installed on the machine is ever activated.
std::string bus_config(const fs::path& socket) {
  // Only the listen address varies between calls; the socket path is inserted as given.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" +
         socket.string() +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// A pid of zero or less means no child was started; passing it to kill would signal a whole
// process group or every permitted process. waitpid is retried only on EINTR, so the child is
// reaped and not left a zombie.
void stop_child(pid_t pid) {
  if (pid <= 0) {
    return;
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

} // namespace

PrivateBus::PrivateBus(const fs::path& dir) {
  fs::create_directories(dir);
  fs::path config = dir / "bus.conf";
  {
    // Truncation replaces a config left in the same directory by an earlier run, and the inner
    // scope closes the file before the daemon reads it.
    std::ofstream out(config, std::ios::trunc);
    out << bus_config(dir / "bus");
    if (!out) {
      throw std::runtime_error("cannot write " + config.string());
    }
  }
  int pipe_fds[2];
  // O_CLOEXEC keeps the read end out of the child; the write end still reaches it because dup2
  // onto stdout clears close-on-exec on the copy.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  // Daemon diagnostics are discarded so they cannot mix with test output.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string config_arg = "--config-file=" + config.string();
  // --nofork keeps the spawned pid the daemon itself, so stop_child signals the right process;
  // --print-address writes the address used below.
  std::vector<char*> argv{const_cast<char*>("dbus-daemon"),     config_arg.data(),
                          const_cast<char*>("--print-address"), const_cast<char*>("--nofork"),
                          const_cast<char*>("--nopidfile"),     nullptr};
  int rc = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start dbus-daemon");
  }
  // The address is the first line on its standard output.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // Reads until a newline has arrived, since one read may return only part of the line.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    // The remaining time is recomputed each pass, so the total wait stays within kStartLimit; a
    // partial read after 3 s leaves at most 7 s for the next poll. Time-out and poll errors both
    // end the loop.
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buffer[512];
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    // Zero means the daemon closed its output, for instance by exiting.
    if (n <= 0) {
      break;
    }
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  auto end = line.find('\n');
  // A newline at position 0 means an empty first line, which counts as no address.
  if (end == std::string::npos || end == 0) {
    stop_child(pid_);
    throw std::runtime_error("dbus-daemon printed no address");
  }
  // Anything after the first newline is dropped.
  address_ = line.substr(0, end);
}

PrivateBus::~PrivateBus() { stop_child(pid_); }

namespace {

// Reads the arguments in the order of the signature "susssasa{sv}i"; any negative sd-bus result is
// returned as is, and no reply is sent from here.
int on_notify(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  auto* service = static_cast<FakeNotificationService*>(userdata);
  NotifyCall call;
  const char* app = nullptr;
  const char* icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  int r = sd_bus_message_read(message, "susss", &app, &call.replaces_id, &icon, &summary, &body);
  if (r < 0) {
    return r;
  }
  // The strings read above belong to the message, so they are copied into owned strings at once.
  call.app_name = app;
  call.icon = icon;
  call.summary = summary;
  call.body = body;
  char** actions = nullptr;
  // read_strv allocates the array and each string; both are freed after copying.
  if ((r = sd_bus_message_read_strv(message, &actions)) < 0) {
    return r;
  }
  for (char** it = actions; it != nullptr && *it != nullptr; ++it) {
    call.actions.emplace_back(*it);
    std::free(*it);
  }
  std::free(actions);
  if ((r = sd_bus_message_enter_container(message, 'a', "{sv}")) < 0) {
    return r;
  }
  // Hints are only counted: skip steps over one dict entry and returns 0 at the end of the
  // container.
  while ((r = sd_bus_message_skip(message, "{sv}")) > 0) {
    ++call.hint_count;
  }
  if (r < 0 || (r = sd_bus_message_exit_container(message)) < 0) {
    return r;
  }
  if ((r = sd_bus_message_read(message, "i", &call.timeout_ms)) < 0) {
    return r;
  }
  // The reply id is the 1-based position of the call, so the third notification gets 3.
  return sd_bus_reply_method_return(message, "u", service->record(std::move(call)));
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", on_notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

} // namespace

FakeNotificationService::FakeNotificationService(const std::string& bus_address) {
  // The thread may run before the lock below is taken; the wait predicate still sees ready_ or
  // failure_ because both are set under mutex_.
  thread_ = std::thread([this, bus_address] { serve(bus_address); });
  std::unique_lock lock(mutex_);
  bool done = changed_.wait_for(lock, kStartLimit, [this] { return ready_ || !failure_.empty(); });
  // The thread is joined before throwing, since destroying a joinable std::thread terminates the
  // program. On time-out, stop_ makes a thread that later becomes ready leave its loop.
  if (!done || !failure_.empty()) {
    std::string why = done ? failure_ : "time-out";
    stop_ = true;
    lock.unlock();
    thread_.join();
    throw std::runtime_error("fake notification service did not start: " + why);
  }
}

// stop_ is set under the lock; the loop reads it between sd_bus_wait slices, so the join waits at
// most about one slice plus pending work.
FakeNotificationService::~FakeNotificationService() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  thread_.join();
}

// Returns the vector size after the push, which on_notify sends back as the notification id.
std::uint32_t FakeNotificationService::record(NotifyCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
  return static_cast<std::uint32_t>(calls_.size());
}

std::vector<NotifyCall> FakeNotificationService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Returns whatever has arrived when the limit passes, possibly fewer than count; callers must
// check the size.
std::vector<NotifyCall> FakeNotificationService::wait_for_calls(std::size_t count,
                                                                std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
  return calls_;
}

void FakeNotificationService::serve(std::string address) {
  // An empty reason becomes "unknown" because the constructor's wait tests !failure_.empty().
  auto fail = [this](const std::string& why) {
    std::lock_guard lock(mutex_);
    failure_ = why.empty() ? "unknown" : why;
    changed_.notify_all();
  };
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  // Each step runs only if every earlier one succeeded; r keeps the first error.
  int r = sd_bus_new(&bus);
  if (r >= 0) {
    r = sd_bus_set_address(bus, address.c_str());
  }
  if (r >= 0) {
    // Makes the connection register with the daemon as a client, which the name request below
    // relies on.
    r = sd_bus_set_bus_client(bus, 1);
  }
  if (r >= 0) {
    r = sd_bus_start(bus);
  }
  if (r >= 0) {
    r = sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/Notifications",
                                 "org.freedesktop.Notifications", kVtable, this);
  }
  if (r >= 0) {
    r = sd_bus_request_name(bus, "org.freedesktop.Notifications", 0);
  }
  if (r < 0) {
    // sd-bus returns negative errno values, so the sign is flipped for strerror.
    fail(std::strerror(-r));
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
    changed_.notify_all();
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) {
        break;
      }
    }
    // A positive result means a message was handled and more may be queued, so the loop goes again
    // without waiting; 0 means idle.
    r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      break;
    }
    // 50'000 µs is 50 ms.
    if (r == 0) {
      // Short waits so that the destructor is not kept waiting.
      sd_bus_wait(bus, 50'000);
    }
  }
  // Reached after stop_ or a processing error; either way the object and connection are released.
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
}

} // namespace vantor::testing
