#include "cli/serve.hpp"

#include "core/daemon.hpp"
#include "core/refresh_loop.hpp"
#include "core/rpc_server.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

namespace vantor::cli {

namespace {

boost::asio::awaitable<int> serve_foreground(core::Config config, plugin::PluginRegistry registry) {
  core::DaemonOptions options;
  options.rpc_server = [](std::shared_ptr<core::DaemonState> state) {
    return core::serve_rpc(std::move(state));
  };
  // Bound to a local first: g++ 12 may destroy temporaries of a co_await expression twice.
  options.refresh_loop = [](std::shared_ptr<core::DaemonState> state) {
    return core::run_refresh_loop(std::move(state));
  };
  auto daemon = core::run_daemon(std::move(config), std::move(registry), std::move(options));
  co_await std::move(daemon);
  co_return 0;
}

} // namespace

boost::asio::awaitable<int> run_serve(ServeArgs args, core::Config config,
                                      plugin::PluginRegistry registry) {
  if (args.install || args.uninstall) {
    throw std::runtime_error(
        "`serve --install` and `serve --uninstall` are not available in this build");
  }
  // --foreground changes nothing: the daemon always runs in this process.
  return serve_foreground(std::move(config), std::move(registry));
}

} // namespace vantor::cli
