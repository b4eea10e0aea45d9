#include "core/connection_budget.hpp"

#include <algorithm>

namespace vantor::core {

std::size_t ConnectionBudget::for_descriptor_limit(std::size_t descriptor_limit) {
  // Left for everything else the daemon opens; past a few thousand, memory is the limit.
  const std::size_t reserve = std::min<std::size_t>(256, descriptor_limit / 2);
  return std::clamp<std::size_t>(descriptor_limit - reserve, 1, 4096);
}

std::size_t ConnectionBudget::for_rpc(std::size_t descriptor_limit) {
  // The only client is the MCP server, a connection or two per agent session.
  constexpr std::size_t kMost = 64;
  const std::size_t rest =
      descriptor_limit - std::min(descriptor_limit, for_descriptor_limit(descriptor_limit));
  return std::clamp<std::size_t>(rest / 4, 1, kMost);
}

} // namespace vantor::core
