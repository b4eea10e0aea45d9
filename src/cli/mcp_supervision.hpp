// The supervision of the commands that `run_with_credentials` runs: each in a process group of
// its own that ends with the server however the server ends, or with its call. A time-out, a stop
// signal (SIGTERM, SIGINT, SIGHUP), the client's cancel of the call or its hang-up ends the group
// first; a server killed outright (SIGKILL, a crash) leaves a guard of the group behind that ends
// it (util/process).
#pragma once

#include "cli/mcp_world.hpp"
#include "util/process.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace vantor::cli {

// After `sh` exits, its streams are read this much longer (work left running with `&`); then
// what still holds them is ended.
inline constexpr std::chrono::milliseconds kMcpDrainGrace{1000};
// A command being ended gets SIGTERM, and SIGKILL this much later.
inline constexpr std::chrono::milliseconds kMcpStopGrace{1000};

// The request being handled, which its client can give up while it is handled: by cancelling it
// (`notifications/cancelled`) or by hanging up. Either ends the command it runs; a cancelled call
// gets no answer. Ended from the session's reader thread, read by the server's.
class McpCall {
public:
  enum class End { None, Cancelled, HungUp };

  explicit McpCall(nlohmann::json id);
  ~McpCall();
  McpCall(const McpCall&) = delete;
  McpCall& operator=(const McpCall&) = delete;

  const nlohmann::json& id() const { return id_; }
  // The first reason given stays.
  void end(End why);
  End ended() const { return ended_.load(); }
  bool cancelled() const { return ended() == End::Cancelled; }
  // Its peer hangs up once the call has ended: what a run of the call watches
  // (util::ProcessSpec::end_on_hangup).
  int watch_fd() const { return watched_; }

private:
  nlohmann::json id_;
  std::atomic<End> ended_{End::None};
  int watched_ = -1;
  int peer_ = -1;
};

// The server has been told to stop.
bool stopping(const McpWorld& world);

// Runs `spec` (the command, its environment and time-out) in a group of its own, supervised as
// above: ended when the time-out passes, when the server is told to stop, or when `world.call`
// ends (without a call: when the client hangs up); then ProcessResult::cancelled. A call that
// has ended already runs nothing.
util::RunResult run_supervised(util::ProcessSpec spec, const McpWorld& world);

} // namespace vantor::cli
