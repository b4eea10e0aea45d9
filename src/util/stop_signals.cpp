#include "util/stop_signals.hpp"

#include <atomic>
#include <cerrno>
#include <utility>

namespace vantor::util {

namespace {

// What the handler shares with the one StopSignals of the process.
std::atomic<ProcessCancel*> g_stop{nullptr};
std::atomic<bool> g_run_under_way{false};
std::atomic<int> g_stop_signal{0};

void default_disposition(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

extern "C" void on_stop_signal(int sig) {
  const int saved_errno = errno;
  g_stop_signal.store(sig);
  if (ProcessCancel* stop = g_stop.load()) {
    stop->cancel();
  }
  // With no run under way there is nothing of ours to end first. A run starting now sees the
  // cancel before it starts anything (the order of these two atomics is what makes that so).
  if (!g_run_under_way.load()) {
    default_disposition(sig);
    ::raise(sig);
  }
  errno = saved_errno;
}

} // namespace

StopSignals::StopSignals(std::shared_ptr<ProcessCancel> stop, std::initializer_list<int> signals)
    : stop_(std::move(stop)), signals_(signals), saved_(signals_.size()),
      installed_(signals_.size(), false) {
  g_stop.store(stop_.get());
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed_[i] = ::sigaction(signals_[i], nullptr, &saved_[i]) == 0 &&
                    saved_[i].sa_handler != SIG_IGN &&
                    ::sigaction(signals_[i], &action, nullptr) == 0;
  }
}

StopSignals::~StopSignals() {
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    if (installed_[i]) {
      ::sigaction(signals_[i], &saved_[i], nullptr);
    }
  }
  g_stop.store(nullptr);
}

int StopSignals::received() { return g_stop_signal.load(); }

void StopSignals::pass_on() {
  if (const int sig = g_stop_signal.load(); sig != 0) {
    default_disposition(sig);
    ::raise(sig);
  }
}

RunUnderWay::RunUnderWay() { g_run_under_way.store(true); }

RunUnderWay::~RunUnderWay() { g_run_under_way.store(false); }

} // namespace vantor::util
