#include "core/connection_budget.hpp"

#include <algorithm>
#include <cstdint>

#include <unistd.h>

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

void ConnectionBudget::add_waker(int eventfd) {
  const std::lock_guard lock(wakers_mutex_);
  wakers_.push_back(eventfd);
}

void ConnectionBudget::remove_waker(int eventfd) {
  const std::lock_guard lock(wakers_mutex_);
  std::erase(wakers_, eventfd);
}

void ConnectionBudget::ask_for_room() {
  wanted_.fetch_add(1, std::memory_order_acq_rel);
  // Under the lock: a loop takes its descriptor out before closing it, so none is written to
  // after it was closed (or once its number went to another file).
  const std::lock_guard lock(wakers_mutex_);
  const std::uint64_t one = 1;
  for (const int fd : wakers_) {
    (void)!::write(fd, &one, sizeof one);
  }
}

void ConnectionBudget::room_made() {
  std::size_t wanted = wanted_.load(std::memory_order_acquire);
  while (wanted > 0 &&
         !wanted_.compare_exchange_weak(wanted, wanted - 1, std::memory_order_acq_rel)) {
  }
}

} // namespace vantor::core
