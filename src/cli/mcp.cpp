#include "cli/mcp.hpp"

#include "cli/mcp_session.hpp"
#include "cli/mcp_supervision.hpp"
#include "core/notify.hpp"
#include "util/stop_signals.hpp"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <utility>

namespace vantor::cli {

namespace {
constexpr std::chrono::seconds kNoticeSettle{2};
} // namespace

boost::asio::awaitable<int> run_mcp(const CommandContext& context) {
  McpWorld world;
  world.config_dir = context.config_dir;
  world.config_file = context.config_file;
  world.provider_registered = context.registry.get(kMcpProvider) != nullptr;
  world.stop = std::make_shared<util::ProcessCancel>();
  world.client_input_fd = STDIN_FILENO;
  // A running command's group is ended before the server goes.
  const util::StopSignals signals(world.stop, {SIGTERM, SIGINT, SIGHUP});
  co_await run_mcp_server(std::cin, std::cout, std::move(world));
  util::StopSignals::pass_on();
  // Notices still on their way (the service is never waited for while the server serves).
  core::settle_notifications(kNoticeSettle);
  co_return 0;
}

} // namespace vantor::cli
