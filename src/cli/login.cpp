#include "cli/login.hpp"

#include <stdexcept>

namespace vantor::cli {

boost::asio::awaitable<void> run_login(std::optional<std::string> provider,
                                       const plugin::PluginRegistry& registry,
                                       const core::Config& config) {
  (void)provider;
  (void)registry;
  (void)config;
  throw std::runtime_error("the `login` command is not available in this build");
  co_return;
}

} // namespace vantor::cli
