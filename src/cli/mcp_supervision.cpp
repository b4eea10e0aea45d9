#include "cli/mcp_supervision.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <utility>

namespace vantor::cli {

namespace {

// What the stop signals' handler shares with the server. One server runs per process.
std::atomic<util::ProcessCancel*> g_stop{nullptr};
std::atomic<bool> g_command_running{false};
std::atomic<int> g_stop_signal{0};
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void default_disposition(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

extern "C" void on_stop_signal(int sig) {
  const int saved_errno = errno;
  g_stop_signal.store(sig);
  if (util::ProcessCancel* stop = g_stop.load()) {
    stop->cancel();
  }
  // With no command running there is nothing of ours to end first. A command starting now
  // sees the cancel before it starts anything (the order of these two atomics is what makes
  // that so).
  if (!g_command_running.load()) {
    default_disposition(sig);
    ::raise(sig);
  }
  errno = saved_errno;
}

// Marks the time a command's group exists, for on_stop_signal.
class CommandRunning {
public:
  CommandRunning() { g_command_running.store(true); }
  ~CommandRunning() { g_command_running.store(false); }
  CommandRunning(const CommandRunning&) = delete;
  CommandRunning& operator=(const CommandRunning&) = delete;
};

} // namespace

StopSignals::StopSignals(std::shared_ptr<util::ProcessCancel> stop) : stop_(std::move(stop)) {
  static_assert(std::size(kStopSignals) == kSignals);
  g_stop.store(stop_.get());
  for (std::size_t i = 0; i < kSignals; ++i) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed_[i] = ::sigaction(kStopSignals[i], nullptr, &saved_[i]) == 0 &&
                    // A signal we were started with ignored stays ignored (nohup).
                    saved_[i].sa_handler != SIG_IGN &&
                    ::sigaction(kStopSignals[i], &action, nullptr) == 0;
  }
}

StopSignals::~StopSignals() {
  for (std::size_t i = 0; i < kSignals; ++i) {
    if (installed_[i]) {
      ::sigaction(kStopSignals[i], &saved_[i], nullptr);
    }
  }
  g_stop.store(nullptr);
}

void StopSignals::pass_on() const {
  if (const int sig = g_stop_signal.load(); sig != 0) {
    default_disposition(sig);
    ::raise(sig);
  }
}

McpCall::McpCall(nlohmann::json id) : id_(std::move(id)) {
  // A socket, so that shutting down our end is seen however many copies of it exist (a fork
  // in another thread may hold one for a moment).
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    watched_ = pair[0];
    peer_ = pair[1];
  }
}

McpCall::~McpCall() {
  for (const int fd : {watched_, peer_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

void McpCall::end(End why) {
  End none = End::None;
  if (why == End::None || !ended_.compare_exchange_strong(none, why)) {
    return;
  }
  if (peer_ >= 0) {
    ::shutdown(peer_, SHUT_WR);
  }
}

bool stopping(const McpWorld& world) { return world.stop && world.stop->cancelled(); }

util::RunResult run_supervised(util::ProcessSpec spec, const McpWorld& world) {
  if (world.call && world.call->ended() != McpCall::End::None) {
    util::ProcessResult abandoned;
    abandoned.cancelled = true;
    return abandoned;
  }
  spec.group = util::ProcessGroup::New;
  spec.drain_after_exit = kMcpDrainGrace;
  spec.stop_grace = kMcpStopGrace;
  spec.end_on_hangup =
      world.call && world.call->watch_fd() >= 0 ? world.call->watch_fd() : world.client_input_fd;
  const CommandRunning running;
  if (!world.stop) {
    return util::run_process(spec);
  }
  const util::CancelScope scope(world.stop);
  return util::run_process(spec);
}

} // namespace vantor::cli
