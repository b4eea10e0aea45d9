#include "cli/mcp_supervision.hpp"

#include "util/stop_signals.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <utility>

namespace vantor::cli {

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
  const util::RunUnderWay running;
  if (!world.stop) {
    return util::run_process(spec);
  }
  const util::CancelScope scope(world.stop);
  return util::run_process(spec);
}

} // namespace vantor::cli
