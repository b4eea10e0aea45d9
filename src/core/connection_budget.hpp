// How many connections a server of the daemon may hold open, so that one kind of client can never
// take the descriptors another needs.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace vantor::core {

// How many connections the endpoints may hold open together, so that the descriptors that the
// cached path, the vault, child processes and the RPC socket need are always left.
class ConnectionBudget {
public:
  explicit ConnectionBudget(std::size_t max) : max_(max == 0 ? 1 : max) {}
  // The budget for a process that may open `descriptor_limit` descriptors.
  static std::size_t for_descriptor_limit(std::size_t descriptor_limit);
  // The RPC socket's budget in such a process: a share of what the endpoints leave, so that
  // neither their descriptors nor all of the rest can go to RPC clients.
  static std::size_t for_rpc(std::size_t descriptor_limit);

  bool full() const { return open() >= max_; }
  // Counts a connection in, also past the budget: the caller has closed another one for it.
  void take() { open_.fetch_add(1, std::memory_order_relaxed); }
  void give_back() { open_.fetch_sub(1, std::memory_order_relaxed); }
  std::size_t open() const { return open_.load(std::memory_order_relaxed); }
  std::size_t max() const { return max_; }

  // Serving loops that share the budget: each registers the descriptor that wakes it (an
  // eventfd), and takes it out before it closes it.
  void add_waker(int eventfd);
  void remove_waker(int eventfd);
  // A loop that is full and holds no connection it may close asks the others to close one of
  // theirs: counted here, and every registered loop is woken to look.
  void ask_for_room();
  // Whether a loop asked for room that no other has made yet, while the budget is still spent.
  bool room_wanted() const { return full() && wanted_.load(std::memory_order_acquire) > 0; }
  // A loop closed a connection for such a request.
  void room_made();

private:
  const std::size_t max_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> wanted_{0};
  std::mutex wakers_mutex_;
  std::vector<int> wakers_;
};

} // namespace vantor::core
